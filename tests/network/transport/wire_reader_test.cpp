// Reading peer lines: the line reader's ends, maximum and buffer, the budget that readers
// share for long lines, the failures of readWire, and socket connections that close or
// pass their read deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>

#include "network/transport/socket_conn.h"
#include "network/transport/wire.h"
#include "support/base/bounded_wait.h"
#include "wire_max_line.h"

namespace kestrel {
namespace {

// A Conn that serves a fixed byte string in chunks of at most `chunk` bytes, then either
// a clean end of stream or `tailError`; it can also stream an endless run of one byte.
class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(std::string data, size_t chunk = 4096) : data_(std::move(data)), chunk_(chunk) {}

  Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min(n, chunk_);
    if (endless_) {
      std::fill(buf, buf + take, 'a');
      served_ += take;
      return take;
    }
    if (pos_ == data_.size()) {
      if (tailError) return tailError;
      return size_t{0};
    }
    take = std::min(take, data_.size() - pos_);
    std::copy(data_.data() + pos_, data_.data() + pos_ + take, buf);
    pos_ += take;
    served_ += take;
    return take;
  }
  Error writeAll(std::string_view) override { return Error("read-only"); }
  void setReadDeadline(Deadline d) override { readDeadlines.push_back(d); }
  void setWriteDeadline(Deadline) override {}
  void close() override {}
  std::string remoteAddr() const override { return "scripted"; }

  std::vector<Deadline> readDeadlines;  // as set, in order

  static ScriptedConn endless(size_t chunk) {
    ScriptedConn c("", chunk);
    c.endless_ = true;
    return c;
  }

  Error tailError;
  size_t served() const { return served_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t served_ = 0;
  bool endless_ = false;
};

// ---------------------------------------------------------------- line reader

TEST(LineReader, LineEndsAndEndOfStream) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"last without feed", {"last without feed"}},
      {"x\r\ny\r", {"x", "y"}},
      {"\n\r\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},  // only a CR directly before the LF is dropped
      {"", {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      ScriptedConn conn(c.stream, chunk);
      LineReader reader(conn, 4, 64);
      for (const std::string& want : c.lines) {
        Result<std::string> got = reader.next();
        ASSERT_FALSE(got.err) << got.err.message();
        EXPECT_EQ(got.value, want);
      }
      EXPECT_EQ(reader.lastLineUnterminated(), !c.stream.empty() && c.stream.back() != '\n') << c.stream;
      Result<std::string> end = reader.next();
      EXPECT_EQ(end.err.message(), kEndOfStream);
      EXPECT_EQ(reader.next().err.message(), kEndOfStream);
    }
  }
}

TEST(LineReader, MaximumCountsTheLineFeedAndGrowsPastNonPowersOfTwo) {
  // initial 5 grows 5 -> 10 -> 16.
  {
    ScriptedConn conn(std::string(15, 'x') + "\nnext\n", 2);
    LineReader reader(conn, 5, 16);
    EXPECT_EQ(reader.next().value, std::string(15, 'x'));
    EXPECT_EQ(reader.next().value, "next");
  }
  {
    ScriptedConn conn(std::string(16, 'x') + "\nnext\n", 2);
    LineReader reader(conn, 5, 16);
    Result<std::string> r = reader.next();
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message(), kEndOfStream);
    EXPECT_EQ(reader.next().err.message(), r.err.message());  // stays failed
  }
}

TEST(LineReader, FullSizeLineAndOneByteMore) {
  const std::string next = R"({"kind":"ping"})";
  {
    std::string stream(kMaxLine - 1, 'a');
    stream += "\n" + next + "\n";
    ScriptedConn conn(stream, 1 << 20);
    LineReader reader(conn);
    Result<std::string> r = reader.next();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.size(), kMaxLine - 1);
    EXPECT_EQ(reader.next().value, next);
  }
  {
    std::string stream(kMaxLine, 'a');
    stream += "\n" + next + "\n";
    ScriptedConn conn(stream, 1 << 20);
    LineReader reader(conn);
    Result<WireMessage> r = readWire(reader);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message(), kEndOfStream);
    EXPECT_EQ(r.value.Kind, "");
  }
  {
    // A CR LF line is measured with both bytes.
    std::string stream(kMaxLine - 2, 'a');
    stream += "\r\n";
    ScriptedConn conn(stream, 1 << 20);
    LineReader reader(conn);
    EXPECT_EQ(reader.next().value.size(), kMaxLine - 2);
  }
}

TEST(LineReader, ABufferGrownForALongLineIsGivenBackOnceEmpty) {
  const std::string longLine(3 << 20, 'x');
  ScriptedConn conn(longLine + "\n{}\n" + longLine + "\nlast\n", 1 << 16);
  LineReader reader(conn);
  Result<std::string> r = reader.next();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.size(), longLine.size());
  EXPECT_GT(reader.bufferSize(), longLine.size()) << "still holds what followed the line";
  EXPECT_EQ(reader.next().value, "{}");
  EXPECT_EQ(reader.next().value, longLine);
  EXPECT_EQ(reader.next().value, "last");
  EXPECT_FALSE(reader.lastLineUnterminated());
  EXPECT_EQ(reader.bufferSize(), 65536u);
  EXPECT_TRUE(reader.next().err.is(ErrorCode::kEndOfStream));
}

TEST(LineReader, EndlessLineIsBoundedInMemory) {
  ScriptedConn conn = ScriptedConn::endless(1 << 16);
  LineReader reader(conn);
  Result<std::string> r = reader.next();
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message(), kEndOfStream);
  EXPECT_LE(conn.served(), kMaxLine);
  EXPECT_EQ(reader.next().err.message(), r.err.message());
}

// Readers that share a budget: a long line reserves the maximum line size until the
// reader is asked for the next line, must arrive within its time, and a reader that finds
// no room waits, then fails with its own error for good.
TEST(LineReader, LongLinesShareOneBudget) {
  using namespace std::chrono_literals;
  MessageBudget budget(150, 100ms);  // room for one reservation of 100 bytes
  const std::string longLine(50, 'x');
  // One byte per read: nothing of the next line is buffered when a line ends.
  ScriptedConn a(longLine + "\nshort\n", 1), b(longLine + "\n", 1), c(longLine + "\n", 1);
  auto reader = [&](ScriptedConn& conn) {
    auto r = std::make_unique<LineReader>(conn, 8, 100);
    r->setBudget(&budget, 60s);
    return r;
  };
  auto ra = reader(a), rb = reader(b), rc = reader(c);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ra->next().value, longLine);
  ASSERT_EQ(a.readDeadlines.size(), 2u);  // set for the long line, cleared once it arrived
  ASSERT_TRUE(a.readDeadlines[0].has_value());
  EXPECT_GE(*a.readDeadlines[0], before + 60s);
  EXPECT_FALSE(a.readDeadlines[1].has_value());
  EXPECT_EQ(budget.held(), 100u) << "held while the caller still has the line";

  Result<std::string> refused = rb->next();
  ASSERT_TRUE(refused.err.is(ErrorCode::kBusy)) << refused.err.message();
  EXPECT_EQ(
      refused.err.message(),
      "no room for a long message within the node's budget for peers' messages (0 MiB held of 0 MiB, waited 0 s)");
  EXPECT_TRUE(rb->next().err.is(ErrorCode::kBusy));
  EXPECT_TRUE(b.readDeadlines.empty());

  EXPECT_EQ(ra->next().value, "short");  // asking again gives the room back
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(rc->next().value, longLine);
  EXPECT_EQ(budget.held(), 100u);
  rc.reset();  // a reader that ends gives back what it holds
  EXPECT_EQ(budget.held(), 0u);

  // A reader waiting for room gets it as soon as the holder gives it back.
  MessageBudget patient(150, 60s);
  ASSERT_FALSE(patient.reserve(100));
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    patient.release(100);
  });
  EXPECT_FALSE(patient.reserve(100));
  giver.join();
  // Closed: waiting reservations and later ones fail at once.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    patient.close();
  });
  EXPECT_TRUE(patient.reserve(100).is(ErrorCode::kClosed));
  closer.join();
  EXPECT_TRUE(patient.reserve(1).is(ErrorCode::kClosed));
}

TEST(ReadWire, ThreeKindsOfFailure) {
  ScriptedConn conn(R"({"kind":"getchain"})"
                    "\n"
                    "\n"
                    "[1]\r\n"
                    R"({"kind":"tx"})");
  conn.tailError = Error("connection reset by peer");
  LineReader reader(conn);
  Result<WireMessage> ok = readWire(reader);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.Kind, "getchain");

  Result<WireMessage> empty = readWire(reader);  // empty line: decoding error
  EXPECT_TRUE(empty.err);
  EXPECT_TRUE(readWire(reader).err);  // array: decoding error

  // A read error is no end of stream: the unfinished last line is not delivered.
  Result<WireMessage> failed = readWire(reader);
  EXPECT_EQ(failed.err.message(), "connection reset by peer");
  EXPECT_EQ(failed.value.Kind, "");
  EXPECT_EQ(readWire(reader).err.message(), "connection reset by peer");

  ScriptedConn clean(R"({"kind":"ping"})");
  LineReader cleanReader(clean);
  EXPECT_FALSE(readWire(cleanReader).err);
  Result<WireMessage> eof = readWire(cleanReader);
  EXPECT_TRUE(eof.err.is(kEndOfStream));
}

// ---------------------------------------------------------------- socket connections

TEST(SocketConn, CloseWakesABlockedReader) {
  auto ends = SocketConn::pair();
  ASSERT_FALSE(ends.err);
  auto [a, b] = ends.value;
  Error readErr;
  std::atomic<pid_t> reader{0};
  std::thread t([&, a = a] {
    char c;
    reader = test::currentTid();
    readErr = a->read(&c, 1).err;
  });
  EXPECT_TRUE(test::waitUntilBlocked(reader));
  a->close();
  t.join();
  EXPECT_TRUE(readErr);
  EXPECT_TRUE(a->writeAll("x"));
}

TEST(SocketConn, ReadDeadlinePasses) {
  auto ends = SocketConn::pair();
  ASSERT_FALSE(ends.err);
  auto [a, b] = ends.value;
  a->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  char c;
  Result<size_t> r = a->read(&c, 1);
  EXPECT_EQ(r.err.message(), kTimeoutError);
  a->setReadDeadline(std::nullopt);
  ASSERT_FALSE(b->writeAll("z"));
  r = a->read(&c, 1);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(c, 'z');
}

}  // namespace
}  // namespace kestrel
