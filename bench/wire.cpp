// Wire costs of the largest message a session handles: a "chain" message carrying the
// 30,000 blocks of the fixture, encoded, read line by line and decoded.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "consensus/chain.h"
#include "consensus/state.h"
#include "network/transport/wire.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

// An in-memory stream served in 64 KiB reads.
class MemoryConn : public Conn {
 public:
  explicit MemoryConn(const std::string& data) : data_(data) {}
  // Once pos_ reaches the end of the data, every further call copies nothing and returns 0, which
  // is how a Conn reports the end of its stream.
  Result<size_t> read(char* buf, size_t n) override {
    // The smallest of the caller's room, the bytes left and 64 KiB wins: 100,000 bytes read into a
    // larger buffer arrive as 65,536, then 34,464, then 0.
    size_t take = std::min({n, data_.size() - pos_, size_t{65536}});
    std::copy(data_.data() + pos_, data_.data() + pos_ + take, buf);
    pos_ += take;
    return take;
  }
  Error writeAll(std::string_view) override { return Error("read-only"); }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  void close() override {}
  std::string remoteAddr() const override { return "memory"; }

 private:
  // Held by reference to avoid copying the message in each iteration, so the string must outlive
  // the connection.
  const std::string& data_;
  size_t pos_ = 0;
};

const WireMessage& fixtureChainMessage() {
  // Loaded and decoded on the first call only; callers fetch it before their timed loop, which
  // keeps that cost out of the results.
  static const WireMessage m = [] {
    std::ifstream in(kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string network;
    WireMessage msg;
    msg.Kind = "chain";
    Error err = decodeChainFile(ss.str(), network, msg.Blocks);
    if (err) std::abort();
    return msg;
  }();
  return m;
}

void BM_EncodeChainMessage(benchmark::State& state) {
  const WireMessage& m = fixtureChainMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = encodeWire(m);
    // The message never changes, so the last size times the iteration count gives the total bytes.
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeChainMessage)->Unit(benchmark::kMillisecond);

void BM_ReadWireChainMessage(benchmark::State& state) {
  const std::string stream = encodeWire(fixtureChainMessage()) + "\n";
  for (auto _ : state) {
    // A connection cannot rewind, so each iteration needs a new one, and a new reader with an
    // empty buffer.
    MemoryConn conn(stream);
    LineReader reader(conn);
    Result<WireMessage> m = readWire(reader);
    // The block count is checked too, so a short decode cannot pass as a fast one.
    if (m.err || m.value.Blocks.size() != 30000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadWireChainMessage)->Unit(benchmark::kMillisecond);

// The line reader alone over the same bytes, for the share of the split in the read.
void BM_LineReaderChainMessage(benchmark::State& state) {
  const std::string stream = encodeWire(fixtureChainMessage()) + "\n";
  for (auto _ : state) {
    MemoryConn conn(stream);
    LineReader reader(conn);
    Result<std::string> line = reader.next();
    benchmark::DoNotOptimize(line);
  }
  // Counts the same bytes as BM_ReadWireChainMessage, line feed included, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LineReaderChainMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
