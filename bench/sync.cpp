// What a session start costs between two nodes on the 30,000-block fixture, in bytes
// written each way (every line of the session, the handshake included, as the peers count
// them) and in time from the dial until the chains are exchanged:
//  - "tips": both nodes start sessions from the tips (the default);
//  - "plain": neither announces it, as before: each sends its whole chain.
// The dialling node holds the first 29,990 blocks ("behind 10") or all 30,000
// ("behind 0"); it is put back on its chain before each repetition.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "network/node/init.h"
#include "network/p2p/listen.h"
#include "network/p2p/session.h"
#include "network/transport/dial.h"
#include "pgp/identity.h"
#include "store/chain_file.h"
#include "support/base/bounded_wait.h"
#include "support/base/reserved_ports.h"
#include "support/consensus/fixture_chain.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fixture's blocks, read once.
const std::vector<BlockPtr>& fixture() {
  static const std::vector<BlockPtr> blocks = readChainFile(test::fixtureDir() + "/chain.TESTNET.json").value;
  return blocks;
}

// A node in `dir` holding `blocks`.
std::shared_ptr<Node> nodeOf(const std::string& dir, const std::vector<BlockPtr>& blocks) {
  fs::create_directories(dir);
  if (Error err = saveChainFile(dir + "/chain.TESTNET.json", blocks))
    std::fprintf(stderr, "%s\n", err.message().c_str());
  auto opened = initNode(dir, test::freeEndpoint(), "127.0.0.1:1", false, std::chrono::seconds(1));
  if (opened.err) std::fprintf(stderr, "%s\n", opened.err.message().c_str());
  return opened.value;
}

// Every byte a node counted with its peers, each way, and whether the first message
// after the handshake ("tips" or "chain") came.
struct Bytes {
  uint64_t sent = 0, received = 0;
  bool heard = false;
};
Bytes bytesOf(const Node& n, const char* first) {
  Bytes b;
  for (const PeerView& v : n.peerViews()) {
    for (const auto& c : v.traffic.sent) b.sent += c.bytes;
    for (const auto& c : v.traffic.received) b.received += c.bytes;
    b.heard = b.heard || v.traffic.received[messageKindIndex(first)].messages > 0;
  }
  return b;
}

// The full node (listening) and the dialling one, per protocol; torn down at exit.
struct Pair {
  std::string root;
  std::shared_ptr<Node> full, behind;
  Chain behindChain;  // what `behind` is put back on
  NetConfig config;
  StopSignal stop;
  std::thread listener;

  explicit Pair(bool tips) {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    config.syncTips = tips;
    config.sessions = std::make_shared<SessionSet>();
    full = nodeOf(root + "/full", fixture());
    behind = nodeOf(root + "/behind", fixture());
    listener = std::thread([this] { (void)listenLoop(full, stop, config); });
    auto tls = ephemeralTLS().value;
    while (dialTLS(full->listenEndpoint(), tls->client, std::chrono::seconds(1)).err)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Pair() {
    stop.close();
    config.sessions->shutDown();
    listener.join();
    config.sessions->waitIdle();
    for (const auto& n : {full, behind}) (void)stopAgent(n->pgp()->Home);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Puts `behind` on the first `height` fixture blocks.
  void reset(size_t height) {
    if (behindChain.height() != static_cast<int64_t>(height)) {
      ReplayOptions options;
      options.pool = &ThreadPool::shared();
      behindChain = replay(std::vector<BlockPtr>(fixture().begin(), fixture().begin() + static_cast<long>(height)),
                           behind->now(), options)
                        .value;
      behindChain.setVerifier(NodeTestAccess::chain(*behind).sharedVerifier());
    }
    MutexLock lock(NodeTestAccess::mutex(*behind));
    NodeTestAccess::chain(*behind) = behindChain;
  }
};

// The pair of each protocol, made at its first use and ended by main.
Pair* pairs[2] = {nullptr, nullptr};
Pair& pairFor(bool tips) {
  Pair*& p = pairs[tips ? 1 : 0];
  if (p == nullptr) p = new Pair(tips);
  return *p;
}

void BM_SessionStart(benchmark::State& state) {
  const bool tips = state.range(0) == 1;
  const size_t behindBy = static_cast<size_t>(state.range(1));
  Pair& p = pairFor(tips);
  Bytes last;
  for (auto _ : state) {
    p.reset(fixture().size() - behindBy);
    const auto start = Clock::now();
    auto conn = dialTLS(p.full->listenEndpoint(), p.behind->tlsConfig()->client, std::chrono::seconds(4));
    if (conn.err) {
      state.SkipWithError(conn.err.message().c_str());
      break;
    }
    std::thread session([&] { authenticatedSession(p.behind, conn.value, true, p.full->listenEndpoint(), p.config); });
    // Done once the dialler holds the full chain and every byte written was read, both
    // ways, and nothing more came for a moment.
    Bytes a, b;
    const char* first = tips ? "tips" : "chain";
    auto settled = [&] {
      a = bytesOf(*p.full, first);
      b = bytesOf(*p.behind, first);
      return p.behind->tip() == p.full->tip() && a.heard && b.heard && a.sent == b.received && b.sent == a.received;
    };
    bool done = test::waitUntil(settled, std::chrono::seconds(120));
    const auto took = Clock::now() - start;
    while (done) {
      const Bytes before = a;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done = test::waitUntil(settled, std::chrono::seconds(120));
      if (a.sent == before.sent && a.received == before.received) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    last = b;
    conn.value->close();
    session.join();
    test::waitUntil([&] { return p.full->peerCount() == 0; }, std::chrono::seconds(30));
    if (!done) {
      state.SkipWithError("the chains were not exchanged");
      break;
    }
  }
  state.counters["bytes_to_full"] = static_cast<double>(last.sent);
  state.counters["bytes_to_dialler"] = static_cast<double>(last.received);
}
BENCHMARK(BM_SessionStart)
    ->ArgNames({"tips", "behind"})
    ->Args({1, 10})
    ->Args({0, 10})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
  kestrel::setLogSink([](std::string_view) {});  // the nodes' log lines are not the report
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (kestrel::Pair* p : kestrel::pairs) delete p;
  return 0;
}
