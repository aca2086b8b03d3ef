// The message loop of a peer session, checked with a scripted peer: what a new peer is
// sent, which messages keep the session going and which end it, repeated chain requests,
// stale blocks and the shared budget for long lines.

#include <gtest/gtest.h>

#include <string>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/spend.h"
#include "p2p_test_fixture.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::freeEndpoint;
using test::NetNode;
using test::ScriptedPeer;
using test::waitUntil;

// ------------------------------------------------------------------ the message loop

TEST_F(P2PTest, ANewPeerIsSentThePendingPaymentsAfterTheChain) {
  NetNode& n = node("n");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Miner(*n.node).mineOne());
  // Admitted while the node has no peer at all.
  Result<Transaction> tx =
      makeSpend(n.node->wallet(), n.node->spendable(n.node->wallet().Address), std::string(40, 'a'), 100000000, 1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  ASSERT_FALSE(n.node->admitTx(tx.value));
  listen(n);

  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  EXPECT_EQ(first.size(), 3u);
  auto next = s.readMsg();
  ASSERT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(next.value.Kind, "tx");
  ASSERT_TRUE(next.value.Tx.has_value());
  EXPECT_EQ(encode(*next.value.Tx), encode(tx.value));
}

TEST_F(P2PTest, MessagesThatKeepTheSessionGoing) {
  NetNode& n = node("n");
  listen(n);
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  EXPECT_TRUE(first.empty());

  // Each line below is followed by a probe; its answer is the next line we read, so
  // nothing else (no pong, no getchain, no chain) was sent in between.
  const std::vector<std::string> lines = {
      R"({"kind":"ping"})",
      R"({"kind":"chain"})",                        // empty chain: nothing to adopt
      R"({"kind":"tx","tx":{"kind":"transfer"}})",  // refused silently
      "{\"KIND\":\"ping\"}",                        // key case folds
      "{\"kind\":\"chain\",\"blocks\":[" +
          [] {
            std::string s;
            for (int i = 0; i < 30000; ++i) s += i ? ",{}" : "{}";
            return s;
          }() +
          "]}",  // 30,000 blocks: processed, refused
  };
  for (const auto& line : lines) {
    ASSERT_FALSE(s.sendLine(line)) << line.substr(0, 40);
    EXPECT_TRUE(probeAnswered(s)) << line.substr(0, 40);
  }
  EXPECT_TRUE(logged("chain rejected: ")) << allLog();
  EXPECT_TRUE(n.hasPeer(s.nodeHello().Fingerprint) == false);  // the key is ours, not the node's
  EXPECT_EQ(n.peers().size(), 1u);
}

// A peer has the chain it was sent: asking again is ignored until the tip moves, and a
// peer that keeps asking is ended.
TEST_F(P2PTest, TheChainIsSentAgainOnlyOnceTheTipHasMoved) {
  NetNode& n = node("n");
  mine(n, 1);
  listen(n);
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  ASSERT_EQ(first.size(), 1u);

  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  EXPECT_TRUE(probeAnswered(s)) << "no chain before the probe's answer";

  mine(n, 1);
  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  auto block = s.readMsg();
  ASSERT_FALSE(block.err) << block.err.message();
  EXPECT_EQ(block.value.Kind, "block");
  auto chain = s.readMsg();
  ASSERT_FALSE(chain.err) << chain.err.message();
  EXPECT_EQ(chain.value.Kind, "chain");
  EXPECT_EQ(chain.value.Blocks.size(), 2u);

  for (int i = 1; i <= kMaxIgnoredGetchains; ++i) ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  EXPECT_TRUE(probeAnswered(s)) << "the repeats are ignored, the session goes on";
  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  EXPECT_TRUE(s.closedByNode());
  EXPECT_TRUE(logged("session ended: protocol rule: asked 4 more times for a chain it already has")) << allLog();
}

TEST_F(P2PTest, AStaleBlockIsDroppedWithoutALogLineOrARequest) {
  NetNode& n = node("n");
  mine(n, 2);
  listen(n);
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> chain;
  ASSERT_FALSE(s.authenticate(&chain));
  ASSERT_EQ(chain.size(), 2u);
  for (const auto& b : chain) {  // the tip itself, and one below it
    WireMessage m;
    m.Kind = "block";
    m.Blk = *b;
    ASSERT_FALSE(s.sendMsg(m));
  }
  EXPECT_TRUE(probeAnswered(s));
  EXPECT_EQ(countLogged("peer block rejected"), 1u) << "the probe's own line only\n" << allLog();
}

// The node's budget for long lines: inbound peers share what is not kept for dialled and
// pinned peers, and hold what their lines' buffers have grown to; a peer whose long line
// finds no room within the wait is ended and the end logged with its identity; a long line
// that stops coming is ended long before its time; room comes back as soon as a line is
// handled.
TEST_F(P2PTest, LongLinesOfAllPeersShareOneBudget) {
  NetConfig config = test::testNetConfig();
  // Inbound peers share 192 KiB: one buffer grown to 128 KiB at a time.
  config.budget = std::make_shared<MessageBudget>(MessageBudget::Options{size_t{256} << 10, size_t{64} << 10, 200ms});
  config.longLines = LongLineRules{60s, 1s};
  NetNode& n = node("n", freeEndpoint(), config);
  listen(n);
  const PGPIdentity& first = identity("first");
  const PGPIdentity& second = identity("second");
  // A ping with 100 kB of padding (unknown keys are ignored).
  const std::string longPing = R"({"kind":"ping","padding":")" + std::string(100000, 'p') + "\"}\n";

  // Both authenticated first: the held line's time runs from its first long read.
  ScriptedPeer holder(first), refused(second);
  ASSERT_FALSE(holder.connect(n.endpoint()));
  ASSERT_FALSE(holder.authenticate());
  ASSERT_FALSE(refused.connect(n.endpoint()));
  ASSERT_FALSE(refused.authenticate());
  ASSERT_FALSE(holder.conn().writeAll(longPing.substr(0, 90000)));
  // 90,000 bytes grew the first buffer of 64 KiB once: that is what the line holds.
  ASSERT_TRUE(waitUntil([&] { return config.budget->held() == size_t{128} << 10; }));
  ASSERT_FALSE(refused.conn().writeAll(longPing));
  EXPECT_TRUE(refused.closedByNode());
  EXPECT_TRUE(logged("identity " + second.Fingerprint +
                     " session ended: read failed: no room for a long message within the node's budget for peers' "
                     "messages (128 KiB held of the 192 KiB inbound peers share, waited 0.2 s)"))
      << allLog();

  // The held line completes: the session goes on and the room is free again.
  ASSERT_FALSE(holder.conn().writeAll(longPing.substr(90000)));
  EXPECT_TRUE(probeAnswered(holder));
  EXPECT_EQ(config.budget->held(), 0u);
  ScriptedPeer again(second);
  ASSERT_FALSE(again.connect(n.endpoint()));
  ASSERT_FALSE(again.authenticate());
  ASSERT_FALSE(again.conn().writeAll(longPing));
  EXPECT_TRUE(probeAnswered(again));

  // A long line that stops halfway ends its session at the first look that finds no new
  // byte, long before its 60 s are up.
  ASSERT_FALSE(holder.conn().writeAll(longPing.substr(0, 90000)));
  EXPECT_TRUE(holder.closedByNode());
  EXPECT_TRUE(
      logged("identity " + first.Fingerprint + " session ended: deadline passed: long line stalled: no byte in "))
      << allLog();
  EXPECT_TRUE(waitUntil([&] { return config.budget->held() == 0; }));
}

TEST_F(P2PTest, MessagesThatEndTheSession) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  const std::vector<std::string> lines = {
      R"({"kind":"PING"})",
      R"({"kind":"hello"})",
      R"({"kind":"proof"})",
      R"({"kind":""})",
      R"(null)",
      R"({"kind":"block","block":null})",
      R"({"kind":"tx"})",
      R"({"kind":"ping"} {"kind":"ping"})",
      "",
      "{\"kind\":\"chain\",\"blocks\":[" +
          [] {
            std::string s;
            for (int i = 0; i < 30001; ++i) s += i ? ",{}" : "{}";
            return s;
          }() +
          "]}",
  };
  for (const auto& line : lines) {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint()));
    ASSERT_FALSE(s.authenticate()) << line.substr(0, 40);
    ASSERT_TRUE(n.hasPeer(id.Fingerprint));
    ASSERT_FALSE(s.sendLine(line));
    EXPECT_TRUE(s.closedByNode()) << line.substr(0, 40);
    EXPECT_TRUE(waitUntil([&] { return n.peers().empty(); })) << line.substr(0, 40);
  }
  EXPECT_EQ(countLogged("chain rejected"), 0u) << allLog();
}

}  // namespace
}  // namespace kestrel
