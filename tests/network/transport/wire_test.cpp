#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>

#include "consensus/codec.h"
#include "support/consensus/fixture_chain.h"
#include "network/transport/socket_conn.h"
#include "network/transport/wire.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

constexpr size_t kMaxLine = 12582912;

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

Block sampleBlock(int64_t height) {
  Block b;
  b.Height = height;
  b.Previous = std::string(64, 'a');
  b.Engine = height % 2 == 1 ? "bitcoin" : "digibyte";
  b.Timestamp = 1700000123;
  b.Bits = height % 2 == 1 ? 10 : 7;
  b.Nonce = 42;
  Transaction cb;
  cb.Kind = "coinbase";
  cb.Inputs = std::vector<Input>{};
  cb.Outputs = std::vector<Output>{{250000000, std::string(40, 'b')}};
  cb.CoinbaseHeight = height;
  cb.CoinbaseEngine = b.Engine;
  b.Transactions = std::vector<Transaction>{cb};
  return b;
}

// ---------------------------------------------------------------- encoding

TEST(WireEncode, EmptyFieldsAreOmittedButKindStays) {
  WireMessage chain;
  chain.Kind = "chain";
  EXPECT_EQ(encodeWire(chain), R"({"kind":"chain"})");
  EXPECT_EQ(encodeWire(WireMessage{}), R"({"kind":""})");
}

TEST(WireEncode, HelloAlwaysCarriesItsFourKeys) {
  WireMessage m;
  m.Kind = "hello";
  m.Hello = HelloMessage{};
  m.Hello->Fingerprint = "ABC";
  EXPECT_EQ(encodeWire(m),
            R"({"kind":"hello","hello":{"network":"","fingerprint":"ABC","pgp_public_key":"","nonce":""}})");
  EXPECT_EQ(encodeHello(HelloMessage{"n", "f", "k<", "x"}),
            R"({"network":"n","fingerprint":"f","pgp_public_key":"k\u003c","nonce":"x"})");
}

TEST(WireEncode, FieldsInEnvelopeOrderAndRoundTrip) {
  WireMessage m;
  m.Kind = "odd";
  m.Tx = sampleBlock(1).Transactions->at(0);
  m.Blocks = {std::make_shared<Block>(sampleBlock(1)), std::make_shared<Block>(sampleBlock(2))};
  m.Blk = sampleBlock(2);
  m.Signature = "sig\n";
  m.Hello = HelloMessage{"a", "b", "c", "d"};
  const std::string line = encodeWire(m);
  size_t last = 0;
  for (const char* key : {"\"kind\":", "\"hello\":", "\"signature\":", "\"block\":", "\"blocks\":", "\"tx\":"}) {
    size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"blocks\":[" + encode(sampleBlock(1)) + "," + encode(sampleBlock(2)) + "]"), std::string::npos);

  WireMessage back;
  ASSERT_FALSE(decodeWire(line, back));
  EXPECT_EQ(encodeWire(back), line);
  ASSERT_EQ(back.Blocks.size(), 2u);
  EXPECT_EQ(*back.Blocks[1], sampleBlock(2));
  EXPECT_EQ(back.Signature, "sig\n");
}

TEST(WireEncode, ForwardedTransactionKeepsAbsentAndEmptyLists) {
  // A transfer whose inputs were null and one whose inputs were [] differ on the wire and
  // must stay different after a decode and re-encode.
  for (const char* inputs : {"null", "[]"}) {
    std::string line = std::string(R"({"kind":"tx","tx":{"kind":"transfer","inputs":)") + inputs +
                       R"(,"outputs":[],"coinbase_height":0,"coinbase_engine":""}})";
    WireMessage m;
    ASSERT_FALSE(decodeWire(line, m)) << line;
    ASSERT_TRUE(m.Tx.has_value());
    EXPECT_EQ(encodeWire(m), line);
  }
  WireMessage m;
  ASSERT_FALSE(decodeWire(R"({"kind":"tx","tx":{"kind":"transfer"}})", m));
  EXPECT_FALSE(m.Tx->Inputs.has_value());
  EXPECT_EQ(
      encodeWire(m),
      R"({"kind":"tx","tx":{"kind":"transfer","inputs":null,"outputs":null,"coinbase_height":0,"coinbase_engine":""}})");
}

// ---------------------------------------------------------------- decoding

TEST(WireDecode, AcceptedLines) {
  struct Case {
    const char* line;
    const char* kind;
  };
  const Case cases[] = {
      {R"({"kind":"ping"})", "ping"},
      {R"({"KIND":"ping"})", "ping"},  // key matched regardless of case
      {R"({"Kind":"getchain"})", "getchain"},
      {R"({"kind":"PING"})", "PING"},                      // the value keeps its case: not "ping"
      {R"(  {"kind":"ping"}  )", "ping"},                  // white space around the object
      {R"({"kind":"a","kind":"b"})", "b"},                 // the last duplicate wins
      {R"({"memo":[1,2,{"x":null}],"kind":"tx"})", "tx"},  // unknown keys ignored
      {"null", ""},                                        // an empty message
      {"{}", ""},
      {R"({"kind":null})", ""},
  };
  for (const Case& c : cases) {
    WireMessage m;
    m.Kind = "stale";
    Error err = decodeWire(c.line, m);
    EXPECT_FALSE(err) << c.line << ": " << err.message();
    EXPECT_EQ(m.Kind, c.kind) << c.line;
  }
}

TEST(WireDecode, RejectedLines) {
  const char* cases[] = {
      "",                             // empty line
      "   ",                          // white space only
      R"({"kind":"a"}{"kind":"b"})",  // two objects
      R"({"kind":"a"} x)",            // trailing characters
      R"([{"kind":"a"}])",            // array
      R"("ping")",                    // string
      "5",                            // number
      "true",
      "{kind:ping}",                       // not JSON
      R"({"kind":5})",                     // wrong type for kind
      R"({"kind":"chain","blocks":{}})",   // blocks not a list
      R"({"kind":"chain","blocks":[5]})",  // a block that is not an object
      R"({"kind":"block","block":"x"})",
      R"({"kind":"tx","tx":[]})",
      R"({"kind":"hello","hello":{"nonce":1}})",
      R"({"kind":"proof","signature":false})",
      R"({"kind":"block","block":{"height":1.0}})",
  };
  for (const char* line : cases) {
    WireMessage m;
    EXPECT_TRUE(decodeWire(line, m)) << "accepted: " << line;
  }
}

TEST(WireDecode, OptionalRecordsAndBlockLists) {
  WireMessage m;
  ASSERT_FALSE(decodeWire(R"({"kind":"block","block":null})", m));
  EXPECT_FALSE(m.Blk.has_value());

  ASSERT_FALSE(decodeWire(R"({"kind":"chain","blocks":null})", m));
  EXPECT_TRUE(m.Blocks.empty());

  // "BLOCKS" folds to "blocks", not to "block".
  const std::string one = encode(sampleBlock(1));
  ASSERT_FALSE(decodeWire(R"({"kind":"chain","BLOCKS":[)" + one + "]}", m));
  ASSERT_EQ(m.Blocks.size(), 1u);
  EXPECT_FALSE(m.Blk.has_value());
  EXPECT_EQ(*m.Blocks[0], sampleBlock(1));

  ASSERT_FALSE(decodeWire(R"({"kind":"block","Block":)" + one + "}", m));
  ASSERT_TRUE(m.Blk.has_value());
  EXPECT_EQ(*m.Blk, sampleBlock(1));
  EXPECT_TRUE(m.Blocks.empty());

  // A null element of "blocks" reads as an empty block, never as a missing one.
  ASSERT_FALSE(decodeWire(R"({"kind":"chain","blocks":[null]})", m));
  ASSERT_EQ(m.Blocks.size(), 1u);
  ASSERT_NE(m.Blocks[0], nullptr);
  EXPECT_EQ(*m.Blocks[0], Block{});

  // A repeated key is decoded over what the first one filled in.
  const std::string two = encode(sampleBlock(2));
  ASSERT_FALSE(decodeWire(R"({"kind":"chain","blocks":[)" + one + "," + two + R"(],"blocks":[{"nonce":5}]})", m));
  ASSERT_EQ(m.Blocks.size(), 1u);
  Block renonced = sampleBlock(1);
  renonced.Nonce = 5;
  EXPECT_EQ(*m.Blocks[0], renonced);
  ASSERT_FALSE(decodeWire(R"({"kind":"block","block":)" + one + R"(,"block":{"nonce":5}})", m));
  EXPECT_EQ(*m.Blk, renonced);
  ASSERT_FALSE(decodeWire(R"({"kind":"block","block":)" + one + R"(,"block":null})", m));
  EXPECT_FALSE(m.Blk.has_value());

  ASSERT_FALSE(decodeWire(R"({"kind":"hello","hello":{"NETWORK":"n","pgp_public_key":"k","extra":1}})", m));
  ASSERT_TRUE(m.Hello.has_value());
  EXPECT_EQ(m.Hello->Network, "n");
  EXPECT_EQ(m.Hello->PublicKey, "k");
  EXPECT_EQ(m.Hello->Nonce, "");
}

TEST(WireDecode, PeerLimitsBoundTheTreeAndTheBlockList) {
  const WireLimits limits = peerWireLimits(30000);
  auto chainOf = [](size_t n, const std::string& item) {
    std::string line = R"({"kind":"chain","blocks":[)";
    for (size_t i = 0; i < n; ++i) line += (i ? "," : "") + item;
    return line + "]}";
  };
  WireMessage m;
  // Every block of the long fixture chain in one message: the densest honest line.
  {
    Result<std::string> text = test::readText(test::fixtureDir() + "/chain.TESTNET.json");
    ASSERT_FALSE(text.err) << text.err.message();
    Result<json::Value> file = json::parse(text.value);
    ASSERT_FALSE(file.err) << file.err.message();
    std::string line = R"({"kind":"chain","blocks":[)";
    size_t count = 0;
    for (const auto& [key, member] : file.value.members) {
      if (key != "blocks") continue;
      for (const json::Value& item : member.items) {
        Block b;
        ASSERT_FALSE(decodeValue(item, b));
        line += (count++ ? "," : "") + encode(b);
      }
    }
    line += "]}";
    ASSERT_EQ(count, 30000u);
    ASSERT_LT(line.size(), kMaxLine);
    Error err = decodeWire(line, m, limits);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(m.Blocks.size(), 30000u);
    EXPECT_EQ(m.Blocks.back()->Height, 30000);
  }
  // A list of empty blocks costs about 30 times its text as a tree. Its blocks are read one
  // by one, so the block limit stops it; without one, its records outgrow the bound: refused.
  const std::string empties = chainOf(400000, "{}");
  EXPECT_FALSE(decodeWire(empties, m));  // no limits: decoded
  EXPECT_EQ(m.Blocks.size(), 400000u);
  ASSERT_FALSE(decodeWire(empties, m, limits));
  EXPECT_EQ(m.Blocks.size(), 30001u);
  Error err = decodeWire(empties, m, peerWireLimits(SIZE_MAX));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("too large"), std::string::npos) << err.message();
  // So does one block with a great many empty transactions.
  std::string emptyTxs;
  for (int i = 0; i < 400000; ++i) emptyTxs += i ? ",{}" : "{}";
  EXPECT_TRUE(decodeWire(R"({"kind":"block","block":{"transactions":[)" + emptyTxs + "]}}", m, limits));
  // One block over the limit is not decoded at all: the list only shows its length.
  const std::string small = R"({"height":1,"nonce":7,"previous":")" + std::string(64, 'c') + R"("})";
  const std::string over = chainOf(30001, small);
  ASSERT_FALSE(decodeWire(over, m, limits));
  ASSERT_EQ(m.Blocks.size(), 30001u);
  EXPECT_TRUE(std::all_of(m.Blocks.begin(), m.Blocks.end(), [](const BlockPtr& b) { return b == nullptr; }));
  ASSERT_FALSE(decodeWire(chainOf(30000, "{}"), m, limits));  // the smallest blocks, all of them
  ASSERT_FALSE(decodeWire(chainOf(30000, small), m, limits));
  ASSERT_EQ(m.Blocks.size(), 30000u);
  EXPECT_EQ(m.Blocks[29999]->Nonce, 7u);
}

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
