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

TEST(LineReader, ABufferGrownForALongLineIsGivenBackOnceWhatIsLeftFitsTheFirstSize) {
  const std::string longLine(3 << 20, 'x');
  const std::string stream = longLine + "\n{}\n" + longLine + "\nlast\n";
  // Read 64 KiB at a time, what follows the first line fits the first buffer; read 1 MiB
  // at a time, it does not, and the grown buffer is kept for it.
  for (size_t chunk : {size_t{1} << 16, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    ScriptedConn conn(stream, chunk);
    LineReader reader(conn);
    Result<std::string> r = reader.next();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.size(), longLine.size());
    if (chunk <= 65536) {
      EXPECT_EQ(reader.bufferSize(), 65536u) << "what followed the line moved into a first-size buffer";
    } else {
      EXPECT_GT(reader.bufferSize(), 65536u) << "still holds what followed the line";
    }
    EXPECT_EQ(reader.next().value, "{}");
    EXPECT_EQ(reader.next().value, longLine);
    EXPECT_EQ(reader.next().value, "last");
    EXPECT_FALSE(reader.lastLineUnterminated());
    EXPECT_EQ(reader.bufferSize(), 65536u);
    EXPECT_TRUE(reader.next().err.is(ErrorCode::kEndOfStream));
  }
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

// Readers that share a budget: a long line takes room as its buffer grows and keeps it
// until the reader is asked for the next line; it keeps a pace, with the read deadline
// set for each look and cleared once the line is read; a reader that finds no room waits,
// then fails with the budget's error for good and holds nothing.
TEST(LineReader, LongLinesShareOneBudget) {
  using namespace std::chrono_literals;
  // Inbound peers share all 100 bytes: one buffer grown to 64 bytes, and a little more.
  MessageBudget budget(MessageBudget::Options{100, 0, 100ms});
  const LongLineRules rules{60s, 5s};
  const std::string longLine(50, 'x');
  // One byte per read: nothing of the next line is buffered when a line ends.
  ScriptedConn a(longLine + "\nshort\n", 1), b(longLine + "\n", 1), c(longLine + "\n", 1);
  auto reader = [&](ScriptedConn& conn) {
    auto r = std::make_unique<LineReader>(conn, 8, 100);
    r->setBudget(&budget, MessageBudget::Claim::kShared, rules);
    return r;
  };
  auto ra = reader(a), rb = reader(b), rc = reader(c);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ra->next().value, longLine);
  const auto after = std::chrono::steady_clock::now();
  // 8 -> 16 -> 32 -> 64 bytes: the line holds its buffer's size.
  EXPECT_EQ(budget.held(), 64u) << "held while the caller still has the line";
  ASSERT_GE(a.readDeadlines.size(), 2u);
  for (size_t i = 0; i + 1 < a.readDeadlines.size(); ++i) {
    ASSERT_TRUE(a.readDeadlines[i].has_value()) << i;
    EXPECT_GE(*a.readDeadlines[i], before + rules.checkEvery);
    EXPECT_LE(*a.readDeadlines[i], after + rules.checkEvery);
  }
  EXPECT_FALSE(a.readDeadlines.back().has_value()) << "cleared once the line was read";

  // b grows to 32 bytes (96 held), then finds no room for 64.
  Result<std::string> refused = rb->next();
  ASSERT_TRUE(refused.err.is(ErrorCode::kBusy)) << refused.err.message();
  EXPECT_EQ(refused.err.message(),
            "no room for a long message within the node's budget for peers' messages (96 bytes held of the 100 "
            "bytes inbound peers share, waited 0.1 s)");
  EXPECT_TRUE(rb->next().err.is(ErrorCode::kBusy));
  EXPECT_EQ(budget.held(), 64u) << "a failed reader holds nothing";
  EXPECT_FALSE(b.readDeadlines.back().has_value());

  EXPECT_EQ(ra->next().value, "short");  // asking again gives the room back
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(rc->next().value, longLine);
  EXPECT_EQ(budget.held(), 64u);
  rc.reset();  // a reader that ends gives back what it holds
  EXPECT_EQ(budget.held(), 0u);
}

// A long line's pace, read from a socket that a writer thread feeds: a line that stops
// or crawls ends at the first look, one that is not whole in its time ends then, and one
// that keeps coming is read.
TEST(LineReader, ALongLineKeepsItsPace) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    LongLineRules rules;
    size_t burst;  // bytes at once, then `step` bytes every `every` until the line is sent
    size_t step;
    std::chrono::milliseconds every;
    std::string error;  // the start of the reader's error; empty: the line is read
  };
  const size_t lineSize = 300 << 10;
  const Case cases[] = {
      {"keeps coming", {10s, 1s}, 100 << 10, 8 << 10, 10ms, ""},
      {"stops", {10s, 1s}, 100 << 10, 0, 10ms, "long line stalled: no byte in 1 s (100 KiB of it read)"},
      {"crawls", {10s, 1s}, 100 << 10, 10, 100ms, "long line too slow: "},
      {"not whole in its time", {1s, 10s}, 0, 1 << 10, 10ms, "long line not whole within 1 s ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget(MessageBudget::Options{});
    auto ends = SocketConn::pair();
    ASSERT_FALSE(ends.err);
    auto [readEnd, writeEnd] = ends.value;
    LineReader reader(*readEnd);
    reader.setBudget(&budget, MessageBudget::Claim::kShared, c.rules);
    const std::string line(lineSize, 'x');
    std::thread writer([&, w = writeEnd] {
      size_t sent = std::min(c.burst, line.size());
      Error err = w->writeAll(std::string_view(line).substr(0, sent));
      while (!err && c.step > 0 && sent < line.size()) {
        std::this_thread::sleep_for(c.every);
        const size_t n = std::min(c.step, line.size() - sent);
        err = w->writeAll(std::string_view(line).substr(sent, n));
        sent += n;
      }
      if (!err && sent == line.size()) (void)w->writeAll("\n");
    });
    Result<std::string> got = reader.next();
    readEnd->close();
    writeEnd->close();
    writer.join();
    if (c.error.empty()) {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value.size(), lineSize);
    } else {
      ASSERT_TRUE(got.err.is(ErrorCode::kTimeout)) << got.err.message();
      EXPECT_EQ(got.err.message().substr(0, c.error.size()), c.error);
      EXPECT_EQ(budget.held(), 0u);
    }
  }
}

// A reader whose line is still arriving gives its room up when a dialled peer's line needs
// it: its connection is closed and it fails with the give-way error, and the other line
// is read.
TEST(LineReader, AnInboundLineGivesWayToAReservedOne) {
  using namespace std::chrono_literals;
  MessageBudget budget(MessageBudget::Options{128 << 10, 0, 30s});
  const LongLineRules rules{60s, 5s};
  auto in = SocketConn::pair(), out = SocketConn::pair();
  ASSERT_FALSE(in.err);
  ASSERT_FALSE(out.err);
  LineReader inbound(*in.value.first), dialled(*out.value.first);
  inbound.setBudget(&budget, MessageBudget::Claim::kShared, rules);
  dialled.setBudget(&budget, MessageBudget::Claim::kReserved, rules);

  const std::string line(100 << 10, 'x');
  ASSERT_FALSE(in.value.second->writeAll(std::string_view(line).substr(0, 90 << 10)));
  Result<std::string> inboundGot;
  std::thread inboundReader([&] { inboundGot = inbound.next(); });
  ASSERT_TRUE(test::waitUntil([&] { return budget.held() == 128u << 10; }));

  std::thread dialledWriter([&] { (void)out.value.second->writeAll(line + "\n"); });
  Result<std::string> dialledGot = dialled.next();
  inboundReader.join();
  dialledWriter.join();
  ASSERT_FALSE(dialledGot.err) << dialledGot.err.message();
  EXPECT_EQ(dialledGot.value, line);
  EXPECT_EQ(inboundGot.err.message(), MessageBudget::Share::gaveWayError().message());
  EXPECT_TRUE(in.value.first->writeAll("x")) << "the inbound connection was closed";
  EXPECT_EQ(budget.held(), 128u << 10) << "only the dialled line's room";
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
