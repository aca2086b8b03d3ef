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

extern char** environ;

namespace kestrel {

namespace {

namespace fs = std::filesystem;

const std::string kFixture = kestrel::test::fixturesDir() + "/chain-30000";

// A writable copy of the fixture, made once per process and removed at exit.
const std::string& fixtureCopy() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) return std::string();
    const std::string data = std::string(made) + "/data";
    std::error_code ec;
    fs::copy(kFixture, data, fs::copy_options::recursive, ec);
    if (ec) return std::string();
    fs::permissions(data, fs::perms::owner_all, ec);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::path(fixtureCopy()).parent_path(), ignored);
    });
    return data;
  }();
  return dir;
}

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Starts the program with output to /dev/null; -1 when it could not be started.
pid_t spawnProgram(std::vector<std::string> args) {
  args.insert(args.begin(), kestrel::test::binaryPath());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, kestrel::test::binaryPath().c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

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
