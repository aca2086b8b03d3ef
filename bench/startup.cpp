// Loading the 30,000-block fixture: "validate" as the command replays it (file bytes,
// decode, replay over the shared pool) against the serial crypto floor of bench_ledger,
// and the built program's "start" until "/status" answers against its "validate".
// The process benchmarks run on a copy of the fixture; every started node is stopped
// with SIGTERM (which also stops its gpg agent) before the next run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "consensus/chain.h"
#include "store/chain_file.h"
#include "support/network/http/http_client.h"
#include "support/base/paths.h"
#include "programs.h"

namespace kestrel {

namespace {

using bench::fixtureCopy;
using bench::freePort;
using bench::spawnProgram;
using bench::waitExit;

const std::string kFixture = kestrel::test::fixturesDir() + "/chain-30000";

// "validate" in-process, as the command does it: read, decode, replay over the pool.
void BM_ValidateFixture(benchmark::State& st) {
  const std::string path = kFixture + "/chain.TESTNET.json";
  ReplayOptions options;
  options.pool = &ThreadPool::shared();
  options.signaturesAhead = true;  // as the node loads its own chain file
  const int64_t now = std::time(nullptr);
  for (auto _ : st) {
    Result<Chain> c = loadChain(path, now, options);
    if (c.err || c.value.height() != 30000) {
      st.SkipWithError(c.err ? c.err.message().c_str() : "fixture missing");
      break;
    }
  }
  st.counters["threads"] = ThreadPool::shared().size();
}
BENCHMARK(BM_ValidateFixture)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The "validate" command of the built program on the fixture copy.
void BM_ValidateCommand(benchmark::State& st) {
  const std::string& data = fixtureCopy();
  for (auto _ : st) {
    pid_t pid = spawnProgram({"validate", "--data", data});
    if (pid < 0 || waitExit(pid) != 0) {
      st.SkipWithError("validate failed");
      break;
    }
  }
}
BENCHMARK(BM_ValidateCommand)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// "start" on the fixture copy until "/status" answers; the node is then stopped (not timed).
// The first, untimed start creates the node's OpenPGP identity.
bool startUntilStatus(benchmark::State* st) {
  const std::string& data = fixtureCopy();
  const int rpc = freePort(), p2p = freePort();
  if (rpc < 0 || p2p < 0) return false;
  pid_t pid = spawnProgram({"start", "--data", data, "--listen", "127.0.0.1:" + std::to_string(p2p), "--rpc",
                            "127.0.0.1:" + std::to_string(rpc)});
  if (pid < 0) return false;
  bool answered = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < limit) {
    if (test::rawRequest(rpc, "GET", "/status").status == 200) {
      answered = true;
      break;
    }
    int ws = 0;
    if (::waitpid(pid, &ws, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (st != nullptr) st->PauseTiming();
  ::kill(pid, SIGTERM);
  waitExit(pid);
  if (st != nullptr) st->ResumeTiming();
  return answered;
}

void BM_StartUntilStatus(benchmark::State& st) {
  static const bool prepared = startUntilStatus(nullptr);
  if (!prepared) {
    st.SkipWithError("start failed");
    return;
  }
  for (auto _ : st) {
    if (!startUntilStatus(&st)) {
      st.SkipWithError("start failed");
      break;
    }
  }
}
BENCHMARK(BM_StartUntilStatus)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
