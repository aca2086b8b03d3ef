// The control API's status route for a node, served by its routes alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/json.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "network/api/control_api.h"
#include "network/node/node.h"
#include "network/transport/peer.h"
#include "pgp/identity.h"
#include "support/base/temp_dir.h"
#include "support/network/api/api_server.h"
#include "support/network/http/http_client.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

// Checks the status document two ways: through real GET requests to a served node, and by encoding
// the result of `node->status()` directly. Replies are parsed back and read with two small
// lookups, one listing the keys in the parser's order and one giving a member's value as text;
// array contents and escapes are matched in the raw body instead. Nodes start with a chosen number
// of blocks, while peers, identity and the mining flag are put straight into the node's state.
// That happens before the server starts; a later change has to take the node lock.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : v.members) keys.push_back(k);
  return keys;
}

// Compares by text alone: the JSON type is dropped, so a caller learns nothing of whether a value
// was quoted. A missing key gives a marker text rather than an empty string, so a member that is
// absent cannot pass for one that is present but empty.
std::string member(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m.type == json::Type::Bool ? (m.boolean ? "true" : "false") : m.text;
  return "<absent>";
}

TEST(Status, EmptyChainReportsEveryMemberInKeyOrder) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  APIServerThread server(*node);
  RawReply r = rawRequest(server.port(), "GET", "/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  ASSERT_FALSE(r.body.empty());
  // Exactly one newline ends the body: the last byte is one and the byte before it is not.
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_NE(r.body[r.body.size() - 2], '\n');
  // An empty peer list has to be written as [], neither null nor left out.
  EXPECT_NE(r.body.find("\"authenticated_peers\":[]"), std::string::npos) << r.body;

  auto v = json::parse(r.body);
  ASSERT_FALSE(v.err) << v.err.message();
  const std::vector<std::string> order = {"authenticated_peers",
                                          "block_height",
                                          "chain_tip",
                                          "local_locked_height_experimental",
                                          "mempool",
                                          "mining",
                                          "minted_bitcoin_engine_KRL",
                                          "minted_digibyte_engine_KRL",
                                          "network",
                                          "next_engine",
                                          "pgp_node_fingerprint",
                                          "pgp_peer_count",
                                          "total_supply_limit_KRL",
                                          "version",
                                          "wallet",
                                          "wallet_balance_KRL",
                                          "wallet_spendable_KRL",
                                          "warning"};
  // The whole list is compared, so an added, missing or moved key fails. For
  // `pgp_node_fingerprint` this is the only check in this test.
  EXPECT_EQ(keysOf(v.value), order);
  EXPECT_EQ(member(v.value, "block_height"), "0");
  EXPECT_EQ(member(v.value, "chain_tip"), genesisHash());
  EXPECT_EQ(member(v.value, "local_locked_height_experimental"), "0");
  EXPECT_EQ(member(v.value, "mempool"), "0");
  EXPECT_EQ(member(v.value, "mining"), "false");
  EXPECT_EQ(member(v.value, "minted_bitcoin_engine_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "minted_digibyte_engine_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "network"), "kestrel-krl-testnet-02-NOT-MAINNET");
  EXPECT_EQ(member(v.value, "next_engine"), "bitcoin");
  EXPECT_EQ(member(v.value, "pgp_peer_count"), "0");
  // The limit is written in whole coins, unlike the minted and wallet amounts with their eight
  // decimals.
  EXPECT_EQ(member(v.value, "total_supply_limit_KRL"), "42000000");
  EXPECT_EQ(member(v.value, "version"), "0.2.0-testnet");
  EXPECT_EQ(member(v.value, "wallet"), fixtureWallet().Address);
  EXPECT_EQ(member(v.value, "wallet_balance_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "wallet_spendable_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "warning"), "NOT MAINNET; NOT BITCOIN/DIGIBYTE CORE; NOT SECURE FOR REAL VALUE");
}

// Each block here mints 2.5 and the engines take turns, bitcoin first. After three blocks bitcoin
// has minted blocks 1 and 3 (5.0) and digibyte block 2 (2.5), so digibyte is next. The balance is
// 7.5, but the coinbase of block 3 is not spendable yet, which leaves 5.0. The locked height is
// two below the tip, 3 - 2 = 1, and stays at 0 for the shorter chains.
TEST(Status, EngineTurnCheckpointAndImmatureCoinbase) {
  TempDir dir;
  struct Case {
    size_t blocks;
    const char* nextEngine;
    int64_t locked;
    const char* balance;    // every wallet output, mature or not
    const char* spendable;  // coinbase outputs listed from one block above their height
    const char* mintedBitcoin;
    const char* mintedDigibyte;
  } cases[] = {
      {1, "digibyte", 0, "2.50000000", "0.00000000", "2.50000000", "0.00000000"},
      {2, "bitcoin", 0, "5.00000000", "2.50000000", "2.50000000", "2.50000000"},
      {3, "digibyte", 1, "7.50000000", "5.00000000", "5.00000000", "2.50000000"},
  };
  for (const auto& c : cases) {
    auto node = makeNode(c.blocks, dir.path());
    NodeStatus s = node->status();
    EXPECT_EQ(s.blockHeight, static_cast<int64_t>(c.blocks));
    EXPECT_EQ(s.nextEngine, c.nextEngine) << c.blocks;
    EXPECT_EQ(s.lockedHeight, c.locked) << c.blocks;
    EXPECT_EQ(s.chainTip, node->tip());
    // Encoding the struct directly covers the amount formatting without a server.
    auto v = json::parse(encodeStatus(s));
    ASSERT_FALSE(v.err);
    EXPECT_EQ(member(v.value, "wallet_balance_KRL"), c.balance) << c.blocks;
    EXPECT_EQ(member(v.value, "wallet_spendable_KRL"), c.spendable) << c.blocks;
    EXPECT_EQ(member(v.value, "minted_bitcoin_engine_KRL"), c.mintedBitcoin) << c.blocks;
    EXPECT_EQ(member(v.value, "minted_digibyte_engine_KRL"), c.mintedDigibyte) << c.blocks;
  }
}

// The connection is null, so such a peer is fit for listing only, not for sending. `Peer` takes
// the address before the fingerprint, the reverse of this helper; both are strings, so swapped
// arguments would still compile.
std::shared_ptr<Peer> fakePeer(const std::string& fingerprint, const std::string& addr) {
  return std::make_shared<Peer>(nullptr, addr, fingerprint);
}

TEST(Status, PeersAndIdentityAppearInStatusAndPeerListing) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  NodeTestAccess::mining(*node) = true;
  auto identity = std::make_shared<PGPIdentity>();
  identity->Fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  NodeTestAccess::pgp(*node) = identity;
  // The keys go in unsorted, and both replies must list them in byte order: A, B, F.
  NodeTestAccess::peers(*node)["FFFF"] = fakePeer("FFFF", "127.0.0.1:40001");
  NodeTestAccess::peers(*node)["AAAA"] = fakePeer("AAAA", "127.0.0.1:40002");
  NodeTestAccess::peers(*node)["B\"<x>"] = fakePeer("B\"<x>", "[::1]:40003");
  APIServerThread server(*node);

  RawReply st = rawRequest(server.port(), "GET", "/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_NE(st.body.find("\"authenticated_peers\":[\"AAAA\",\"B\\\"\\u003cx\\u003e\",\"FFFF\"]"), std::string::npos)
      << st.body;
  auto v = json::parse(st.body);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(member(v.value, "pgp_peer_count"), "3");
  EXPECT_EQ(member(v.value, "mining"), "true");
  EXPECT_EQ(member(v.value, "pgp_node_fingerprint"), identity->Fingerprint);

  RawReply peers = rawRequest(server.port(), "GET", "/peers");
  ASSERT_EQ(peers.status, 200);
  EXPECT_EQ(peers.header("Content-Type"), "application/json");
  EXPECT_EQ(peers.body,
            "{\"AAAA\":\"127.0.0.1:40002\",\"B\\\"\\u003cx\\u003e\":\"[::1]:40003\",\"FFFF\":\"127.0.0.1:40001\"}\n");

  {
    // The server's threads read the peer list under the node lock.
    MutexLock lock(NodeTestAccess::mutex(*node));
    // The lock ends with this block, before the next request. Held longer, it would keep the
    // handler waiting while this thread waits for the reply.
    NodeTestAccess::peers(*node).clear();
  }
  EXPECT_EQ(rawRequest(server.port(), "GET", "/peers").body, "{}\n");
}

// ------------------------------------------------------------ routing

}  // namespace
}  // namespace kestrel
