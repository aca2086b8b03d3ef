// Nodes whose chains are far larger than the socket buffers, cut from the 30,000-block
// fixture: a node far behind catches up (from the tips, or with both ends of the plain
// protocol sending their whole chain at once and still reading each other's), blocks flow
// between mature nodes, and a peer that keeps asking for the chain gets it once.
//
// Release only: each node replays its chain at start, which takes minutes in the
// sanitized builds; the send queue that makes this work is tested there on its own
// (peer_test.cpp).

#include <gtest/gtest.h>

#include "full_chain_fixture.h"
#include "network/node/miner.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::NetNode;
using test::ScriptedPeer;
using test::TempDir;
using test::TestIdentity;
using test::waitUntil;

// Between nodes that start from the tips, and between nodes of the plain protocol, where
// both ends send their whole chain at once.
TEST_F(FullChainTest, NodesFarBehindAdoptTheWholeChainOverOneSession) {
  for (bool tips : {true, false}) {
    SCOPED_TRACE(tips ? "from the tips" : "plain protocol");
    // Each node its own: a configuration's copies share their session set and budget.
    auto config = [tips] {
      NetConfig c = test::testNetConfig();
      c.syncTips = tips;
      return c;
    };
    NetNode& full = nodeWith(tips ? "full" : "full-plain", 30000, config());
    listen(full);
    const std::string fullTip = full.tip();
    for (size_t behind : {15000, 29000}) {
      SCOPED_TRACE(behind);
      log.clear();
      NetNode& n = nodeWith((tips ? "n" : "plain") + std::to_string(behind), behind, config());
      n.dial(full.endpoint());
      EXPECT_TRUE(waitUntil([&] { return n.height() == 30000 && n.tip() == fullTip; }, 30s)) << allLog();
      // One session did it: one authentication on each side, and it is still up.
      EXPECT_EQ(count("PGP-authenticated peer "), 2u) << allLog();
      EXPECT_EQ(count("session ended"), 0u) << allLog();
      EXPECT_TRUE(full.hasPeer(n.fingerprint()));
      EXPECT_EQ(full.height(), 30000);
      n.shutDown();
    }
    full.shutDown();
  }
}

TEST_F(FullChainTest, TwoNodesOnALongChainStayWithinOneBlockWhileOneMines) {
  NetNode& miner = nodeWith("miner", 20000);
  NetNode& other = nodeWith("other", 20000);
  listen(miner);
  other.dial(miner.endpoint());
  ASSERT_TRUE(waitUntil([&] { return miner.hasPeer(other.fingerprint()) && other.hasPeer(miner.fingerprint()); }))
      << allLog();
  for (int i = 1; i <= 6; ++i) {
    ASSERT_FALSE(Miner(*miner.node).mineOne());
    EXPECT_TRUE(waitUntil([&] { return other.tip() == miner.tip(); }, 20s)) << "block " << i << "\n" << allLog();
  }
  EXPECT_EQ(other.height(), 20006);
  EXPECT_EQ(count("session ended"), 0u) << allLog();
}

// 200 requests for the chain cost one chain: the one sent when the peer authenticated. The
// repeats are ignored while the tip stays, and a peer that keeps asking is ended.
TEST_F(FullChainTest, RepeatedRequestsForTheChainCostOneChain) {
  NetNode& full = nodeWith("full", 30000);
  listen(full);
  TestIdentity id(root / "scripted");
  ScriptedPeer s(id.id);
  ASSERT_FALSE(s.connect(full.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  ASSERT_EQ(first.size(), 30000u);
  const std::string request = "{\"kind\":\"getchain\"}\n";
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += request;
  (void)s.conn().writeAll(requests);  // the node may close before it has read them all

  size_t received = 0;
  char buf[65536];
  for (;;) {
    Result<size_t> r = s.conn().read(buf, sizeof buf);
    if (r.err || r.value == 0) break;
    received += r.value;
  }
  EXPECT_EQ(received, 0u) << "bytes after the first chain";
  EXPECT_TRUE(waitUntil([&] {
    return count("session ended: protocol rule: asked 4 more times for a chain it already has") == 1;
  })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return full.peers().empty(); }));
}

}  // namespace
}  // namespace kestrel
