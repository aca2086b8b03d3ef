// Control API and mempool costs on the long-chain fixture:
//  - "GET /status" under load: 16 keep-alive connections for a few seconds against the
//    node's whole HTTP server (dashboard and control routes), reporting requests per
//    second and the p50/p99 latency of single requests;
//  - the same load while the node, started empty, adopts the fixture's 30,000 blocks from
//    a "peer" (Node::receiveChain on another thread): p99 during the adoption;
//  - admitting one transfer into a mempool of 199 pending transfers of 100 inputs each
//    (200 with it: the limit), with the node's signature cache and without it, and
//    refusing a misshapen one and one that spends what a pending transfer spends;
//  - one "GET /metrics" body (renderMetrics) of a node whose mempool holds those 199 large
//    transfers, against the same node with an empty mempool: the goal is under 1 ms.
// Each benchmark reports the median of its repetitions. Rerun one with
//   build/bench_status --benchmark_filter=StatusDuringAdoption
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/transfer.h"
#include "main/rpc_server.h"
#include "network/api/service_api.h"
#include "network/node/mempool.h"
#include "network/node/node.h"
#include "network/node/signature_cache.h"
#include "store/chain_file.h"
#include "store/wallet_file.h"
#include "support/consensus/ledger_builder.h"
#include "support/network/http/server_thread.h"
#include "support/base/paths.h"
#include "http_load.h"

namespace kestrel {
namespace {

using bench::Clock;
using bench::LoadResult;
using bench::report;
using bench::runLoad;

// Setup steps must succeed: a benchmark over a half-built node would measure nothing.
void mustSucceed(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "benchmark setup failed: %s: %s\n", what, err.message().c_str());
    std::abort();
  }
}

// A data directory for one node, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) mustSucceed(Error("mkdtemp failed"), "a scratch directory");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string fixtureDir() { return kestrel::test::fixturesDir() + "/chain-30000"; }

// The fixture chain, replayed once per process (read only: nothing writes the fixture).
const Chain& fixtureChain() {
  static const Chain chain = [] {
    Result<Chain> c = loadChain(fixtureDir() + "/chain.TESTNET.json", systemClockSeconds());
    mustSucceed(c.err, "loading the fixture chain");
    return std::move(c.value);
  }();
  return chain;
}

WalletFile fixtureWallet() {
  Result<WalletFile> w = loadWallet(fixtureDir() + "/wallet.TESTNET.json");
  mustSucceed(w.err, "loading the fixture wallet");
  return w.value;
}

std::shared_ptr<Node> nodeWith(Chain chain, const std::string& dataDir) {
  NodeSetup setup;
  setup.chain = std::move(chain);
  setup.wallet = fixtureWallet();
  setup.dataDir = dataDir;
  setup.chainFile = dataDir + "/chain.TESTNET.json";
  setup.rpc = "127.0.0.1:0";
  return std::make_shared<Node>(std::move(setup));
}

constexpr int kConnections = 16;
constexpr int kClientThreads = 2;

// "GET /status" on the whole fixture, 16 connections for 3 seconds per repetition.
void BM_StatusUnderLoad(benchmark::State& state) {
  ScratchDir dir;
  auto node = nodeWith(fixtureChain(), dir.path());
  test::HTTPServerThread server(
      [&](const StopSignal& stop, const HTTPServerOptions& o) { return rpcServer(*node, stop, o); });
  const auto never = [] { return false; };
  runLoad(server.port(), "/status", kConnections, kClientThreads, never, std::chrono::milliseconds(300));  // warm-up
  for (auto _ : state) {
    report(state, runLoad(server.port(), "/status", kConnections, kClientThreads, never, std::chrono::seconds(3)));
  }
}
BENCHMARK(BM_StatusUnderLoad)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond);

// The same load on a node that starts empty and adopts the fixture's 30,000 blocks from
// another thread; measured from the start of the adoption to its end.
void BM_StatusDuringAdoption(benchmark::State& state) {
  const std::vector<BlockPtr>& blocks = fixtureChain().blocks();
  for (auto _ : state) {
    ScratchDir dir;
    auto node = nodeWith(Chain(), dir.path());
    test::HTTPServerThread server(
        [&](const StopSignal& stop, const HTTPServerOptions& o) { return rpcServer(*node, stop, o); });
    std::atomic<bool> adopted{false};
    Clock::time_point began = Clock::now();
    double adoptSeconds = 0;
    std::thread peer([&] {
      began = Clock::now();
      Result<bool> r = node->receiveChain(blocks);
      adoptSeconds = std::chrono::duration<double>(Clock::now() - began).count();
      mustSucceed(r.err, "adopting the fixture chain");
      if (!r.value) mustSucceed(Error("the fixture chain was not adopted"), "adopting");
      adopted = true;
    });
    LoadResult r = runLoad(
        server.port(), "/status", kConnections, kClientThreads, [&] { return adopted.load(); },
        std::chrono::minutes(10));
    peer.join();
    report(state, r);
    state.counters["adoption_s"] = adoptSeconds;
  }
}
BENCHMARK(BM_StatusDuringAdoption)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- mempool admission

constexpr int kPending = 199;     // pending transfers before the admission (kLimit 200)
constexpr int kInputs = 100;      // inputs per transfer
constexpr int kNewTransfers = 8;  // distinct transfers to admit, one per iteration

struct AdmissionSetup {
  State state;
  Mempool pending;                        // kPending transfers, admitted with `cache`
  std::shared_ptr<SignatureCache> cache;  // holds every pending signature
  std::vector<Transaction> fresh;         // never seen by the cache
  std::vector<std::string> freshIDs;
  std::vector<Transaction> malformed;  // fresh ones with input 0 misshapen
  std::vector<std::string> malformedIDs;
  std::vector<Transaction> conflicting;  // spending what pending transfers spend
  std::vector<std::string> conflictingIDs;
};

AdmissionSetup& admissionSetup() {
  static AdmissionSetup* setup = [] {
    auto* s = new AdmissionSetup;
    const WalletFile w = test::walletFromSeed(11), to = test::walletFromSeed(12);
    auto outpoints = [&](int tx) {
      std::vector<std::pair<std::string, int64_t>> spends;
      for (int i = 0; i < kInputs; ++i) {
        std::string id = toHex(sha256("utxo " + std::to_string(tx)));
        spends.emplace_back(id, i);
        s->state.UTXOs[outpointKey(id, i)] = UTXO{1000, w.Address, 1, false};
      }
      return spends;
    };
    s->cache = std::make_shared<SignatureCache>();
    s->pending.setVerifier(s->cache);
    for (int t = 0; t < kPending + kNewTransfers; ++t) {
      Transaction tx = test::transfer(w, outpoints(t), {Output{kInputs * 1000, to.Address}});
      if (t < kPending) {
        mustSucceed(s->pending.admit(s->state, 10, transactionID(tx), tx), "filling the mempool");
      } else {
        Transaction bad = tx;
        bad.Inputs->front().Index = -1;
        s->malformedIDs.push_back(transactionID(bad));
        s->malformed.push_back(std::move(bad));
        s->freshIDs.push_back(transactionID(tx));
        s->fresh.push_back(std::move(tx));
      }
    }
    // Spends what pending transfer t spends, to another owner.
    for (int t = 0; t < kNewTransfers; ++t) {
      std::vector<std::pair<std::string, int64_t>> spends;
      for (int i = 0; i < kInputs; ++i) spends.emplace_back(toHex(sha256("utxo " + std::to_string(t))), i);
      Transaction tx = test::transfer(w, spends, {Output{kInputs * 1000, w.Address}});
      s->conflictingIDs.push_back(transactionID(tx));
      s->conflicting.push_back(std::move(tx));
    }
    return s;
  }();
  return *setup;
}

// What BM_AdmitIntoFullMempool offers the mempool.
enum AdmissionKind : int64_t {
  kFreshDirect = 0,  // a new valid transfer, Ed25519 for every signature checked
  kFreshCached = 1,  // the same through the signature cache that holds the pending ones
  kMalformed = 2,    // a transfer refused for its form ("invalid input shape")
  kConflicting = 3,  // a new, validly signed transfer spending what a pending one spends
};

// One admission per iteration, each of another transfer into a copy of the pending set
// (the copy is not timed).
void BM_AdmitIntoFullMempool(benchmark::State& state) {
  AdmissionSetup& s = admissionSetup();
  const auto kind = static_cast<AdmissionKind>(state.range(0));
  size_t next = 0;
  std::optional<Mempool> pool;
  for (auto _ : state) {
    state.PauseTiming();
    pool.reset();  // the copy's release is not timed either
    pool.emplace(s.pending);
    pool->setVerifier(kind == kFreshDirect ? nullptr : std::shared_ptr<const SignatureVerifier>(s.cache));
    const size_t i = next++ % s.fresh.size();
    const Transaction& tx = kind == kMalformed ? s.malformed[i] : kind == kConflicting ? s.conflicting[i] : s.fresh[i];
    const std::string& id = kind == kMalformed     ? s.malformedIDs[i]
                            : kind == kConflicting ? s.conflictingIDs[i]
                                                   : s.freshIDs[i];
    state.ResumeTiming();
    Error err = pool->admit(s.state, 10, id, tx);
    if (err.ok() != (kind == kFreshDirect || kind == kFreshCached))
      mustSucceed(Error("unexpected answer: " + err.message()), "admitting");
    benchmark::DoNotOptimize(pool->size());
  }
  pool.reset();
}
BENCHMARK(BM_AdmitIntoFullMempool)->Arg(kFreshCached)->Iterations(kNewTransfers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitIntoFullMempool)->Arg(kFreshDirect)->Iterations(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitIntoFullMempool)->Arg(kMalformed)->Iterations(kNewTransfers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitIntoFullMempool)->Arg(kConflicting)->Iterations(kNewTransfers)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- metrics scrape

// One metrics body per iteration; Arg(1): the node's mempool holds the 199 transfers of
// 100 inputs each, Arg(0): it is empty.
void BM_MetricsScrape(benchmark::State& state) {
  auto node = std::make_shared<Node>();
  if (state.range(0) != 0) {
    MutexLock lock(NodeTestAccess::mutex(*node));
    NodeTestAccess::mempool(*node) = admissionSetup().pending;
  }
  const ServiceOptions options{2, "bench"};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = renderMetrics(*node, options);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["pending"] = static_cast<double>(node->pendingCount());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
  kestrel::setLogSink([](std::string_view) {});  // the node's log lines are not results
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
