// libFuzzer target: the peer wire's line reader and message decoding.
//
// Input: byte 0 picks the reader's initial buffer size, byte 1 its maximum line size,
// byte 2 seeds the chunk sizes and byte 3 says whether the stream ends cleanly or with a
// read error; the rest is the stream. A fake connection hands the stream to a LineReader
// in chunks of 1 to 64 bytes. The lines must be exactly those of a plain split (CR before
// LF dropped, an unterminated last line delivered at a clean end, an over-long line an error that then
// repeats), and each line goes through decodeWire, whose result must re-encode stably:
// decode(encodeWire(m)) encodes to the same bytes, which decode to themselves again. Each
// line also decodes block by block (decodeWire, decodeChainFile) exactly as from the whole
// tree (decodeWireFromTree, decodeChainFileFromTree): same error text, same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/chain.h"
#include "network/transport/wire.h"
#include "fuzz_support.h"

using namespace kestrel;
using kestrel::fuzz::require;

namespace {

// Hands out the stream in pseudo-random chunks, then a clean end or a read error.
class ChunkedConn : public Conn {
 public:
  ChunkedConn(std::string_view stream, uint8_t seed, bool failAtEnd)
      : stream_(stream), rng_(seed), failAtEnd_(failAtEnd) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == stream_.size()) {
      if (failAtEnd_) return Result<size_t>(0, Error(ErrorCode::kClosed, "fuzz: connection reset"));
      return size_t{0};
    }
    size_t chunk = 1 + rng_.next() % 64;
    chunk = std::min({chunk, n, stream_.size() - pos_});
    std::copy_n(stream_.data() + pos_, chunk, buf);
    pos_ += chunk;
    return chunk;
  }
  Error writeAll(std::string_view) override { return Error(ErrorCode::kClosed, "fuzz: read-only connection"); }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  void close() override {}
  std::string remoteAddr() const override { return "fuzz"; }

 private:
  std::string_view stream_;
  size_t pos_ = 0;
  fuzz::Rng rng_;
  bool failAtEnd_;
};

std::string describe(const Error& err) {
  return err ? std::to_string(static_cast<int>(err.code())) + " " + err.message() : "ok";
}

// The block-by-block decodings give what the whole-tree ones give, error text included.
void checkSameAsTree(const std::string& line) {
  for (const WireLimits& limits : {WireLimits{}, peerWireLimits(2)}) {
    WireMessage direct, tree;
    const std::string err = describe(decodeWire(line, direct, limits));
    require(err == describe(decodeWireFromTree(line, tree, limits)), "decodeWire: error differs from the tree's", err);
    require(encodeWire(direct) == encodeWire(tree), "decodeWire: message differs from the tree's", line);
  }
  std::string network, treeNetwork;
  std::vector<BlockPtr> blocks, treeBlocks;
  const std::string err = describe(decodeChainFile(line, network, blocks));
  require(err == describe(decodeChainFileFromTree(line, treeNetwork, treeBlocks)),
          "decodeChainFile: error differs from the tree's", err);
  require(network == treeNetwork && encodeChainFile(blocks) == encodeChainFile(treeBlocks),
          "decodeChainFile: records differ from the tree's", line);
}

void checkMessage(const std::string& line) {
  checkSameAsTree(line);
  WireMessage m;
  if (decodeWire(line, m)) return;
  const std::string first = encodeWire(m);
  WireMessage again;
  Error err = decodeWire(first, again);
  require(!err, "wire: its own encoding does not decode", first);
  require(encodeWire(again) == first, "wire: encodeWire(decodeWire(e)) != e", first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t initial = 1 + in.byte() % 32;
  const size_t maximum = 1 + in.byte();  // small, so over-long lines are reached
  const uint8_t seed = in.byte();
  const bool failAtEnd = (in.byte() & 1) != 0;
  const std::string_view stream = in.rest();

  // The expected lines of a plain split, up to the first one that cannot fit.
  std::vector<std::string> expected;
  bool tooLong = false;
  size_t at = 0;
  while (at < stream.size()) {
    size_t lf = stream.find('\n', at);
    bool terminated = lf != std::string_view::npos;
    size_t end = terminated ? lf : stream.size();
    if (end - at >= maximum) {  // the line and its line feed do not fit
      tooLong = true;
      break;
    }
    if (!terminated && failAtEnd) break;  // only a clean end delivers an unterminated line
    std::string line(stream.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.push_back(std::move(line));
    at = terminated ? lf + 1 : stream.size();
  }

  ChunkedConn conn(stream, seed, failAtEnd);
  LineReader reader(conn, initial, maximum);
  for (const std::string& want : expected) {
    Result<std::string> got = reader.next();
    require(!got.err, "LineReader: error before the last complete line", got.err.message());
    require(got.value == want, "LineReader: line differs from a plain split", got.value);
    checkMessage(got.value);
  }
  Result<std::string> end = reader.next();
  require(static_cast<bool>(end.err), "LineReader: a line after the last one");
  if (tooLong) {
    require(!end.err.is(ErrorCode::kEndOfStream), "LineReader: an over-long line read as a clean end");
  } else if (failAtEnd) {
    require(end.err.is(ErrorCode::kClosed), "LineReader: the read error was not returned", end.err.message());
  } else {
    require(end.err.is(ErrorCode::kEndOfStream), "LineReader: no clean end of stream", end.err.message());
  }
  Result<std::string> later = reader.next();
  require(later.err.code() == end.err.code() && later.err.message() == end.err.message(),
          "LineReader: a later call does not repeat the error", later.err.message());

  // The decoder on the whole stream as one line too (any bytes, newlines included).
  checkMessage(std::string(stream));
  return 0;
}
