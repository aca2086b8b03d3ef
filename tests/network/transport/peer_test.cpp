// The peer's send queue: lines written whole and in order by the peer's own writer,
// senders that never wait on the network, a stalled or overrun peer failing once for good,
// and chains that replace an older chain still waiting. Chain transfers written one line at
// a time ("part" lines, or "block" lines for a peer of the plain protocol), replacing one
// still waiting; no line over the limit ever written; what was written and read counted by
// kind.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consensus/codec.h"
#include "consensus/pow.h"
#include "network/transport/peer.h"
#include "network/transport/socket_conn.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"
#include "support/base/bounded_wait.h"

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

WireMessage proofOf(size_t bytes, char fill) {
  WireMessage m;
  m.Kind = "proof";
  m.Signature.assign(bytes, fill);
  return m;
}

SharedLine lineOf(const std::string& text) { return std::make_shared<const std::string>(text + "\n"); }

// Every byte the far end receives until the near end closes (or 10 s pass).
std::string readAll(SocketConn& far) {
  std::string got;
  std::vector<char> buf(1 << 16);
  far.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    Result<size_t> r = far.read(buf.data(), buf.size());
    if (r.err || r.value == 0) return got;
    got.append(buf.data(), r.value);
  }
}

TEST(PeerQueue, LinesArriveWholeAndInOrder) {
  Ends e = socketPair();
  auto peer = std::make_shared<Peer>(e.near, "a", "F");
  WireMessage getchain;
  getchain.Kind = "getchain";
  ASSERT_FALSE(peer->send(getchain));
  ASSERT_FALSE(peer->sendLine(lineOf(R"({"kind":"ping"})")));
  ASSERT_TRUE(peer->drain(10s));
  e.near->closeWrite();
  EXPECT_EQ(readAll(*e.far), "{\"kind\":\"getchain\"}\n{\"kind\":\"ping\"}\n");
}

TEST(PeerQueue, ConcurrentSendersNeverInterleave) {
  Ends e = socketPair();
  auto peer = std::make_shared<Peer>(e.near, "a", "F");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> lines;
  std::thread reader([&, far = e.far] {
    LineReader lr(*far);
    for (int i = 0; i < kThreads * kEach; ++i) {
      Result<std::string> r = lr.next();
      if (r.err) return;
      lines.push_back(std::move(r.value));
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (peer->send(proofOf(50000 + t * 1000 + i, static_cast<char>('a' + t)))) ++failures;
    });
  }
  for (auto& s : senders) s.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& line : lines) {
    WireMessage m;
    ASSERT_FALSE(decodeWire(line, m));
    ASSERT_FALSE(m.Signature.empty());
    EXPECT_EQ(std::count(m.Signature.begin(), m.Signature.end(), m.Signature[0]),
              static_cast<long>(m.Signature.size()));
  }
}

// The deadlock that a blocking send makes: both ends send a line far larger than the
// socket buffers before reading. With the queue each end reads while its writer writes.
TEST(PeerQueue, BothEndsSendAHugeLineAndBothReadTheOther) {
  Ends e = socketPair();
  auto left = std::make_shared<Peer>(e.near, "left", "L");
  auto right = std::make_shared<Peer>(e.far, "right", "R");
  // Lines just within the line limit (no longer one is ever written).
  const WireMessage fromLeft = proofOf((12 << 20) - 64, 'l'), fromRight = proofOf((12 << 20) - 64, 'r');
  ASSERT_FALSE(left->send(fromLeft));
  ASSERT_FALSE(right->send(fromRight));
  std::string gotByLeft, gotByRight;
  std::thread readRight([&] {
    LineReader lr(*e.far, 65536, 16 << 20);
    Result<std::string> r = lr.next();
    if (r.ok()) gotByRight = std::move(r.value);
  });
  LineReader lr(*e.near, 65536, 16 << 20);
  Result<std::string> r = lr.next();
  readRight.join();
  ASSERT_FALSE(r.err) << r.err.message();
  gotByLeft = std::move(r.value);
  EXPECT_EQ(gotByLeft, encodeWire(fromRight));
  EXPECT_EQ(gotByRight, encodeWire(fromLeft));
}

TEST(PeerQueue, AStalledPeerFailsOnceForGoodAndItsConnectionIsClosed) {
  test::LogCapture log;
  Ends e = socketPair();
  Peer::Options options;
  options.stallTimeout = 200ms;
  auto peer = std::make_shared<Peer>(e.near, "a", "F", options);
  const WireMessage big = proofOf(8 << 20, 's');  // far more than the socket buffers hold
  ASSERT_FALSE(peer->send(big)) << "queueing never waits for the network";

  ASSERT_TRUE(test::waitUntil([&] { return peer->failure().is(ErrorCode::kTimeout); }, 10s));
  // The failure is published under the queue's lock and logged after it is released.
  ASSERT_TRUE(test::waitUntil([&] { return log.count("peer send error a: ") > 0; }, 10s));
  EXPECT_EQ(log.count("peer send error a: i/o timeout"), 1u);
  Error later = peer->send(proofOf(10, 'p'));
  EXPECT_TRUE(later.is(ErrorCode::kTimeout)) << later.message();
  EXPECT_EQ(log.count("peer send error a: "), 1u) << "a failure is logged once";

  // The connection was closed: the far end gets part of the line, never a line feed.
  const std::string received = readAll(*e.far);
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), big.Signature.size());
  EXPECT_EQ(received.find('\n'), std::string::npos);
}

TEST(PeerQueue, UnsentLinesOverTheLimitFailThePeer) {
  test::LogCapture log;
  Ends e = socketPair();
  Peer::Options options;
  options.stallTimeout = 1min;
  options.maxQueuedBytes = 1 << 20;
  auto peer = std::make_shared<Peer>(e.near, "a", "F", options);
  ASSERT_FALSE(peer->send(proofOf(800 << 10, 'x')));  // taken by the writer, which then stalls
  // Its first byte arrived: the writer holds it, and the queue is empty again.
  char byte;
  e.far->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(e.far->read(&byte, 1).value, 1u);
  ASSERT_FALSE(peer->send(proofOf(600 << 10, 'y')));
  Error over = peer->send(proofOf(600 << 10, 'z'));
  ASSERT_TRUE(over);
  EXPECT_EQ(peer->failure().message(), over.message());
  EXPECT_EQ(log.count("peer send error a: send queue over 1048576 bytes"), 1u);
  EXPECT_LT(readAll(*e.far).size(), size_t{800} << 10) << "the connection is closed at once";
}

TEST(PeerQueue, ANewerChainReplacesTheOneStillWaiting) {
  Ends e = socketPair();
  Peer::Options options;
  options.stallTimeout = 1min;
  auto peer = std::make_shared<Peer>(e.near, "a", "F", options);
  const WireMessage first = proofOf(8 << 20, 'f');  // holds the writer until the far end reads
  ASSERT_FALSE(peer->send(first));
  ASSERT_FALSE(peer->sendChain(lineOf(R"({"kind":"chain","blocks":[{"height":1}]})"), "tip1", 1));
  ASSERT_FALSE(peer->sendLine(lineOf(R"({"kind":"ping"})")));
  ASSERT_FALSE(peer->sendChain(lineOf(R"({"kind":"chain","blocks":[{"height":2}]})"), "tip2", 2));
  EXPECT_EQ(peer->chainTip(), "tip2");

  std::vector<std::string> lines;
  std::thread reader([&, far = e.far] {
    LineReader lr(*far);
    for (int i = 0; i < 3; ++i) {
      Result<std::string> r = lr.next();
      if (r.err) return;
      lines.push_back(r.value.size() > 100 ? "big" : r.value);
    }
  });
  reader.join();
  const std::vector<std::string> expected = {"big", R"({"kind":"chain","blocks":[{"height":2}]})",
                                             R"({"kind":"ping"})"};
  EXPECT_EQ(lines, expected);
}

TEST(PeerQueue, ClosingDropsWhatIsUnsentAndRefusesMore) {
  Ends e = socketPair();
  auto peer = std::make_shared<Peer>(e.near, "a", "F");
  peer->close();
  Error err = peer->send(proofOf(10, 'p'));
  EXPECT_TRUE(err.is(ErrorCode::kClosed)) << err.message();
  EXPECT_FALSE(peer->failure()) << "closing is not a failure";
  EXPECT_EQ(readAll(*e.far), "");
}

// ---------------------------------------------------------------- transfers, the line limit, traffic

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
