// Opening the 30,000-block fixture, each measure beside its reference in the same run:
//  - BM_ValidateAgainstCryptoFloor: the built program's "validate" against the serial
//    crypto floor (crypto_floor.h), with what the command used (CPU, page faults), what
//    starting the program alone costs ("version"), and, from an in-process
//    load, the CPU and page faults of each step of the replay summed over its threads;
//  - BM_StartAgainstValidate: "start" until "/status" answers, against "validate";
//  - BM_StatusAfterStart: "/status" on 16 keep-alive connections over the first 5 s after
//    the started node first answers: latencies, and the node's resident memory then.
// Each reports the median of its repetitions with the load average of the machine. Run
//   build/bench_chain_open --benchmark_filter=ValidateAgainstCryptoFloor
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "consensus/chain.h"
#include "crypto_floor.h"
#include "http_load.h"
#include "programs.h"
#include "store/chain_file.h"
#include "support/base/paths.h"
#include "support/network/http/http_client.h"

namespace kestrel {
namespace {

using bench::ChildUse;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double loadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

const std::string& fixtureFile() {
  static const std::string path = kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json";
  return path;
}

// Runs the built program to its end; its wall time in *ms.
ChildUse runProgram(const std::vector<std::string>& args, double* ms) {
  const Clock::time_point start = Clock::now();
  const pid_t pid = bench::spawnProgram(args);
  if (pid < 0) return ChildUse{};
  ChildUse use = bench::waitUse(pid);
  *ms = msSince(start);
  return use;
}

// CPU time and page faults of the calling thread.
struct ThreadUse {
  double cpuMs = 0;
  long faults = 0;
  static ThreadUse now() {
    ThreadUse u;
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    u.cpuMs = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    u.faults = ru.ru_minflt;
    return u;
  }
};

// The CPU and page faults of each replay step, summed over the threads that ran it.
class StepMeter {
 public:
  void observe(ReplayStep step, bool starting) {
    thread_local ThreadUse began;
    if (starting) {
      began = ThreadUse::now();
      return;
    }
    const ThreadUse end = ThreadUse::now();
    Sum& s = sums_[static_cast<int>(step)];
    s.cpuUs.fetch_add(static_cast<long>((end.cpuMs - began.cpuMs) * 1e3));
    s.faults.fetch_add(end.faults - began.faults);
  }
  double cpuMs(ReplayStep step) const { return static_cast<double>(sums_[static_cast<int>(step)].cpuUs) / 1e3; }
  double faults(ReplayStep step) const { return static_cast<double>(sums_[static_cast<int>(step)].faults); }

 private:
  struct Sum {
    std::atomic<long> cpuUs{0};
    std::atomic<long> faults{0};
  };
  Sum sums_[3];
};

void BM_ValidateAgainstCryptoFloor(benchmark::State& st) {
  static const std::vector<BlockPtr> blocks = [] {
    Result<std::vector<BlockPtr>> read = readChainFile(fixtureFile());
    return read.err ? std::vector<BlockPtr>() : read.value;
  }();
  const std::string& data = bench::fixtureCopy();
  if (blocks.size() != 30000 || data.empty()) {
    st.SkipWithError("fixture missing");
    return;
  }
  static const bench::CryptoFloor floor(blocks, blocks.size());
  for (auto _ : st) {
    const Clock::time_point floorStart = Clock::now();
    benchmark::DoNotOptimize(floor.run());
    const double floorMs = msSince(floorStart);

    double startMs = 0, validateMs = 0;
    const ChildUse start = runProgram({"version"}, &startMs);
    const ChildUse validate = runProgram({"validate", "--data", data}, &validateMs);
    if (start.status != 0 || validate.status != 0) {
      st.SkipWithError("the program failed");
      break;
    }

    StepMeter meter;
    ReplayOptions options;
    options.pool = &ThreadPool::shared();
    options.signaturesAhead = true;  // as the node loads its own chain file
    options.observe = [&meter](ReplayStep step, bool starting) { meter.observe(step, starting); };
    const Clock::time_point loadStart = Clock::now();
    Result<Chain> loaded = loadChain(data + "/chain.TESTNET.json", std::time(nullptr), options);
    const double loadMs = msSince(loadStart);
    if (loaded.err || loaded.value.height() != 30000) {
      st.SkipWithError("the in-process load failed");
      break;
    }

    st.SetIterationTime(validateMs / 1e3);
    st.counters["floor_ms"] = floorMs;
    st.counters["validate_ms"] = validateMs;
    st.counters["validate_per_floor"] = validateMs / floorMs;
    st.counters["validate_cpu_ms"] = validate.cpuMs;
    st.counters["validate_faults"] = static_cast<double>(validate.minorFaults);
    st.counters["program_start_ms"] = startMs;
    st.counters["program_start_cpu_ms"] = start.cpuMs;
    st.counters["program_start_faults"] = static_cast<double>(start.minorFaults);
    st.counters["load_ms"] = loadMs;
    st.counters["feed_cpu_ms"] = meter.cpuMs(ReplayStep::kFeed);
    st.counters["work_cpu_ms"] = meter.cpuMs(ReplayStep::kWork);
    st.counters["rules_cpu_ms"] = meter.cpuMs(ReplayStep::kRules);
    st.counters["feed_faults"] = meter.faults(ReplayStep::kFeed);
    st.counters["work_faults"] = meter.faults(ReplayStep::kWork);
    st.counters["rules_faults"] = meter.faults(ReplayStep::kRules);
    st.counters["loadavg"] = loadAverage();
  }
}
BENCHMARK(BM_ValidateAgainstCryptoFloor)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A started node on the fixture copy, stopped (SIGTERM, which also stops its gpg agent)
// when the object goes.
class StartedNode {
 public:
  StartedNode() : rpc_(bench::freePort()) {
    const int p2p = bench::freePort();
    if (rpc_ < 0 || p2p < 0) return;
    start_ = Clock::now();
    pid_ = bench::spawnProgram({"start", "--data", bench::fixtureCopy(), "--listen", "127.0.0.1:" + std::to_string(p2p),
                                "--rpc", "127.0.0.1:" + std::to_string(rpc_)});
  }
  ~StartedNode() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    bench::waitExit(pid_);
  }
  StartedNode(const StartedNode&) = delete;
  StartedNode& operator=(const StartedNode&) = delete;

  // Waits (at most 120 s) until "/status" answers 200; the time from the start, or -1.
  double untilStatus() {
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while (pid_ > 0 && Clock::now() < limit) {
      if (test::rawRequest(rpc_, "GET", "/status").status == 200) return msSince(start_);
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
  int rpcPort() const { return rpc_; }
  // A line of /proc/<pid>/status in MB ("VmRSS", "VmHWM"), or -1.
  double memoryMB(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
    }
    return -1;
  }

 private:
  const int rpc_;
  pid_t pid_ = -1;
  Clock::time_point start_;
};

// The first start creates the node's OpenPGP identity: not what a start costs later.
bool prepareIdentity() {
  static const bool prepared = StartedNode().untilStatus() >= 0;
  return prepared;
}

void BM_StartAgainstValidate(benchmark::State& st) {
  if (!prepareIdentity()) {
    st.SkipWithError("start failed");
    return;
  }
  for (auto _ : st) {
    double validateMs = 0;
    if (runProgram({"validate", "--data", bench::fixtureCopy()}, &validateMs).status != 0) {
      st.SkipWithError("validate failed");
      break;
    }
    double startMs = -1;
    {
      StartedNode node;
      startMs = node.untilStatus();
    }
    if (startMs < 0) {
      st.SkipWithError("start failed");
      break;
    }
    st.SetIterationTime(startMs / 1e3);
    st.counters["start_until_status_ms"] = startMs;
    st.counters["validate_ms"] = validateMs;
    st.counters["start_per_validate"] = startMs / validateMs;
    st.counters["loadavg"] = loadAverage();
  }
}
BENCHMARK(BM_StartAgainstValidate)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StatusAfterStart(benchmark::State& st) {
  if (!prepareIdentity()) {
    st.SkipWithError("start failed");
    return;
  }
  for (auto _ : st) {
    StartedNode node;
    if (node.untilStatus() < 0) {
      st.SkipWithError("start failed");
      break;
    }
    const bench::LoadResult r = bench::runLoad(
        node.rpcPort(), "/status", 16, 2, [] { return false; }, std::chrono::seconds(5));
    bench::report(st, r);
    st.counters["rss_mb"] = node.memoryMB("VmRSS");
    st.counters["peak_rss_mb"] = node.memoryMB("VmHWM");
    st.counters["loadavg"] = loadAverage();
  }
}
BENCHMARK(BM_StatusAfterStart)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
