// Ledger costs: block acceptance against the ledger size, replay against chain length and
// against its crypto floor, the floor's signature checks alone, and the demo end to end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "base/strings.h"
#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/spend.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "consensus/wallet.h"
#include "main/command.h"
#include "main/commands.h"
#include "scrypt/scrypt.h"
#include "store/file.h"
#include "crypto_floor.h"
#include "support/consensus/ledger_builder.h"
#include "support/base/paths.h"

namespace kestrel {

namespace {

using test::kNow;
using test::walletFromSeed;

// Setup steps must succeed: a benchmark over a half-built ledger would measure nothing.
void mustSucceed(const Error& err) {
  if (err) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", err.message().c_str());
    std::abort();
  }
}

Block mineNext(Chain& c, const std::string& miner, const std::vector<Transaction>& txs) {
  return mine(c.candidate(miner, txs, kNow).value, 100000000).value;
}

// A two-block chain whose state also holds `extra` unrelated outputs and seen IDs, and a
// run of mined blocks extending it, each with one transfer that spends the previous
// transfer's change. The benchmark accepts them in order on the chain itself, so every
// acceptance meets a naturally grown ledger (no copies, no rehash of a fresh copy).
constexpr int kAcceptIterations = 60;
constexpr int kAcceptRepetitions = 5;

struct AcceptSetup {
  Chain chain;
  std::vector<BlockPtr> blocks;
  size_t next = 0;
};

AcceptSetup& acceptSetup(int64_t extra) {
  static std::map<int64_t, std::unique_ptr<AcceptSetup>> cache;
  auto& slot = cache[extra];
  if (slot) return *slot;
  slot = std::make_unique<AcceptSetup>();
  WalletFile w = walletFromSeed(1), r = walletFromSeed(2);
  Chain& c = slot->chain;
  mustSucceed(c.appendBlock(mineNext(c, w.Address, {}), kNow));
  mustSucceed(c.appendBlock(mineNext(c, w.Address, {}), kNow));
  std::mt19937_64 rng(42);
  State& s = ChainTestAccess::state(c);
  const size_t total = static_cast<size_t>(extra) + 4 * kAcceptIterations * kAcceptRepetitions + 16;
  s.UTXOs.reserve(total);
  s.Seen.reserve(total);
  for (int64_t i = 0; i < extra; ++i) {
    unsigned char id[32];
    for (int k = 0; k < 4; ++k) {
      uint64_t v = rng();
      std::memcpy(id + 8 * k, &v, 8);
    }
    const std::string txid = toHex(id, 32);
    s.UTXOs.emplace(outpointKey(txid, 0), UTXO{1000, r.Address, 1, false});
    s.Seen.insert(txid);
  }
  Chain scratch = c;
  AvailableUTXO coin = scratch.spendable(w.Address).front();
  for (int i = 0; i < kAcceptIterations * kAcceptRepetitions; ++i) {
    auto spend = makeSpend(w, {coin}, r.Address, 1000, 0);
    Block b = mineNext(scratch, w.Address, {spend.value});
    mustSucceed(scratch.appendBlock(b, kNow));
    slot->blocks.push_back(std::make_shared<const Block>(std::move(b)));
    coin = AvailableUTXO{transactionID(spend.value), 1, coin.Amount - 1000, w.Address, scratch.height(), false};
  }
  return *slot;
}

void BM_AcceptOneTransferBlock(benchmark::State& st) {
  AcceptSetup& setup = acceptSetup(st.range(0));
  for (auto _ : st) {
    if (setup.next >= setup.blocks.size()) {
      st.SkipWithError("out of prepared blocks");
      break;
    }
    Error err = setup.chain.appendBlock(setup.blocks[setup.next++], kNow);
    if (err) st.SkipWithError(err.message().c_str());
  }
  st.counters["utxos"] = static_cast<double>(setup.chain.state().UTXOs.size());
}
BENCHMARK(BM_AcceptOneTransferBlock)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(kAcceptIterations)
    ->Repetitions(kAcceptRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// What a whole-state copy per block would cost on the same ledgers.
void BM_StateClone(benchmark::State& st) {
  AcceptSetup& setup = acceptSetup(st.range(0));
  for (auto _ : st) {
    State copy = setup.chain.state().clone();
    benchmark::DoNotOptimize(copy.UTXOs.size());
  }
}
BENCHMARK(BM_StateClone)
    ->Arg(1000)
    ->Arg(100000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

const std::vector<BlockPtr>& fixtureBlocks() {
  static std::vector<BlockPtr> blocks = [] {
    std::vector<BlockPtr> out;
    std::string network;
    auto bytes = readFile(kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json");
    if (bytes.err || decodeChainFile(bytes.value, network, out)) out.clear();
    return out;
  }();
  return blocks;
}

void BM_Replay(benchmark::State& st) {
  const auto& all = fixtureBlocks();
  const size_t n = static_cast<size_t>(st.range(0));
  if (all.size() < n) {
    st.SkipWithError("fixture missing");
    return;
  }
  std::vector<BlockPtr> blocks(all.begin(), all.begin() + static_cast<long>(n));
  const int64_t now = std::time(nullptr);
  for (auto _ : st) {
    auto c = replay(blocks, now);
    if (c.err) st.SkipWithError(c.err.message().c_str());
    benchmark::DoNotOptimize(c.value.height());
  }
  st.counters["blocks"] = static_cast<double>(n);
}
BENCHMARK(BM_Replay)->Arg(1000)->Arg(3000)->Arg(30000)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMillisecond);

// The unavoidable work of the same replay: every proof-of-work hash and every signature
// check, over bytes prepared beforehand.
void BM_ReplayCryptoFloor(benchmark::State& st) {
  const auto& all = fixtureBlocks();
  const size_t n = static_cast<size_t>(st.range(0));
  if (all.size() < n) {
    st.SkipWithError("fixture missing");
    return;
  }
  const bench::CryptoFloor floor(all, n);
  for (auto _ : st) benchmark::DoNotOptimize(floor.run());
  st.counters["signatures"] = static_cast<double>(floor.signatures());
}
BENCHMARK(BM_ReplayCryptoFloor)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(30000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The signature checks of the whole fixture alone (OpenSSL's Ed25519): checks per CPU second.
void BM_SignatureChecks(benchmark::State& st) {
  const auto& all = fixtureBlocks();
  const bench::CryptoFloor floor(all, all.size());
  if (floor.signatures() == 0) {
    st.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(floor.checkSignatures());
  st.counters["signatures"] = static_cast<double>(floor.signatures());
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(floor.signatures()));  // checks per second
}
BENCHMARK(BM_SignatureChecks)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_Demo(benchmark::State& st) {
  std::ostringstream out, err;
  const Console console{out, err};
  for (auto _ : st) {
    out.str("");
    err.str("");
    Error e = cmdDemo(console);
    if (e) st.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_Demo)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
