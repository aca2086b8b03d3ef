// Sessions that start from the tips: between nodes of this program only the blocks one
// side lacks travel; a scripted peer that announces the capability sees the messages of
// that protocol; peers that do not announce it keep the plain protocol; a dialler waits
// longer after sessions that could not exchange the chains.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "consensus/pow.h"
#include "network/node/chain_tips.h"
#include "p2p_test_fixture.h"
#include "support/network/node/tips_of.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::NetNode;
using test::ScriptedPeer;
using test::tipsOf;
using test::waitUntil;

std::vector<BlockPtr> prefix(const std::vector<BlockPtr>& blocks, size_t n) {
  return std::vector<BlockPtr>(blocks.begin(), blocks.begin() + static_cast<long>(n));
}

// Reads "part" messages until one ends at its announced height: the blocks they carry.
std::vector<BlockPtr> readTransfer(ScriptedPeer& s) {
  std::vector<BlockPtr> blocks;
  for (;;) {
    Result<WireMessage> m = s.readMsg();
    if (m.err || m.value.Kind != "part" || m.value.Blocks.empty()) {
      ADD_FAILURE() << (m.err ? m.err.message() : "got " + m.value.Kind);
      return blocks;
    }
    blocks.insert(blocks.end(), m.value.Blocks.begin(), m.value.Blocks.end());
    if (m.value.Blocks.back()->Height == *m.value.Height) return blocks;
  }
}

// The rest of a transfer whose first "part" was `first`.
void readTransferRest(ScriptedPeer& s, const WireMessage& first) {
  if (first.Blocks.empty() || first.Blocks.back()->Height == first.Height.value_or(0)) return;
  (void)readTransfer(s);
}

// The traffic a node counted with the peer of this fingerprint: messages by kind, each way.
std::map<std::string, uint64_t> kindsOf(const NetNode& n, const std::string& fingerprint, bool sent) {
  std::map<std::string, uint64_t> kinds;
  for (const PeerView& v : n.node->peerViews()) {
    if (v.fingerprint != fingerprint) continue;
    const auto& counts = sent ? v.traffic.sent : v.traffic.received;
    for (size_t i = 0; i < counts.size(); ++i)
      if (counts[i].messages > 0) kinds[messageKindName(i)] = counts[i].messages;
  }
  return kinds;
}

TEST_F(P2PTest, TwoNodesExchangeTheirTipsAndOnlyTheBlocksOneLacks) {
  NetNode& a = node("a");
  NetNode& b = node("b");
  mine(a, 6);
  ASSERT_FALSE(b.node->receiveChain(prefix(a.node->currentBlocks(), 3)).err);
  log.clear();
  listen(a);
  b.dial(a.endpoint());
  ASSERT_TRUE(waitUntil([&] { return connected(a, b) && b.tip() == a.tip(); })) << allLog();
  // Logged once the chain file is written, after the swap.
  EXPECT_TRUE(logged("Adopted authenticated peer chain height 6"));
  EXPECT_EQ(countLogged("Adopted authenticated peer chain height 6"), 1u) << allLog();

  // b asked once and got one piece; no side sent a chain. The lines a wrote are the ones
  // b read (the writer counts once written; the reader once read: wait for both).
  const std::map<std::string, uint64_t> bGot = {{"hello", 1}, {"part", 1}, {"proof", 1}, {"tips", 1}};
  const std::map<std::string, uint64_t> bSent = {{"getblocks", 1}, {"hello", 1}, {"proof", 1}, {"tips", 1}};
  EXPECT_TRUE(waitUntil([&] { return kindsOf(b, a.fingerprint(), false) == bGot; })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return kindsOf(a, b.fingerprint(), true) == bGot; })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return kindsOf(b, a.fingerprint(), true) == bSent; })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return kindsOf(a, b.fingerprint(), false) == bSent; })) << allLog();

  // New blocks still travel as "block" lines.
  mine(a, 1);
  ASSERT_TRUE(waitUntil([&] { return b.tip() == a.tip(); })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return kindsOf(b, a.fingerprint(), false).count("block") == 1; }));
  EXPECT_EQ(countLogged("session ended"), 0u) << allLog();
}

// What a peer that announces the capability is sent, and what breaks the protocol.
TEST_F(P2PTest, AScriptedPeerThatStartsFromTheTips) {
  NetNode& n = node("n");
  mine(n, 5);
  listen(n);
  const std::vector<BlockPtr> chain = n.node->currentBlocks();

  ScriptedPeer s(identity("s"));
  s.announceTips();
  ASSERT_FALSE(s.connect(n.endpoint()));
  WireMessage first;
  ASSERT_FALSE(s.authenticate(nullptr, &first));
  Result<ChainTips> claim = readTips(first);
  ASSERT_FALSE(claim.err) << claim.err.message();
  EXPECT_EQ(claim.value, tipsOf(chain));

  // An empty chain asks: every block comes, in pieces ending at the tip.
  const std::string getblocks = encodeWire(tipsMessage("getblocks", tipsOf({})));
  ASSERT_FALSE(s.sendLine(getblocks));
  std::vector<BlockPtr> got = readTransfer(s);
  ASSERT_EQ(got.size(), chain.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*got[i], *chain[i]);
  // A block it cannot take makes the node ask for blocks, not for the chain.
  ASSERT_FALSE(s.sendLine(kProbe));
  Result<WireMessage> ask = s.readMsg();
  ASSERT_FALSE(ask.err) << ask.err.message();
  EXPECT_EQ(encodeWire(ask.value), encodeWire(tipsMessage("getblocks", tipsOf(chain))));
  EXPECT_TRUE(logged("peer block rejected (127.0.0.1:"));

  // A longer fork announced: the node asks, takes the pieces it asked for, and adopts.
  const std::vector<BlockPtr> fork = test::extend(prefix(chain, 3), test::kOtherAddress, 5);
  ASSERT_FALSE(s.sendMsg(tipsMessage("tips", tipsOf(fork))));
  ask = s.readMsg();
  ASSERT_FALSE(ask.err) << ask.err.message();
  EXPECT_EQ(ask.value.Kind, "getblocks");
  for (size_t from : {size_t{2}, size_t{5}}) {
    WireMessage part;
    part.Kind = "part";
    part.Blocks.assign(fork.begin() + static_cast<long>(from), fork.begin() + static_cast<long>(from == 2 ? 5 : 8));
    part.Height = 8;
    part.Tip = blockHash(*fork.back());
    ASSERT_FALSE(s.sendMsg(part));
  }
  ASSERT_TRUE(waitUntil([&] { return n.tip() == blockHash(*fork.back()); })) << allLog();
  EXPECT_TRUE(logged("Adopted authenticated peer chain height 8"));
  EXPECT_EQ(countLogged("Adopted authenticated peer chain height 8"), 1u);

  // The same request, again and again while the tip stays: answered once, then ignored,
  // and the fourth repeat ends the session.
  const std::string again = encodeWire(tipsMessage("getblocks", tipsOf(prefix(fork, 6))));
  ASSERT_FALSE(s.sendLine(again));
  got = readTransfer(s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got.back(), *fork.back());
  for (int i = 0; i < 4; ++i) (void)s.sendLine(again);
  EXPECT_TRUE(s.closedByNode());
  EXPECT_TRUE(logged("session ended: protocol rule: asked 4 more times for blocks it was sent")) << allLog();
}

TEST_F(P2PTest, TipsMessagesThatBreakTheProtocolEndTheSession) {
  NetNode& n = node("n");
  mine(n, 3);
  listen(n);
  const std::vector<BlockPtr> chain = n.node->currentBlocks();
  WireMessage shortLocator = tipsMessage("tips", tipsOf(chain));
  shortLocator.Locator.pop_back();
  WireMessage part;
  part.Kind = "part";
  part.Blocks = test::extend(chain, test::kOtherAddress, 1);
  part.Height = 4;
  part.Tip = blockHash(*part.Blocks.back());
  part.Blocks.erase(part.Blocks.begin(), part.Blocks.begin() + 3);
  const struct {
    const char* name;
    bool announce;
    std::string line;
    std::string reason;
  } cases[] = {
      {"a locator too short", true, encodeWire(shortLocator),
       "protocol rule: a \"tips\" message whose locator holds 1 hashes for height 3"},
      {"no height", true, R"({"kind":"getblocks","tip":"x"})",
       "protocol rule: a \"getblocks\" message without a height from 0 to 30000"},
      {"blocks not asked for", true, encodeWire(part), "protocol rule: blocks that were not asked for"},
      {"tips from a peer that did not announce them", false, encodeWire(tipsMessage("tips", tipsOf(chain))),
       "protocol rule: unexpected message kind \"tips\""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    ScriptedPeer s(identity("s" + std::to_string(round++)));
    if (c.announce) s.announceTips();
    ASSERT_FALSE(s.connect(n.endpoint()));
    ASSERT_FALSE(s.authenticate());
    ASSERT_FALSE(s.sendLine(c.line));
    EXPECT_TRUE(s.closedByNode());
    EXPECT_TRUE(logged("session ended: " + c.reason)) << allLog();
  }
}

// After an adoption, a peer that starts from the tips is told the new tips and a peer of
// the plain protocol gets the chain; the peer it came from gets neither.
TEST_F(P2PTest, AnAdoptionIsRelayedAsTipsOrAsAChainByWhatEachPeerSpeaks) {
  NetNode& n = node("n");
  mine(n, 2);
  listen(n);
  ScriptedPeer from(identity("from")), tips(identity("tips")), plain(identity("plain"));
  from.announceTips();
  tips.announceTips();
  for (ScriptedPeer* s : {&from, &tips, &plain}) {
    ASSERT_FALSE(s->connect(n.endpoint()));
    ASSERT_FALSE(s->authenticate());
  }
  ASSERT_TRUE(waitUntil([&] { return n.node->peerCount() == 3; }));
  const std::vector<BlockPtr> longer = test::extend(n.node->currentBlocks(), test::kOtherAddress, 3);
  ASSERT_FALSE(from.sendMsg(tipsMessage("tips", tipsOf(longer))));
  Result<WireMessage> ask = from.readMsg();
  ASSERT_FALSE(ask.err);
  ASSERT_EQ(ask.value.Kind, "getblocks");
  WireMessage part;
  part.Kind = "part";
  part.Blocks = prefix(longer, 5);
  part.Blocks.erase(part.Blocks.begin(), part.Blocks.begin() + 2);
  part.Height = 5;
  part.Tip = blockHash(*longer.back());
  ASSERT_FALSE(from.sendMsg(part));

  Result<WireMessage> told = tips.readMsg();
  ASSERT_FALSE(told.err) << told.err.message();
  EXPECT_EQ(encodeWire(told.value), encodeWire(tipsMessage("tips", tipsOf(longer))));
  Result<WireMessage> sent = plain.readMsg();
  ASSERT_FALSE(sent.err) << sent.err.message();
  EXPECT_EQ(sent.value.Kind, "chain");
  EXPECT_EQ(sent.value.Blocks.size(), 5u);
  // Nothing went back to the sender: the next line it gets answers its probe.
  ASSERT_FALSE(from.sendLine(kProbe));
  Result<WireMessage> answer = from.readMsg();
  ASSERT_FALSE(answer.err);
  EXPECT_EQ(answer.value.Kind, "getblocks");
}

// A chain fetched from a peer and refused is not fetched from it again, in that session
// or the next, until the peer claims another tip or this node's tip moves.
TEST_F(P2PTest, ARefusedChainIsNotFetchedAgainFromThatPeerWhileBothTipsStay) {
  NetNode& n = node("n");
  mine(n, 4);
  listen(n);
  const std::vector<BlockPtr> chain = n.node->currentBlocks();
  // Two blocks more, the last with the other engine than its height calls for.
  std::vector<BlockPtr> bad = test::extend(chain, test::kOtherAddress, 2);
  auto wrong = std::make_shared<Block>(*bad.back());
  wrong->Engine = wrong->Engine == "bitcoin" ? "digibyte" : "bitcoin";
  bad.back() = wrong;
  const PGPIdentity& id = identity("s");
  {
    ScriptedPeer s(id);
    s.announceTips();
    ASSERT_FALSE(s.connect(n.endpoint()));
    ASSERT_FALSE(s.authenticate());
    ASSERT_FALSE(s.sendMsg(tipsMessage("tips", tipsOf(bad))));
    Result<WireMessage> ask = s.readMsg();
    ASSERT_FALSE(ask.err) << ask.err.message();
    ASSERT_EQ(ask.value.Kind, "getblocks");
    WireMessage part;
    part.Kind = "part";
    part.Blocks.assign(bad.begin() + 4, bad.end());
    part.Height = 6;
    part.Tip = blockHash(*bad.back());
    ASSERT_FALSE(s.sendMsg(part));
    ASSERT_TRUE(logged(" chain rejected: replay block 6")) << allLog();
  }
  ASSERT_TRUE(waitUntil([&] { return n.node->peerCount() == 0; })) << allLog();

  ScriptedPeer s(id);
  s.announceTips();
  ASSERT_FALSE(s.connect(n.endpoint()));
  ASSERT_FALSE(s.authenticate());
  // The same claim again: not asked for. The next line the peer gets answers its own
  // request (lines are handled in order).
  ASSERT_FALSE(s.sendMsg(tipsMessage("tips", tipsOf(bad))));
  ASSERT_FALSE(s.sendMsg(tipsMessage("getblocks", tipsOf(test::extend({}, test::kOtherAddress, 1)))));
  Result<WireMessage> next = s.readMsg();
  ASSERT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(next.value.Kind, "part");
  (void)readTransferRest(s, next.value);
  // Once this node's tip moves, the claim is asked for again.
  mine(n, 1);
  next = s.readMsg();
  ASSERT_FALSE(next.err) << next.err.message();
  ASSERT_EQ(next.value.Kind, "block");
  ASSERT_FALSE(s.sendMsg(tipsMessage("tips", tipsOf(bad))));
  next = s.readMsg();
  ASSERT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(encodeWire(next.value), encodeWire(tipsMessage("getblocks", tipsOf(n.node->currentBlocks()))));
  EXPECT_EQ(countLogged(" chain rejected: "), 1u) << allLog();
}

// A peer whose line passes the limit cannot be read: its session ends, and the dialler
// waits twice as long after each such session, up to its maximum.
TEST_F(P2PTest, TheDiallerWaitsLongerAfterEachSessionThatCouldNotSync) {
  NetConfig config = test::testNetConfig();
  config.redialPause = 200ms;
  config.maxRedialPause = 800ms;
  NetNode& n = node("n", test::freeEndpoint(), config);
  auto listener = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(listener.err);
  n.dial(listener.value->addr());
  const PGPIdentity& id = identity("far");
  const std::string tooLong = R"({"kind":"chain","x":")" + std::string(kMaxWireLine, 'x') + "\"}";
  std::vector<std::chrono::steady_clock::time_point> dials;
  for (int round = 0; round < 5; ++round) {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.acceptFrom(*listener.value)) << "round " << round;
    dials.push_back(std::chrono::steady_clock::now());
    ASSERT_FALSE(s.authenticate()) << "round " << round;
    (void)s.sendLine(tooLong);  // the node closes once it has read past the limit
    EXPECT_TRUE(s.closedByNode());
  }
  // Pauses of at least 400, 800, 800 and 800 ms between the sessions.
  for (size_t i = 1; i < dials.size(); ++i) {
    const auto least = std::min(config.redialPause * (1 << i), config.maxRedialPause);
    EXPECT_GE(dials[i] - dials[i - 1], least) << "session " << i;
  }
  EXPECT_TRUE(logged("session ended: read failed: line exceeds the maximum message size")) << allLog();
}

}  // namespace
}  // namespace kestrel
