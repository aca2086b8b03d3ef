// A new node joins a peer holding the 30,000-block fixture, both ends the built program:
//  - BM_JoinAgainstValidate: the joining node, holding only its wallet and OpenPGP identity
//    (as a node set up once), is started with the other as its bootstrap peer; the time
//    from its start, and from its handshake (its log line "PGP-authenticated peer"), until
//    its "/status" shows 30,000 blocks, against "validate" of the same chain in the same
//    repetition; meanwhile "/status" is asked on one keep-alive connection every 2 ms and
//    every answer's latency kept (the worst and p99 reported). The peer is started anew for
//    each repetition, already serving before the joining node starts.
// Each reports the median of its repetitions with the load average. Run
//   build/bench_join
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http_load.h"
#include "programs.h"
#include "support/network/http/http_client.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double loadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A started program, stopped with SIGTERM (which also stops its gpg agent) when the object
// goes. With `logged`, its log lines are kept with the time each arrived.
class Program {
 public:
  Program(const std::vector<std::string>& args, bool logged) {
    int fds[2] = {-1, -1};
    if (logged && ::pipe2(fds, O_CLOEXEC) != 0) return;
    started_ = Clock::now();
    pid_ = bench::spawnProgram(args, logged ? fds[1] : -1);
    if (!logged) return;
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { readLog(fd); });
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      bench::waitExit(pid_);
    }
    if (reader_.joinable()) reader_.join();  // ends at the end of the program's output
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0; }
  Clock::time_point started() const { return started_; }
  // Stops the program; what it used.
  bench::ChildUse stop() {
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGTERM);
    bench::ChildUse use = bench::waitUse(pid_);
    pid_ = -1;
    return use;
  }
  // When the first log line holding `text` arrived, or nullopt.
  std::optional<Clock::time_point> lineTime(const std::string& text) {
    MutexLock l(mu_);
    for (const auto& [at, line] : lines_) {
      if (line.find(text) != std::string::npos) return at;
    }
    return std::nullopt;
  }

 private:
  void readLog(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const Clock::time_point at = Clock::now();
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        MutexLock l(mu_);
        if (lines_.size() < 10000) lines_.emplace_back(at, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  Mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_ GUARDED_BY(mu_);
};

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// Waits (at most 120 s) until "/status" on the port answers 200.
bool waitServing(int port) {
  const auto limit = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < limit) {
    if (test::rawRequest(port, "GET", "/status").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// "/status" asked again and again on one keep-alive connection (reconnecting when the
// server closes it), 2 ms apart, until it shows `height` blocks or the limit passes.
struct StatusWatch {
  std::vector<double> latenciesMs;  // of every answer
  Clock::time_point reached{};      // when the height was first shown
  bool ok = false;
};

StatusWatch watchUntilHeight(int port, long height, std::chrono::seconds limit) {
  StatusWatch w;
  const std::string request = "GET /status HTTP/1.1\r\nHost: " + endpoint(port) + "\r\n\r\n";
  const auto deadline = Clock::now() + limit;
  int fd = -1;
  std::string in;
  char buf[65536];
  while (Clock::now() < deadline) {
    if (fd < 0 && (fd = bench::connectTo(port)) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const Clock::time_point sent = Clock::now();
    in.clear();
    bool answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    size_t bodyAt = std::string::npos, length = 0;
    while (answered) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        answered = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      if (bodyAt == std::string::npos) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bodyAt = end + 4;
        const size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      if (in.size() >= bodyAt + length) break;
    }
    if (!answered) {  // closed by the server (keep-alive limit): reconnect
      ::close(fd);
      fd = -1;
      continue;
    }
    const Clock::time_point got = Clock::now();
    w.latenciesMs.push_back(msBetween(sent, got));
    const size_t h = in.find("\"block_height\":", bodyAt);
    if (h != std::string::npos && std::strtol(in.c_str() + h + 15, nullptr, 10) >= height) {
      w.reached = got;
      w.ok = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fd >= 0) ::close(fd);
  return w;
}

// The joining node's directory: its wallet and OpenPGP identity, made by one start alone.
const std::string& joinerDir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-bench-join-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(joinerDir(), ignored);
    });
    const int rpc = bench::freePort();
    Program first({"start", "--data", tmpl + "/data", "--listen", endpoint(bench::freePort()), "--rpc", endpoint(rpc)},
                  false);
    return waitServing(rpc) ? tmpl + "/data" : std::string();
  }();
  return dir;
}

// Back to a node holding nothing but its wallet and identity.
void clearJoiner() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(joinerDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "wallet.TESTNET.json" && name != "gpg-node-identity") fs::remove_all(e.path(), ec);
  }
}

// The fixture's node after one start (which creates its OpenPGP identity).
bool prepareHolder() {
  static const bool prepared = [] {
    const int rpc = bench::freePort();
    Program first({"start", "--data", bench::fixtureCopy(), "--listen", endpoint(bench::freePort()), "--rpc",
                   endpoint(rpc)},
                  false);
    return waitServing(rpc);
  }();
  return prepared;
}

void BM_JoinAgainstValidate(benchmark::State& st) {
  if (bench::fixtureCopy().empty() || !prepareHolder() || joinerDir().empty()) {
    st.SkipWithError("the nodes could not be prepared");
    return;
  }
  for (auto _ : st) {
    const Clock::time_point validateStart = Clock::now();
    const pid_t validating = bench::spawnProgram({"validate", "--data", bench::fixtureCopy()});
    if (validating < 0 || bench::waitUse(validating).status != 0) {
      st.SkipWithError("validate failed");
      break;
    }
    const double validateMs = msBetween(validateStart, Clock::now());

    clearJoiner();
    const int holderP2p = bench::freePort(), holderRpc = bench::freePort();
    Program holder({"start", "--data", bench::fixtureCopy(), "--listen", endpoint(holderP2p), "--rpc",
                    endpoint(holderRpc)},
                   false);
    if (!waitServing(holderRpc)) {
      st.SkipWithError("the peer holding the chain did not start");
      break;
    }
    const int joinRpc = bench::freePort();
    Program joiner({"start", "--data", joinerDir(), "--listen", endpoint(bench::freePort()), "--rpc", endpoint(joinRpc),
                    "--peer", endpoint(holderP2p)},
                   true);
    const StatusWatch watch = watchUntilHeight(joinRpc, 30000, std::chrono::seconds(120));
    const bench::ChildUse joinerUse = joiner.stop();
    const std::optional<Clock::time_point> authenticated = joiner.lineTime("PGP-authenticated peer");
    if (!watch.ok || !authenticated) {
      st.SkipWithError("the new node did not reach 30,000 blocks");
      break;
    }
    const double joinMs = msBetween(joiner.started(), watch.reached);
    const double afterHandshakeMs = msBetween(*authenticated, watch.reached);
    st.SetIterationTime(joinMs / 1e3);
    st.counters["validate_ms"] = validateMs;
    st.counters["join_ms"] = joinMs;
    st.counters["join_per_validate"] = joinMs / validateMs;
    st.counters["handshake_done_ms"] = msBetween(joiner.started(), *authenticated);
    st.counters["after_handshake_ms"] = afterHandshakeMs;
    st.counters["after_handshake_per_validate"] = afterHandshakeMs / validateMs;
    st.counters["joiner_cpu_ms"] = joinerUse.cpuMs;
    st.counters["joiner_faults"] = static_cast<double>(joinerUse.minorFaults);
    st.counters["status_answers"] = static_cast<double>(watch.latenciesMs.size());
    st.counters["status_p99_ms"] = bench::percentile(watch.latenciesMs, 0.99);
    st.counters["status_max_ms"] = bench::percentile(watch.latenciesMs, 1.0);
    st.counters["loadavg"] = loadAverage();
  }
}
BENCHMARK(BM_JoinAgainstValidate)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
