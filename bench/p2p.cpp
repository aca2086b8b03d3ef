// Peer network timings on loopback with real gpg and real TLS:
//  - the authenticated handshake between two nodes (dial to both registrations), and the
//    gpg calls and TLS handshake it is made of;
//  - block propagation: from the mining node's acceptance to its peer's acceptance.
// Each benchmark reports the median of its repetitions (manual time, one event each).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "network/node/init.h"
#include "network/node/miner.h"
#include "network/p2p/listen.h"
#include "network/p2p/session.h"
#include "network/transport/dial.h"
#include "network/transport/tcp_listener.h"
#include "network/transport/tls_conn.h"
#include "pgp/identity.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string freeEndpoint() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Log lines with the time they were written, so events of the two nodes can be timed.
class LogClock {
 public:
  LogClock() {
    setLogSink([this](std::string_view m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(Clock::now(), std::string(m));
      cv_.notify_all();
    });
  }
  ~LogClock() { setLogSink(nullptr); }
  // Times of the lines containing text, waiting until there are at least n.
  std::vector<Clock::time_point> waitFor(const std::string& text, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<Clock::time_point> out;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      out.clear();
      for (const auto& [t, l] : lines_)
        if (l.find(text) != std::string::npos) out.push_back(t);
      return out.size() >= n;
    });
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// Two networked nodes in a temporary directory; a listens, b is driven by each benchmark.
struct Pair {
  std::string root;
  std::shared_ptr<Node> a, b;
  StopSignal stop;
  NetConfig config;
  std::thread listener, dialler;
  Error listenResult;  // written by the listener thread, read after it joined

  Pair() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    a = initNode(root + "/a", freeEndpoint(), "127.0.0.1:1", false, std::chrono::seconds(1)).value;
    b = initNode(root + "/b", freeEndpoint(), "127.0.0.1:1", false, std::chrono::seconds(1)).value;
    config.sessions = std::make_shared<SessionSet>();
    listener = std::thread([this] { listenResult = listenLoop(a, stop, config); });
    // Wait until the listener takes connections.
    auto cfg = ephemeralTLS().value;
    while (dialTLS(a->listenEndpoint(), cfg->client, std::chrono::seconds(1)).err)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Pair() {
    stop.close();
    config.sessions->shutDown();
    listener.join();
    if (listenResult) std::fprintf(stderr, "listener: %s\n", listenResult.message().c_str());
    if (dialler.joinable()) dialler.join();
    config.sessions->waitIdle();
    for (const auto& node : {a, b}) {
      if (Error err = stopAgent(node->pgp()->Home))
        std::fprintf(stderr, "stopping gpg-agent: %s\n", err.message().c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  size_t peersOf(const Node& n) { return n.peerCount(); }
};

Pair& pair() {
  static Pair* p = new Pair();
  return *p;
}

void BM_AuthenticatedHandshake(benchmark::State& state) {
  Pair& p = pair();
  LogClock log;
  for (auto _ : state) {
    log.clear();
    auto start = Clock::now();
    auto conn = dialTLS(p.a->listenEndpoint(), p.b->tlsConfig()->client, std::chrono::seconds(4));
    if (conn.err) {
      state.SkipWithError(conn.err.message().c_str());
      break;
    }
    std::thread session([&] { authenticatedSession(p.b, conn.value, true, p.a->listenEndpoint(), p.config); });
    auto done = log.waitFor("PGP-authenticated peer", 2);
    if (done.size() < 2) {
      state.SkipWithError("no authentication");
      conn.value->close();
      session.join();
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::max(done[0], done[1]) - start).count());
    conn.value->close();
    session.join();
    while (p.peersOf(*p.a) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_AuthenticatedHandshake)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_TLSHandshakeOnly(benchmark::State& state) {
  auto cfg = ephemeralTLS().value;
  auto l = TCPListener::listen("127.0.0.1:0").value;
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread server([&] {
      auto fd = l->accept();
      auto c = TLSConn::make(fd.value, cfg->server, TLSConn::Role::Server).value;
      (void)c->handshake();  // a failed handshake shows as the dialler's error below
    });
    auto d = dialTLS(l->addr(), cfg->client, std::chrono::seconds(4));
    server.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (d.err) state.SkipWithError(d.err.message().c_str());
  }
}
BENCHMARK(BM_TLSHandshakeOnly)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The gpg work of one side of a handshake: inspect the peer's key, sign, verify.
void BM_GpgWorkOfOneSide(benchmark::State& state) {
  Pair& p = pair();
  const std::string payload(400, 'x');
  auto sig = p.a->pgp()->sign(payload).value;
  for (auto _ : state) {
    auto start = Clock::now();
    auto fp = importedFingerprint(p.a->pgp()->Public);
    auto own = p.b->pgp()->sign(payload);
    Error v = verifyPGP(p.a->pgp()->Public, p.a->pgp()->Fingerprint, sig, payload);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (fp.err || own.err || v) state.SkipWithError("gpg failed");
  }
}
BENCHMARK(BM_GpgWorkOfOneSide)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// From the mining node's "Accepted" line to the peer's, one block per repetition.
void BM_BlockPropagation(benchmark::State& state) {
  Pair& p = pair();
  static bool connected = false;
  if (!connected) {
    p.dialler = std::thread([&p] { connectLoop(p.b, p.stop, p.a->listenEndpoint(), p.config); });
    while (p.peersOf(*p.a) == 0 || p.peersOf(*p.b) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // first chain exchange
    connected = true;
  }
  LogClock log;
  for (auto _ : state) {
    int64_t next;
    { next = p.a->height() + 1; }
    Error err = Miner(*p.a).mineOne();
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    auto times = log.waitFor(" block #" + std::to_string(next) + " ", 2);
    if (times.size() < 2) {
      state.SkipWithError("peer did not accept the block");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(times[1] - times[0]).count());
  }
}
BENCHMARK(BM_BlockPropagation)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The dialler of the propagation benchmark runs until the stop; end everything.
  delete &kestrel::pair();
  return 0;
}
