// "GET /node" and "GET /block", the dashboard's view of the node, served by the API's
// routes alone: every member against the node it describes, the window of newest blocks, an
// empty node, the peers' sync state, a block with its transactions, and the same Host
// check as the other routes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "consensus/amount.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/json.h"
#include "consensus/spend.h"
#include "network/api/control_api.h"
#include "network/api/dashboard_api.h"
#include "network/api/tx_index.h"
#include "network/http/loopback.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "network/node/miner.h"
#include "network/node/node.h"
#include "network/transport/peer.h"
#include "support/base/temp_dir.h"
#include "support/network/api/api_server.h"
#include "support/network/http/http_client.h"
#include "support/network/http/server_thread.h"
#include "support/store/fixture_wallets.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

// The control API's and the dashboard's routes for `node`, sharing one transaction index,
// behind the loopback Host guard, as the node's server mounts them.
class APIRoutesServer : public HTTPServerThread {
 public:
  // The server keeps a reference to the node, so the node has to outlive it. The tests declare the
  // node first and the server after it, which destroys them in the right order.
  explicit APIRoutesServer(Node& node)
      : HTTPServerThread([&node](const StopSignal& stop, const HTTPServerOptions& o) {
          // The socket binds port 0, so the real port is unknown until the system picks one, yet
          // the Host guard has to compare against it. Guard and listening callback share this
          // value, which stays 0 until the bind.
          auto port = std::make_shared<std::atomic<int>>(0);
          HTTPServerOptions serving = o;
          // The caller's callback is wrapped, not replaced. The port is stored before it is
          // reported, so a test that learns the port from the report can't send a request while
          // the guard still holds 0.
          serving.onListening = [port, report = o.onListening](int bound) {
            port->store(bound);
            if (report) report(bound);
          };
          Router router;
          router.setGuard(loopbackHostGuard(port));
          auto index = std::make_shared<TxIndex>();
          rpcRoutes(node, router, index);
          dashboardAPIRoutes(node, router, index);
          return serveHTTP(router, "127.0.0.1:0", "127.0.0.1", 0, stop, serving);
        }) {}
};

// The pointer leads into v and is valid only as long as v is. An absent key gives null, so callers
// assert on the result or know that the key is there.
const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}
// A missing member becomes a text that no expectation uses, so a comparison fails with a readable
// message instead of dereferencing null. Numbers are compared by their digits as text, such as
// "30".
std::string textOf(const json::Value& v, const std::string& key) {
  const json::Value* m = member(v, key);
  return m ? m->text : "<absent>";
}
// "true" or "false" for a boolean member, "<not a boolean>" otherwise.
std::string boolOf(const json::Value& v, const std::string& key) {
  // Booleans are held in a field of their own, so textOf would not do here. Checking the type
  // first keeps a missing member or a string "true" from passing as a boolean.
  const json::Value* m = member(v, key);
  if (!m || m->type != json::Type::Bool) return "<not a boolean>";
  return m->boolean ? "true" : "false";
}
// Comparing the whole list with the expected one catches an added or renamed member as well as a
// missing one, which lookups by key would not.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : v.members) keys.push_back(k);
  return keys;
}

// GET /node from the node's server; the parsed body (a failure is recorded).
json::Value getNode(int port) {
  // The checks here are EXPECT, since gtest's ASSERT macros need a function that returns void.
  // After a failure the test therefore goes on with whatever was parsed.
  RawReply r = rawRequest(port, "GET", "/node");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // Calling back() on an empty string is undefined, so an empty body is replaced by a NUL
  // character, which fails the comparison with the newline.
  EXPECT_EQ(r.body.empty() ? '\0' : r.body.back(), '\n');
  auto v = json::parse(r.body);
  EXPECT_FALSE(v.err) << v.err.message() << ": " << r.body;
  return v.value;
}

// Used for both the busy and the empty node: a node without blocks, peers or payments must still
// send the same members, with null, zero or an empty list as their values.
const std::vector<std::string> kTopKeys = {"block_height", "blocks", "last_block_timestamp",
                                           "mempool",      "mining", "mining_interval_ms",
                                           "now",          "peers",  "pending",
                                           "tip"};

// Each peer's traffic: lines and bytes each way by kind (the kinds it had, any other kind
// as "other"), the last line each way, and when its session began.
TEST(NodeInfoRoute, PeersCarryTheirTrafficByKindEachWay) {
  TempDir dir;
  auto node = makeNode(2, dir.path());
  // With a fixed clock the time members have exact expected values, here the session start worked
  // out further down.
  node->setClock([] { return int64_t{1700000123}; });
  // Both are 40 characters long, and B sorts before Q, which is why the busy peer is expected at
  // index 0 and the quiet one at index 1.
  const std::string busy = "B" + std::string(39, '1'), quiet = "Q" + std::string(39, '2');
  // The peers go straight into the node's map, without registerPeer and with a null first
  // argument. This happens before the server starts, so no request is reading the map meanwhile.
  for (const std::string& fingerprint : {busy, quiet})
    NodeTestAccess::peers(*node)[fingerprint] = std::make_shared<Peer>(nullptr, "127.0.0.1:1", fingerprint);
  Peer& p = *NodeTestAccess::peers(*node)[busy];
  // Two "part" lines must add up to 2 messages and 60000 + 20000 = 80000 bytes. "PART" in capitals
  // is not taken for "part" and must land under "other".
  p.countReceived("tips", 100);
  p.countReceived("part", 60000);
  p.countReceived("part", 20000);
  p.countSent("getblocks", 1500);
  p.countSent("PART", 7);
  APIRoutesServer server(*node);

  const json::Value v = getNode(server.port());
  const json::Value* peers = member(v, "peers");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->items.size(), 2u);
  const json::Value& b = peers->items[0];
  ASSERT_EQ(textOf(b, "fingerprint"), busy);
  // Comparing the encoded object as a whole also proves that kinds without traffic are left out
  // instead of being listed with zeros.
  EXPECT_EQ(json::encodeFreeForm(*member(b, "traffic")),
            R"({"received":{"part":{"bytes":80000,"messages":2},"tips":{"bytes":100,"messages":1}},)"
            R"("sent":{"getblocks":{"bytes":1500,"messages":1},"other":{"bytes":7,"messages":1}}})");
  EXPECT_EQ(textOf(b, "last_received_s"), "0");
  EXPECT_EQ(textOf(b, "last_sent_s"), "0");
  // The start is the node's clock minus the connection's age. The age is read from the same reply,
  // so a slow run still agrees: an age of 2 would give 1700000121.
  EXPECT_EQ(textOf(b, "started"), std::to_string(1700000123 - std::stoll(textOf(b, "connected_s"))));
  const json::Value& q = peers->items[1];
  EXPECT_EQ(json::encodeFreeForm(*member(q, "traffic")), R"({"received":{},"sent":{}})");
  // Null means that no line ever passed, which has to stay distinct from 0, the value the busy
  // peer shows for a line counted a moment ago.
  EXPECT_EQ(member(q, "last_received_s")->type, json::Type::Null);
  EXPECT_EQ(member(q, "last_sent_s")->type, json::Type::Null);
}

TEST(NodeInfoRoute, ReportsTheNodesMempoolMiningPeersAndNewestBlocks) {
  TempDir dir;
  auto node = makeNode(30, dir.path());
  node->setClock([] { return int64_t{1700000123}; });
  // The flag and the interval are set by hand and no miner is started, so the chain stays at 30
  // blocks while the reply is compared with it. 15500 ms is no whole number of seconds, so
  // rounding would show.
  NodeTestAccess::mining(*node) = true;
  NodeTestAccess::mineInterval(*node) = std::chrono::milliseconds(15500);
  // F00D is inserted before ABCD, but the reply must list ABCD first. One address is IPv6, whose
  // brackets must come through unchanged.
  for (const auto& [fingerprint, address] :
       std::vector<std::pair<std::string, std::string>>{{"F00D" + std::string(36, '1'), "127.0.0.1:18444"},
                                                        {"ABCD" + std::string(36, '2'), "[::1]:40001"}}) {
    auto peer = std::make_shared<Peer>(nullptr, address, fingerprint);
    NodeTestAccess::peers(*node)[fingerprint] = peer;
  }
  Result<Transaction> spend = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(0)},
                                        fixtureSecondWallet().Address, 1000, 1000);
  ASSERT_FALSE(spend.err) << spend.err.message();
  ASSERT_FALSE(node->admitTx(spend.value));
  APIRoutesServer server(*node);

  const json::Value v = getNode(server.port());
  EXPECT_EQ(keysOf(v), kTopKeys);
  EXPECT_EQ(textOf(v, "block_height"), "30");
  EXPECT_EQ(textOf(v, "mempool"), "1");
  EXPECT_EQ(boolOf(v, "mining"), "true");
  EXPECT_EQ(textOf(v, "mining_interval_ms"), "15500");
  EXPECT_EQ(textOf(v, "now"), "1700000123");

  const std::vector<BlockPtr> blocks = node->currentBlocks();
  EXPECT_EQ(textOf(v, "last_block_timestamp"), std::to_string(blocks.back()->Timestamp));

  EXPECT_EQ(textOf(v, "tip"), node->tip());
  // Peers by fingerprint, each with the address it registered from; neither has sent a
  // chain yet.
  const json::Value* peers = member(v, "peers");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->items.size(), 2u);
  EXPECT_EQ(keysOf(peers->items[0]),
            (std::vector<std::string>{"address", "connected_s", "direction", "fingerprint", "heard_s", "height",
                                      "last_received_s", "last_sent_s", "started", "sync", "tip", "traffic"}));
  EXPECT_EQ(textOf(peers->items[0], "direction"), "inbound");
  EXPECT_EQ(textOf(peers->items[0], "sync"), "waiting for its chain");
  EXPECT_EQ(member(peers->items[0], "height")->type, json::Type::Null);
  EXPECT_EQ(textOf(peers->items[0], "fingerprint"), "ABCD" + std::string(36, '2'));
  EXPECT_EQ(textOf(peers->items[0], "address"), "[::1]:40001");
  EXPECT_EQ(textOf(peers->items[1], "fingerprint"), "F00D" + std::string(36, '1'));
  EXPECT_EQ(textOf(peers->items[1], "address"), "127.0.0.1:18444");

  // Every block, oldest first; the coinbase amounts of each engine add up to what the
  // chain state says the engine has minted (these blocks carry no fees).
  const json::Value* list = member(v, "blocks");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 30u);
  std::map<std::string, int64_t> coinbase;
  // Entry i pairs with blocks[i] at height i + 1 only because the 30 blocks fit in the window; in
  // a longer chain the first entry would have a greater height.
  for (size_t i = 0; i < 30; ++i) {
    const json::Value& e = list->items[i];
    const Block& b = *blocks[i];
    EXPECT_EQ(keysOf(e), (std::vector<std::string>{"coinbase_KRL", "engine", "fees_KRL", "hash", "height", "timestamp",
                                                   "transaction_count"}));
    EXPECT_EQ(textOf(e, "hash"), blockHash(b));
    EXPECT_EQ(textOf(e, "fees_KRL"), "0.00000000");
    EXPECT_EQ(textOf(e, "height"), std::to_string(i + 1));
    EXPECT_EQ(textOf(e, "engine"), b.Engine);
    EXPECT_EQ(textOf(e, "timestamp"), std::to_string(b.Timestamp));
    EXPECT_EQ(textOf(e, "transaction_count"), std::to_string(b.Transactions->size()));
    // The reply gives decimal KRL, so the text is turned back into whole units before summing,
    // which keeps the comparison with the minted totals exact.
    Result<int64_t> units = parseAmount(textOf(e, "coinbase_KRL"));
    ASSERT_FALSE(units.err) << textOf(e, "coinbase_KRL");
    coinbase[b.Engine] += units.value;
  }
  const NodeStatus s = node->status();
  EXPECT_EQ(coinbase["bitcoin"], s.mintedBitcoin);
  EXPECT_EQ(coinbase["digibyte"], s.mintedDigibyte);
  // Indexing the map with an engine it lacks yields 0, so two empty sums would match as well. This
  // check makes sure that something was really added up.
  EXPECT_GT(s.mintedBitcoin, 0);

  // The mempool's one payment: what it pays, its fee, its inputs and when it came.
  const json::Value* pending = member(v, "pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->items.size(), 1u);
  const json::Value& p = pending->items[0];
  EXPECT_EQ(keysOf(p),
            (std::vector<std::string>{"admitted", "amount_KRL", "fee_KRL", "inputs", "recipients", "senders", "txid"}));
  EXPECT_EQ(textOf(p, "txid"), transactionID(spend.value));
  // 1000 units are 0.00001000 KRL, at 100000000 units to one. Only the second wallet is listed as
  // a recipient, so what returns to the sender is not counted as paid.
  EXPECT_EQ(textOf(p, "amount_KRL"), "0.00001000");
  EXPECT_EQ(textOf(p, "fee_KRL"), "0.00001000");
  EXPECT_EQ(textOf(p, "inputs"), "1");
  EXPECT_EQ(textOf(p, "admitted"), "1700000123");
  ASSERT_EQ(member(p, "recipients")->items.size(), 1u);
  EXPECT_EQ(member(p, "recipients")->items[0].text, fixtureSecondWallet().Address);
  ASSERT_EQ(member(p, "senders")->items.size(), 1u);
  EXPECT_EQ(member(p, "senders")->items[0].text, node->wallet().Address);
}

// How this node stands to each peer, from the chain the peer last sent and the last one
// queued for it.
TEST(NodeInfoRoute, SyncStateFromWhatEachPeerLastSent) {
  TempDir dir;
  auto node = makeNode(5, dir.path());
  // hashes[i] belongs to height i + 1: hashes[2] is block 3, hashes[3] is block 4, and the last is
  // the tip at height 5.
  const std::vector<std::string> hashes = [&] {
    std::vector<std::string> h;
    for (const BlockPtr& b : node->currentBlocks()) h.push_back(blockHash(*b));
    return h;
  }();
  const std::string tip = hashes.back();
  // The numbers wanted are differences from this node's height 5: a peer at 8 leaves it behind by
  // 3, one at 2 ahead by 3. For a peer at 3 on this same chain, the last hash sent decides: block
  // 4 gives "ahead by 2", the tip gives "in sync".
  struct Case {
    std::string name;
    int64_t height;  // what it sent; -1 nothing yet
    std::string tip;
    std::string sentTip;  // the last chain or block queued for it
    std::string want;
  } cases[] = {
      {"nothing yet", -1, "", "", "waiting for its chain"},
      {"this node's tip", 5, tip, "", "in sync"},
      {"a longer chain", 8, std::string(64, 'e'), tip, "behind by 3"},
      {"a shorter chain of its own", 2, std::string(64, 'e'), tip, "ahead by 3"},
      {"a prefix of this chain, the tip not sent to it", 3, hashes[2], hashes[3], "ahead by 2"},
      // A peer passes on no block it had from this node: its last word stays lower.
      {"a prefix of this chain, the tip sent to it", 3, hashes[2], tip, "in sync"},
      {"as high with another tip", 5, std::string(64, 'e'), tip, "other tip at this height"},
  };
  std::vector<std::shared_ptr<Peer>> peers;
  for (const Case& c : cases) {
    // The case name serves as the fingerprint, so each peer can be found again in the reply
    // whatever its position. The final true makes the peer outbound; the peers built without it
    // are reported as inbound.
    auto peer = std::make_shared<Peer>(nullptr, "127.0.0.1:1", c.name, Peer::Options{}, true);
    if (c.height >= 0) peer->noteReceived(c.height, c.tip);
    // The height passed is 5 in each case, even with the hash of block 4, so the two prefix cases
    // differ in the hash alone.
    if (!c.sentTip.empty()) peer->noteSent(5, c.sentTip);
    NodeTestAccess::peers(*node)[c.name] = peer;
    peers.push_back(peer);
  }
  APIRoutesServer server(*node);
  const json::Value v = getNode(server.port());
  // The map points into v, which must stay unchanged and alive while the cases are checked.
  std::map<std::string, const json::Value*> byName;
  for (const json::Value& p : member(v, "peers")->items) byName[textOf(p, "fingerprint")] = &p;
  for (const Case& c : cases) {
    // Without this stop, looking up a missing name would insert a null pointer, and the next line
    // would dereference it.
    ASSERT_TRUE(byName.count(c.name)) << c.name;
    const json::Value& p = *byName[c.name];
    EXPECT_EQ(textOf(p, "sync"), c.want) << c.name;
    EXPECT_EQ(textOf(p, "direction"), "outbound") << c.name;
    if (c.height >= 0) {
      EXPECT_EQ(textOf(p, "height"), std::to_string(c.height)) << c.name;
      EXPECT_EQ(textOf(p, "tip"), c.tip) << c.name;
      EXPECT_EQ(member(p, "heard_s")->type, json::Type::Number) << c.name;
    }
  }
}

// One block with its transactions: amounts, fees, and the owners of what each input spent.
TEST(BlockRoute, ABlockWithItsTransactionsAndTheirInputsOwners) {
  TempDir dir;
  auto node = makeNode(4, dir.path());
  // The payment spends one output of 250000000 units, sends 100000000 and leaves 5000 as the fee.
  // It must be admitted before mining to be in block 5.
  Result<Transaction> pay = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(0)},
                                      fixtureSecondWallet().Address, 100000000, 5000);
  ASSERT_FALSE(pay.err) << pay.err.message();
  ASSERT_FALSE(node->admitTx(pay.value));
  ASSERT_FALSE(Miner(*node).mineOne());
  ASSERT_EQ(node->height(), 5);
  APIRoutesServer server(*node);

  RawReply r = rawRequest(server.port(), "GET", "/block?height=5");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  ASSERT_FALSE(v.err) << r.body;
  EXPECT_EQ(keysOf(v.value), (std::vector<std::string>{"coinbase_KRL", "engine", "fees_KRL", "hash", "height",
                                                       "timestamp", "transactions"}));
  const BlockPtr b = node->currentBlocks().back();
  EXPECT_EQ(textOf(v.value, "hash"), blockHash(*b));
  EXPECT_EQ(textOf(v.value, "fees_KRL"), "0.00005000");
  // The coinbase collects the fee on top of the reward: 250000000 + 5000 = 250005000 units, or
  // 2.50005000 KRL. The block's own amounts are decimal KRL, while those inside its transactions
  // are plain units.
  EXPECT_EQ(textOf(v.value, "coinbase_KRL"), "2.50005000");
  const json::Value* txs = member(v.value, "transactions");
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->items.size(), 2u);
  EXPECT_EQ(textOf(txs->items[0], "kind"), "coinbase");
  EXPECT_EQ(textOf(txs->items[0], "fee"), "0");
  const json::Value& t = txs->items[1];
  EXPECT_EQ(keysOf(t), (std::vector<std::string>{"fee", "inputs", "kind", "outputs", "txid"}));
  EXPECT_EQ(textOf(t, "txid"), transactionID(pay.value));
  EXPECT_EQ(textOf(t, "fee"), "5000");
  const json::Value& in = member(t, "inputs")->items.at(0);
  EXPECT_EQ(textOf(in, "owner"), node->wallet().Address);
  EXPECT_EQ(textOf(in, "amount"), "250000000");
  const json::Value& out = member(t, "outputs")->items.at(0);
  EXPECT_EQ(textOf(out, "owner"), fixtureSecondWallet().Address);
  EXPECT_EQ(textOf(out, "amount"), "100000000");

  for (const char* bad :
       {"/block", "/block?height=0", "/block?height=x", "/block?height=-1", "/block?height=99999999999"})
    EXPECT_EQ(rawRequest(server.port(), "GET", bad).status, 400) << bad;
  // Height 6 is well formed but one past the tip, so the answer is 404 and not the 400 given for a
  // missing, zero, negative, non-numeric or far too large height.
  RawReply past = rawRequest(server.port(), "GET", "/block?height=6");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.body, "no block at that height\n");
}

TEST(NodeInfoRoute, AnEmptyNodeAndALongChain) {
  TempDir dir;
  auto empty = makeNode(0, dir.path());
  {
    APIRoutesServer server(*empty);
    const json::Value v = getNode(server.port());
    EXPECT_EQ(keysOf(v), kTopKeys);
    EXPECT_EQ(textOf(v, "block_height"), "0");
    // The type is checked too, because an empty items list alone would not tell an empty array
    // from null.
    EXPECT_EQ(member(v, "blocks")->type, json::Type::Array);
    EXPECT_TRUE(member(v, "blocks")->items.empty());
    EXPECT_EQ(member(v, "last_block_timestamp")->type, json::Type::Null);
    EXPECT_EQ(textOf(v, "mempool"), "0");
    EXPECT_EQ(boolOf(v, "mining"), "false");
    EXPECT_EQ(textOf(v, "mining_interval_ms"), "0");
    EXPECT_EQ(member(v, "peers")->type, json::Type::Array);
    EXPECT_TRUE(member(v, "peers")->items.empty());
    EXPECT_TRUE(member(v, "pending")->items.empty());
    EXPECT_EQ(textOf(v, "tip"), genesisHash());
  }
  // A chain longer than the window: its newest kNodeInfoBlocks blocks, oldest first.
  const size_t length = kNodeInfoBlocks + 7;
  // Seven blocks more than the window push out heights 1 to 7, so the list must start at 8
  // whatever value kNodeInfoBlocks has.
  auto longer = makeNode(length, dir.path());
  APIRoutesServer server(*longer);
  const json::Value v = getNode(server.port());
  EXPECT_EQ(textOf(v, "block_height"), std::to_string(length));
  const json::Value* list = member(v, "blocks");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), kNodeInfoBlocks);
  EXPECT_EQ(textOf(list->items.front(), "height"), "8");
  EXPECT_EQ(textOf(list->items.back(), "height"), std::to_string(length));
}

TEST(NodeInfoRoute, AnswersLoopbackNamesOnly) {
  TempDir dir;
  auto node = makeNode(2, dir.path());
  APIRoutesServer server(*node);
  const int port = server.port();
  // The wrong port is a neighbour of the real one; 65535 has no successor, so 1 stands in for it.
  const std::string p = std::to_string(port), other = std::to_string(port == 65535 ? 1 : port + 1);
  // The first host has the right port under a foreign name, the second the right name with a wrong
  // port, so the guard has to check both parts.
  for (const std::string& host : {"evil.example:" + p, "127.0.0.1:" + other}) {
    RawReply r = rawRequest(port, "GET", "/node", "", "Host: " + host + "\r\n");
    EXPECT_EQ(r.status, 403) << host;
    // The search covers the raw reply, not just the body, so a refusal that still carried node
    // data anywhere would fail.
    EXPECT_EQ(r.raw.find("block_height"), std::string::npos) << host;
    r = rawRequest(port, "GET", "/block?height=1", "", "Host: " + host + "\r\n");
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.raw.find("coinbase_KRL"), std::string::npos) << host;
  }
  // These requests carry no foreign Host, so they get past the guard and are refused for their
  // method: 405, not 403.
  EXPECT_EQ(rawRequest(port, "POST", "/block?height=1", "{}").status, 405);
  RawReply post = rawRequest(port, "POST", "/node", "{}");
  EXPECT_EQ(post.status, 405);
}

}  // namespace
}  // namespace kestrel
