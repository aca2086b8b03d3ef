// What authenticated peers' long lines cost a node in memory: the Kestrel-Core executable
// on a copy of the 30,000-block fixture, and eight peers that each send one junk "chain"
// line of the largest size ("blocks" of 4.2 million empty objects) at the same moment.
// Reported: the node's resident memory before the burst and its peak during it (VmHWM,
// reset just before), in MB. KESTREL_BENCH_BINARY runs another build of the executable
// instead, to compare.
//
// BM_MemoryComesBackAfterBursts: whether that memory goes back to the system afterwards.
// On the same fixture node, resident memory at rest, then settled (the lowest reading of
// the next few seconds) after each burst: eight peers authenticating (the node sends each
// its whole chain), their eight longest lines at once (which end their sessions), and 16
// concurrent "GET /metrics" with 50 "GET /wallet" of the fixture's wallet (its 15,000
// outputs). The goal: each settled figure within 20 MB of the rest.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/wire.h"
#include "store/wallet_file.h"
#include "support/network/http/http_client.h"
#include "support/consensus/fixture_chain.h"
#include "support/network/p2p/net_nodes.h"
#include "support/main/built_program.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The executable the benchmarks start: this build's, or KESTREL_BENCH_BINARY.
std::string benchBinary() {
  const char* other = std::getenv("KESTREL_BENCH_BINARY");
  return other ? std::string(other) : kestrel::test::binaryPath();
}

// The longest line a peer may send, its line feed not counted: a "chain" of empty blocks.
std::string longestJunkLine() {
  std::string junk = R"({"kind":"chain","blocks":[{})";
  while (junk.size() + 3 + 2 < kMaxWireLine - 1) junk += ",{}";
  junk += "]}";
  return junk;
}

// A data directory in dir holding the fixture's chain and wallet; its path.
std::string fixtureDataDir(const test::TempDir& dir) {
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  for (const char* f : {"chain.TESTNET.json", "wallet.TESTNET.json"})
    std::filesystem::copy_file(test::fixtureDir() + "/" + f, data + "/" + f);
  return data;
}

void BM_EightJunkChainLinesAtOnce(benchmark::State& state) {
  const std::string binary = benchBinary();
  constexpr int kPeers = 8;
  const std::string junk = longestJunkLine();
  for (auto _ : state) {
    test::TempDir dir;
    const std::string data = fixtureDataDir(dir);
    const std::string listen = test::freeEndpoint(), rpc = test::freeEndpoint();
    test::Program node(dir.path(), binary, {"start", "--data", data, "--listen", listen, "--rpc", rpc, "--quiet"},
                       std::nullopt, true);
    std::vector<std::unique_ptr<test::TestIdentity>> ids;
    std::vector<std::unique_ptr<test::ScriptedPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
      ids.push_back(std::make_unique<test::TestIdentity>(dir / ("peer" + std::to_string(i))));
      peers.push_back(std::make_unique<test::ScriptedPeer>(ids.back()->id));
      const bool up = test::waitUntil([&] { return !peers.back()->connect(listen); }, std::chrono::seconds(60));
      if (!up || peers.back()->authenticate()) {
        state.SkipWithError("a peer could not connect and authenticate");
        return;
      }
    }
    const long before = statusKB(node.pid(), "VmRSS");
    std::ofstream(("/proc/" + std::to_string(node.pid()) + "/clear_refs").c_str()) << "5";
    std::vector<std::thread> senders;
    std::vector<int> closed(kPeers, 0);
    for (int i = 0; i < kPeers; ++i) {
      senders.emplace_back([&, i] {
        if (peers[i]->sendLine(junk)) return;
        closed[i] = peers[i]->closedByNode();
      });
    }
    for (auto& t : senders) t.join();
    const long peak = statusKB(node.pid(), "VmHWM");
    const long after = statusKB(node.pid(), "VmRSS");
    int ended = 0;
    for (int c : closed) ended += c;
    node.signalGroup(SIGINT);
    node.wait();
    state.counters["rss_before_MB"] = static_cast<double>(before) / 1024;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024;
    state.counters["rss_after_MB"] = static_cast<double>(after) / 1024;
    state.counters["sessions_ended"] = ended;
  }
}
BENCHMARK(BM_EightJunkChainLinesAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lowest resident memory of pid over the next `window`, in kB.
long settledKB(pid_t pid, std::chrono::milliseconds window = std::chrono::milliseconds(5000)) {
  long low = statusKB(pid, "VmRSS");
  const auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = statusKB(pid, "VmRSS");
    if (now > 0 && now < low) low = now;
  }
  return low;
}

void BM_MemoryComesBackAfterBursts(benchmark::State& state) {
  const std::string binary = benchBinary();
  constexpr int kPeers = 8;
  const std::string junk = longestJunkLine();
  for (auto _ : state) {
    test::TempDir dir;
    const std::string data = fixtureDataDir(dir);
    Result<WalletFile> wallet = loadWallet(data + "/wallet.TESTNET.json");
    const std::string listen = test::freeEndpoint(), rpc = test::freeEndpoint();
    const int port = std::stoi(rpc.substr(rpc.rfind(':') + 1));
    test::Program node(dir.path(), binary, {"start", "--data", data, "--listen", listen, "--rpc", rpc, "--quiet"},
                       std::nullopt, true);
    if (!wallet.ok() || !test::waitUntil([&] { return test::rawRequest(port, "GET", "/healthz").status == 200; },
                                         std::chrono::seconds(120))) {
      state.SkipWithError("the node did not start");
      return;
    }
    const long rest = settledKB(node.pid());

    std::vector<std::unique_ptr<test::TestIdentity>> ids;
    std::vector<std::unique_ptr<test::ScriptedPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
      ids.push_back(std::make_unique<test::TestIdentity>(dir / ("peer" + std::to_string(i))));
      peers.push_back(std::make_unique<test::ScriptedPeer>(ids.back()->id));
      if (peers.back()->connect(listen) || peers.back()->authenticate()) {
        state.SkipWithError("a peer could not connect and authenticate");
        return;
      }
    }
    const long afterChains = settledKB(node.pid());

    std::ofstream(("/proc/" + std::to_string(node.pid()) + "/clear_refs").c_str()) << "5";
    std::vector<std::thread> senders;
    for (int i = 0; i < kPeers; ++i) {
      senders.emplace_back([&, i] {
        if (!peers[i]->sendLine(junk)) (void)peers[i]->closedByNode();
      });
    }
    for (auto& t : senders) t.join();
    const long linesPeak = statusKB(node.pid(), "VmHWM");
    peers.clear();
    const long afterLines = settledKB(node.pid());

    std::ofstream(("/proc/" + std::to_string(node.pid()) + "/clear_refs").c_str()) << "5";
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        answered += test::rawRequest(port, "GET", "/metrics").status == 200;
        for (int j = i; j < 50; j += 16)
          answered += test::rawRequest(port, "GET", "/wallet?address=" + wallet.value.Address).status == 200;
      });
    }
    for (auto& t : clients) t.join();
    const long httpPeak = statusKB(node.pid(), "VmHWM");
    const long afterHTTP = settledKB(node.pid());

    node.signalGroup(SIGINT);
    node.wait();
    ids.clear();
    auto mb = [](long kb) { return static_cast<double>(kb) / 1024; };
    state.counters["rest_MB"] = mb(rest);
    state.counters["after_chain_sends_MB"] = mb(afterChains);
    state.counters["lines_peak_MB"] = mb(linesPeak);
    state.counters["after_lines_MB"] = mb(afterLines);
    state.counters["http_peak_MB"] = mb(httpPeak);
    state.counters["after_http_MB"] = mb(afterHTTP);
    state.counters["http_answers"] = answered.load();
  }
}
BENCHMARK(BM_MemoryComesBackAfterBursts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
