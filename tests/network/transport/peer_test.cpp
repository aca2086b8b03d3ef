// The peer's send queue: lines written whole and in order by the peer's own writer,
// senders that never wait on the network, a stalled or overrun peer failing once for good,
// and chains that replace an older chain still waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace kestrel
