// "GET /node", the dashboard's view of the node, over the node's whole server: every
// member against the node it describes, the window of newest blocks, an empty node, and
// the same Host check as the other routes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "consensus/amount.h"
#include "consensus/spend.h"
#include "network/api/dashboard_api.h"
#include "support/http_fixture.h"

namespace kestrel {
namespace {

using namespace kestrel::testing;

// Finds the first member with this key, or returns null. The pointer leads into v, so v has to
// outlive it.
const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}
// The text of a number is its digits, so numbers are compared as strings. The marker for a missing
// key keeps it apart from an empty text.
std::string textOf(const json::Value& v, const std::string& key) {
  const json::Value* m = member(v, key);
  return m ? m->text : "<absent>";
}
// "true" or "false" for a boolean member, "<not a boolean>" otherwise.
std::string boolOf(const json::Value& v, const std::string& key) {
  // The type is checked first, so a string "true" in the reply does not pass for a boolean.
  const json::Value* m = member(v, key);
  if (!m || m->type != json::Type::Bool) return "<not a boolean>";
  return m->boolean ? "true" : "false";
}
// Keeps the order of the reply, so comparing the result with a list checks the order as well, and
// that no member is missing or extra.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : v.members) keys.push_back(k);
  return keys;
}

// GET /node from the node's server; the parsed body (a failure is recorded).
json::Value getNode(int port) {
  // The checks here are EXPECT, not ASSERT, because the function returns a value; after a failure
  // the caller still gets whatever was parsed.
  RawReply r = rawRequest(port, "GET", "/node");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // back() on an empty string is undefined, so an empty body is turned into a character that fails
  // the comparison.
  EXPECT_EQ(r.body.empty() ? '\0' : r.body.back(), '\n');
  auto v = json::parse(r.body);
  EXPECT_FALSE(v.err) << v.err.message() << ": " << r.body;
  return v.value;
}

const std::vector<std::string> kTopKeys = {"block_height", "blocks", "last_block_timestamp", "mempool", "mining",
                                           "mining_interval_ms", "now", "peers"};

TEST(NodeInfoRoute, ReportsTheNodesMempoolMiningPeersAndNewestBlocks) {
  TempDir dir;
  auto node = makeNode(30, dir.path());
  // A fixed clock makes "now" an exact value to compare.
  node->setClock([] { return int64_t{1700000123}; });
  // Changes the setting alone. No miner is started, so the chain stays at 30 blocks while the
  // reply is compared with it.
  NodeTestAccess::mining(*node) = true;
  // Not a whole number of seconds, so an interval cut to seconds on its way into the reply would
  // show.
  NodeTestAccess::mineInterval(*node) = std::chrono::milliseconds(15500);
  // Added with F00D before ABCD; the reply is expected to list them the other way round, sorted by
  // fingerprint.
  for (const auto& [fingerprint, address] : std::vector<std::pair<std::string, std::string>>{
           {"F00D" + std::string(36, '1'), "127.0.0.1:18444"}, {"ABCD" + std::string(36, '2'), "[::1]:40001"}}) {
    auto peer = std::make_shared<Peer>(nullptr, address, fingerprint);
    NodeTestAccess::peers(*node)[fingerprint] = peer;
  }
  Result<Transaction> spend = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(0)},
                                        fixtureSecondWallet().Address, 1000, 1000);
  ASSERT_FALSE(spend.err) << spend.err.message();
  ASSERT_FALSE(node->admitTx(spend.value));
  // Started after the clock, settings, peers and mempool are set, so the server's thread does not
  // run while the test writes to the node directly.
  ServerThread server(*node);

  const json::Value v = getNode(server.port());
  EXPECT_EQ(keysOf(v), kTopKeys);
  EXPECT_EQ(textOf(v, "block_height"), "30");
  EXPECT_EQ(textOf(v, "mempool"), "1");
  EXPECT_EQ(boolOf(v, "mining"), "true");
  EXPECT_EQ(textOf(v, "mining_interval_ms"), "15500");
  EXPECT_EQ(textOf(v, "now"), "1700000123");

  // Read after the reply, which is sound because nothing adds a block in between.
  const std::vector<BlockPtr> blocks = node->currentBlocks();
  EXPECT_EQ(textOf(v, "last_block_timestamp"), std::to_string(blocks.back()->Timestamp));

  // Peers by fingerprint, each with the address it registered from.
  const json::Value* peers = member(v, "peers");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->items.size(), 2u);
  EXPECT_EQ(keysOf(peers->items[0]), (std::vector<std::string>{"address", "fingerprint"}));
  EXPECT_EQ(textOf(peers->items[0], "fingerprint"), "ABCD" + std::string(36, '2'));
  EXPECT_EQ(textOf(peers->items[0], "address"), "[::1]:40001");
  EXPECT_EQ(textOf(peers->items[1], "fingerprint"), "F00D" + std::string(36, '1'));
  EXPECT_EQ(textOf(peers->items[1], "address"), "127.0.0.1:18444");

  // Every block, oldest first; the coinbase amounts of each engine add up to what the
  // chain state says the engine has minted (these blocks carry no fees).
  const json::Value* list = member(v, "blocks");
  ASSERT_TRUE(list);
  // Has to stop the test on a mismatch, since the loop below indexes all 30 entries.
  ASSERT_EQ(list->items.size(), 30u);
  std::map<std::string, int64_t> coinbase;
  for (size_t i = 0; i < 30; ++i) {
    const json::Value& e = list->items[i];
    const Block& b = *blocks[i];
    EXPECT_EQ(keysOf(e), (std::vector<std::string>{"coinbase_KRL", "engine", "height", "timestamp",
                                                   "transaction_count"}));
    EXPECT_EQ(textOf(e, "height"), std::to_string(i + 1));
    EXPECT_EQ(textOf(e, "engine"), b.Engine);
    EXPECT_EQ(textOf(e, "timestamp"), std::to_string(b.Timestamp));
    EXPECT_EQ(textOf(e, "transaction_count"), std::to_string(b.Transactions->size()));
    Result<int64_t> units = parseAmount(textOf(e, "coinbase_KRL"));
    ASSERT_FALSE(units.err) << textOf(e, "coinbase_KRL");
    // An engine's entry starts at 0 when first seen. The spend admitted above is not in a block,
    // so its fee does not enter these sums.
    coinbase[b.Engine] += units.value;
  }
  const NodeStatus s = node->status();
  EXPECT_EQ(coinbase["bitcoin"], s.mintedBitcoin);
  EXPECT_EQ(coinbase["digibyte"], s.mintedDigibyte);
  // Without this, the comparison for bitcoin could hold with 0 on both sides.
  EXPECT_GT(s.mintedBitcoin, 0);
}

TEST(NodeInfoRoute, AnEmptyNodeAndALongChain) {
  TempDir dir;
  auto empty = makeNode(0, dir.path());
  {
    // The inner scope ends this server before the second node is built and served.
    ServerThread server(*empty);
    const json::Value v = getNode(server.port());
    EXPECT_EQ(keysOf(v), kTopKeys);
    EXPECT_EQ(textOf(v, "block_height"), "0");
    // The type is checked besides the emptiness, so a list with nothing in it has to be sent as an
    // array and not as null.
    EXPECT_EQ(member(v, "blocks")->type, json::Type::Array);
    EXPECT_TRUE(member(v, "blocks")->items.empty());
    // Without a block there is no timestamp, and the reply says null rather than 0, which would
    // read as a real time.
    EXPECT_EQ(member(v, "last_block_timestamp")->type, json::Type::Null);
    EXPECT_EQ(textOf(v, "mempool"), "0");
    EXPECT_EQ(boolOf(v, "mining"), "false");
    EXPECT_EQ(textOf(v, "mining_interval_ms"), "0");
    EXPECT_EQ(member(v, "peers")->type, json::Type::Array);
    EXPECT_TRUE(member(v, "peers")->items.empty());
  }
  // A chain longer than the window: its newest kNodeInfoBlocks blocks, oldest first.
  const size_t length = kNodeInfoBlocks + 7;
  auto longer = makeNode(length, dir.path());
  ServerThread server(*longer);
  const json::Value v = getNode(server.port());
  EXPECT_EQ(textOf(v, "block_height"), std::to_string(length));
  const json::Value* list = member(v, "blocks");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), kNodeInfoBlocks);
  // The chain is 7 blocks longer than the window, so blocks 1 to 7 drop out and the first one
  // listed is 8, whatever the window's size.
  EXPECT_EQ(textOf(list->items.front(), "height"), "8");
  EXPECT_EQ(textOf(list->items.back(), "height"), std::to_string(length));
}

TEST(NodeInfoRoute, AnswersLoopbackNamesOnly) {
  TempDir dir;
  auto node = makeNode(2, dir.path());
  ServerThread server(*node);
  const int port = server.port();
  // A neighbouring port that differs from the server's; after 65535 there is no next one, so 1 is
  // used.
  const std::string p = std::to_string(port), other = std::to_string(port == 65535 ? 1 : port + 1);
  // One host has a foreign name with the right port, the other a loopback address with the wrong
  // port, so name and port are both shown to matter.
  for (const std::string& host : {"evil.example:" + p, "127.0.0.1:" + other}) {
    RawReply r = rawRequest(port, "GET", "/node", "", "Host: " + host + "\r\n");
    EXPECT_EQ(r.status, 403) << host;
    // Searches the whole raw reply, so the refusal must not carry the node's data in its headers
    // or its body.
    EXPECT_EQ(r.raw.find("block_height"), std::string::npos) << host;
  }
  // Sent without a Host of the test's choosing, so the refusal here is about the method, 405, and
  // not about the host, 403.
  RawReply post = rawRequest(port, "POST", "/node", "{}");
  EXPECT_EQ(post.status, 405);
}

}  // namespace
}  // namespace kestrel
