// Nonce search throughput (double SHA-256 against raw OpenSSL over the same header bytes, and
// the batched scrypt search), and reading the 30,000-block chain file.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/pow.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

// Hashes a fixed number of block headers per iteration, through the real nonce search and through
// bare OpenSSL loops, then times parsing, decoding and re-encoding a stored chain. This count,
// 65536, is shared by the candidate's preparation, the bitcoin search and both raw loops, so their
// items-per-second figures compare directly. The candidate and the file bytes are built on first
// use and kept for later benchmarks.
constexpr uint64_t kNonces = 1 << 16;

// A "bitcoin" candidate at 24 bits for which no nonce below kNonces qualifies, so every
// mine() call performs exactly kNonces attempts.
const Block& exhaustingCandidate() {
  static const Block b = [] {
    Block c;
    c.Height = 29001;
    c.Previous = genesisHash();
    c.Engine = "bitcoin";
    c.Bits = 24;
    Transaction cb;
    cb.Kind = "coinbase";
    cb.Inputs = std::vector<Input>{};
    cb.Outputs = std::vector<Output>{{250000000, "aef3d4156e0a1799663a4e21811cf05dddc9ac3d"}};
    cb.CoinbaseHeight = 29001;
    cb.CoinbaseEngine = "bitcoin";
    c.Transactions = std::vector<Transaction>{cb};
    // Each timestamp changes the header, giving a fresh set of hashes. At 24 bits a search of
    // 65536 nonces succeeds about once in 256 tries, so the first timestamp usually serves. The
    // loop has no end condition: an error from mine(), meaning no nonce was found, is the only way
    // out.
    for (c.Timestamp = 1796750846;; ++c.Timestamp) {
      if (mine(c, kNonces).err) return c;
    }
  }();
  return b;
}

// Header bytes of the candidate at a nonce in the middle of the searched range.
std::string sampleHeader() {
  Block b = exhaustingCandidate();
  b.Nonce = kNonces / 2;
  return header(b);
}

// Failure is the expected result here. A success would stop the search early, and the item count,
// which assumes all 65536 attempts, would overstate the throughput.
void BM_MineBitcoin(benchmark::State& state) {
  const Block& b = exhaustingCandidate();
  for (auto _ : state) {
    auto r = mine(b, kNonces);
    if (!r.err) state.SkipWithError("search unexpectedly succeeded");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNonces));
}
BENCHMARK(BM_MineBitcoin)->Unit(benchmark::kMillisecond);

// The batched scrypt search: a "digibyte" candidate at 24 bits over 256 nonces, which (with
// odds of 1 in 65536 per search) all fail, so each call hashes all 256.
void BM_MineDigibyte(benchmark::State& state) {
  constexpr uint64_t kScryptNonces = 256;
  // A copy, because the cached candidate is const and shared with the other benchmarks.
  Block b = exhaustingCandidate();
  b.Height = 29002;
  b.Engine = "digibyte";
  for (auto _ : state) {
    auto r = mine(b, kScryptNonces);
    if (!r.err) state.SkipWithError("search unexpectedly succeeded");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kScryptNonces));
}
BENCHMARK(BM_MineDigibyte)->Unit(benchmark::kMillisecond);

// Hashes the same header bytes every time, with no nonce change, header building or target check,
// so the gap to BM_MineBitcoin shows what the search adds to or saves on plain hashing.
void BM_RawDoubleSHA256LowLevel(benchmark::State& state) {
  const std::string h = sampleHeader();
  unsigned char first[32], second[32];
  for (auto _ : state) {
    for (uint64_t i = 0; i < kNonces; ++i) {
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, h.data(), h.size());
      SHA256_Final(first, &c);
      // SHA256_Final erases the context, so it must be initialised again before hashing the
      // 32-byte first digest.
      SHA256_Init(&c);
      SHA256_Update(&c, first, 32);
      SHA256_Final(second, &c);
      benchmark::DoNotOptimize(second);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNonces));
}
BENCHMARK(BM_RawDoubleSHA256LowLevel)->Unit(benchmark::kMillisecond);

void BM_RawDoubleSHA256EVP(benchmark::State& state) {
  const std::string h = sampleHeader();
  // Fetched once outside the timed loop, so the algorithm lookup is not charged to each hash. A
  // fetched digest is owned by the caller and is released after the loop along with the context.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char first[32], second[32];
  for (auto _ : state) {
    for (uint64_t i = 0; i < kNonces; ++i) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, h.data(), h.size());
      EVP_DigestFinal_ex(ctx, first, nullptr);
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, first, 32);
      EVP_DigestFinal_ex(ctx, second, nullptr);
      benchmark::DoNotOptimize(second);
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNonces));
}
BENCHMARK(BM_RawDoubleSHA256EVP)->Unit(benchmark::kMillisecond);

// Read once and cached, so disk time stays out of the timed loops as long as callers fetch it
// before them. An unreadable file yields an empty string, not an error.
const std::string& chainFile() {
  static const std::string bytes = [] {
    std::ifstream in(kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return bytes;
}

// The parsed value is destroyed inside the loop, so freeing the tree is timed too.
void BM_ParseChainFile(benchmark::State& state) {
  const std::string& file = chainFile();
  for (auto _ : state) {
    auto v = json::parse(file);
    if (v.err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseChainFile)->Unit(benchmark::kMillisecond);

// The blocks of a chain file: parse, then decode the "blocks" member.
Error decodeBlocks(const std::string& file, List<Block>& blocks) {
  auto v = json::parse(file);
  if (v.err) return v.err;
  Error err;
  // The callback returns nothing, so a decoding failure is carried out through err. An error from
  // walking the object takes precedence over it. If the callback never runs, blocks stays as the
  // caller passed it.
  Error shape = json::forEachField(v.value, {"blocks"}, [&](size_t, const json::Value& m) {
    if (Error e = decodeList(m, blocks)) err = e;
  });
  return shape ? shape : err;
}

void BM_DecodeChainFile(benchmark::State& state) {
  const std::string& file = chainFile();
  for (auto _ : state) {
    List<Block> blocks;
    Error err = decodeBlocks(file, blocks);
    // A successful return does not prove the list was filled, so it is tested before its size is
    // read. The count also catches a fixture of the wrong length.
    if (err || !blocks || blocks->size() != 30000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_DecodeChainFile)->Unit(benchmark::kMillisecond);

void BM_EncodeIndentChain(benchmark::State& state) {
  List<Block> blocks;
  // Decoding happens once, before the loop, so only encoding is timed.
  if (Error err = decodeBlocks(chainFile(), blocks)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    // The list is wrapped by hand into a complete compact object, which indent() then reformats.
    // Both passes are timed.
    std::string canonical = "{\"blocks\":";
    appendList(canonical, blocks);
    canonical += '}';
    std::string text = json::indent(canonical);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeIndentChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

// Expands to main(), so it must stand outside the namespaces.
BENCHMARK_MAIN();
