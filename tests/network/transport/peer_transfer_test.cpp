// The peer's queue with chain transfers and the line limit: a transfer is written one
// line at a time ("part" lines, or "block" lines for a peer of the plain protocol) and
// replaces one still waiting; no line over the limit is ever written; what was written
// and read is counted by kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consensus/codec.h"
#include "consensus/pow.h"
#include "network/transport/peer.h"
#include "network/transport/socket_conn.h"
#include "support/base/bounded_wait.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

struct Ends {
  std::shared_ptr<SocketConn> near, far;
};

Ends socketPair() {
  auto ends = SocketConn::pair();
  EXPECT_FALSE(ends.err);
  return Ends{ends.value.first, ends.value.second};
}

// A valid chain of n blocks (their content does not matter to the queue).
std::shared_ptr<const std::vector<BlockPtr>> chainOf(size_t n) {
  return std::make_shared<const std::vector<BlockPtr>>(test::extend({}, test::kOtherAddress, static_cast<int>(n)));
}

ChainTransfer transferOf(std::shared_ptr<const std::vector<BlockPtr>> blocks, size_t from, bool asBlocks) {
  ChainTransfer t;
  t.height = static_cast<int64_t>(blocks->size());
  t.tip = blockHash(*blocks->back());
  t.from = from;
  t.blocks = std::move(blocks);
  t.asBlocks = asBlocks;
  return t;
}

// Reads lines until `done` says enough or the stream ends (bounded by a read deadline).
std::vector<WireMessage> readMessages(SocketConn& far, const std::function<bool(const WireMessage&)>& done) {
  std::vector<WireMessage> got;
  far.setReadDeadline(std::chrono::steady_clock::now() + 20s);
  LineReader reader(far);
  for (;;) {
    Result<WireMessage> m = readWire(reader);
    if (m.err) return got;
    got.push_back(m.value);
    if (done(got.back())) return got;
  }
}

TEST(PeerTransfer, ATransferIsWrittenOneLineAtATimeAndCounted) {
  const auto blocks = chainOf(300);
  for (bool asBlocks : {false, true}) {
    SCOPED_TRACE(asBlocks ? "block lines" : "part lines");
    Ends e = socketPair();
    auto peer = std::make_shared<Peer>(e.near, "a", "F", Peer::Options{}, true, !asBlocks);
    ASSERT_FALSE(peer->sendTransfer(transferOf(blocks, 120, asBlocks)));
    EXPECT_EQ(peer->chainTip(), blockHash(*blocks->back()));
    EXPECT_EQ(peer->sent().height, 300);
    WireMessage ping;
    ping.Kind = "ping";
    ASSERT_FALSE(peer->send(ping));  // after the whole transfer

    std::vector<WireMessage> got = readMessages(*e.far, [](const WireMessage& m) { return m.Kind == "ping"; });
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().Kind, "ping");
    got.pop_back();
    std::vector<BlockPtr> carried;
    for (const WireMessage& m : got) {
      if (asBlocks) {
        ASSERT_EQ(m.Kind, "block");
        carried.push_back(std::make_shared<Block>(*m.Blk));
      } else {
        ASSERT_EQ(m.Kind, "part");
        EXPECT_EQ(m.Height, 300);
        EXPECT_EQ(m.Tip, blockHash(*blocks->back()));
        carried.insert(carried.end(), m.Blocks.begin(), m.Blocks.end());
        EXPECT_LE(encodeWire(m).size() + 1, kPartLineBytes);
      }
    }
    ASSERT_EQ(carried.size(), 180u);
    for (size_t i = 0; i < carried.size(); ++i) EXPECT_EQ(*carried[i], *(*blocks)[120 + i]) << i;
    if (!asBlocks) EXPECT_GT(got.size(), 1u) << "180 blocks take more than one piece";

    ASSERT_TRUE(peer->drain(10s));
    const PeerTraffic t = peer->traffic();
    const auto& kind = t.sent[messageKindIndex(asBlocks ? "block" : "part")];
    EXPECT_EQ(kind.messages, got.size());
    size_t bytes = 0;
    for (const WireMessage& m : got) bytes += encodeWire(m).size() + 1;
    EXPECT_EQ(kind.bytes, bytes);
    EXPECT_EQ(t.sent[messageKindIndex("ping")].messages, 1u);
    EXPECT_NE(t.lastSent, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(t.lastReceived, std::chrono::steady_clock::time_point{});
  }
}

// A newer transfer takes the place of a chain line or transfer still waiting; one already
// being written goes on to its end. One that the peer needs no block of is noted only.
TEST(PeerTransfer, ANewerTransferReplacesTheOneStillWaiting) {
  Ends e = socketPair();
  Peer::Options options;
  options.stallTimeout = 1min;
  auto peer = std::make_shared<Peer>(e.near, "a", "F", options, true, true);
  const auto blocks = chainOf(40);
  WireMessage big;
  big.Kind = "proof";
  big.Signature.assign(8 << 20, 'x');  // holds the writer until the far end reads
  ASSERT_FALSE(peer->send(big));
  ASSERT_FALSE(peer->sendChain(std::make_shared<const std::string>("{\"kind\":\"chain\"}\n"), "t", 0));
  ASSERT_FALSE(peer->sendTransfer(transferOf(blocks, 0, false)));
  auto longer = std::make_shared<std::vector<BlockPtr>>(*blocks);
  longer->push_back(test::nextBlock(*longer, test::kOtherAddress));
  ASSERT_FALSE(peer->sendTransfer(transferOf(longer, 38, false)));
  EXPECT_EQ(peer->chainTip(), blockHash(*longer->back()));

  std::vector<WireMessage> got = readMessages(*e.far, [](const WireMessage& m) { return m.Kind == "part"; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, "proof");
  EXPECT_EQ(got[1].Height, 41);
  ASSERT_EQ(got[1].Blocks.size(), 3u);
  EXPECT_EQ(got[1].Blocks.front()->Height, 39);

  ASSERT_FALSE(peer->sendTransfer(transferOf(longer, 41, false)));  // nothing to send
  ASSERT_TRUE(peer->drain(10s));
  EXPECT_EQ(peer->traffic().sent[messageKindIndex("part")].messages, 1u);
  EXPECT_EQ(peer->sent().height, 41);
}

// No line over the limit is queued or written; the peer stays healthy, and it is said
// once per kind of line.
TEST(PeerTransfer, NoLineOverTheLimitIsWritten) {
  test::LogCapture log;
  Ends e = socketPair();
  auto peer = std::make_shared<Peer>(e.near, "a", "F", Peer::Options{}, true, true);
  WireMessage over;
  over.Kind = "tx";
  over.Signature.assign(kMaxWireLine, 's');  // with its kind and line feed: over
  for (int i = 0; i < 2; ++i) {
    Error err = peer->send(over);
    ASSERT_TRUE(err.is(ErrorCode::kInvalid)) << err.message();
  }
  EXPECT_EQ(log.count("not sent to peer a: a \"tx\" line of " + std::to_string(encodeWire(over).size() + 1) +
                      " bytes is over the 12582912-byte line limit"),
            1u);
  EXPECT_FALSE(peer->failure());

  // A transfer stops before a block that no line can carry, and says so once.
  auto blocks = std::make_shared<std::vector<BlockPtr>>(*chainOf(3));
  auto huge = std::make_shared<Block>(*(*blocks)[1]);
  huge->Transactions->at(0).CoinbaseEngine.assign(kMaxWireLine, 'x');
  (*blocks)[1] = huge;
  ASSERT_FALSE(peer->sendTransfer(transferOf(blocks, 0, false)));
  WireMessage ping;
  ping.Kind = "ping";
  ASSERT_FALSE(peer->send(ping));
  std::vector<WireMessage> got = readMessages(*e.far, [](const WireMessage& m) { return m.Kind == "ping"; });
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].Kind, "part");
  ASSERT_EQ(got[0].Blocks.size(), 1u);  // block 1 alone: block 2 does not fit any line
  EXPECT_EQ(got[1].Kind, "ping");
  EXPECT_TRUE(test::waitUntil([&] { return log.count("not sent to peer a: a \"part\" line of ") == 1; }));
  EXPECT_FALSE(peer->failure());
}

TEST(PeerTransfer, LinesReadAreCountedByKindWithOtherKindsTogether) {
  auto peer = std::make_shared<Peer>(nullptr, "a", "F");
  peer->countReceived("block", 300);
  peer->countReceived("block", 200);
  peer->countReceived("PING", 10);
  peer->countReceived("whatever", 5);
  const PeerTraffic t = peer->traffic();
  EXPECT_EQ(t.received[messageKindIndex("block")].messages, 2u);
  EXPECT_EQ(t.received[messageKindIndex("block")].bytes, 500u);
  EXPECT_EQ(t.received[kOtherKind].messages, 2u);
  EXPECT_EQ(t.received[kOtherKind].bytes, 15u);
  EXPECT_EQ(t.received[messageKindIndex("ping")].messages, 0u);
  EXPECT_NE(t.lastReceived, std::chrono::steady_clock::time_point{});
}

}  // namespace
}  // namespace kestrel
