// A node as a service: its metrics in the Prometheus text format (checked with promtool,
// and scraped by a real Prometheus), its health and readiness routes, and the start of an
// installed program without arguments as a normal user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "consensus/json.h"
#include "main/rpc_server.h"
#include "main/wallet_client.h"
#include "network/node/init.h"
#include "support/consensus/fixture_chain.h"
#include "network/api/service_api.h"
#include "support/pgp/gpg_home.h"
#include "support/main/rpc_server_fixture.h"
#include "support/network/p2p/net_nodes.h"
#include "support/main/built_program.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::AgentStopper;
using test::exitedWith;
using test::freeEndpoint;
using test::Program;
using test::rawRequest;
using test::TempDir;
using test::waitUntil;

// An executable of that name on the PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

int portOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

// The text value of a top-level member of a JSON object.
std::string member(const std::string& body, const std::string& key) {
  Result<json::Value> v = json::parse(body);
  if (v.err) return "";
  for (const auto& [k, m] : v.value.members)
    if (k == key) return m.type == json::Type::Bool ? (m.boolean ? "true" : "false") : m.text;
  return "";
}

// The node's server with the service routes told of `configuredPeers` bootstrap peers.
class ServiceServer : public test::HTTPServerThread {
 public:
  ServiceServer(Node& node, size_t configuredPeers)
      : HTTPServerThread([&node, configuredPeers](const StopSignal& stop, const HTTPServerOptions& o) {
          ServiceOptions service;
          service.configuredPeers = configuredPeers;
          return rpcServer(node, stop, o, service);
        }) {}
};

TEST(ServiceRoutes, MetricsPassPromtoolAndCarryTheNodeAndProcess) {
  TempDir tmp;
  std::shared_ptr<Node> node = test::makeNode(5, tmp.path());
  ServiceServer server(*node, 0);
  ASSERT_EQ(rawRequest(server.port(), "GET", "/status").status, 200);  // counted below

  test::RawReply r = rawRequest(server.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kMetricsContentType);
  for (const std::string& sample :
       std::vector<std::string>{"\nkestrel_block_height 5\n", "\nkestrel_peers{direction=\"inbound\"} 0\n",
                                "\nkestrel_mempool_transactions 0\n",
                                "\nkestrel_tip_timestamp_seconds " +
                                    std::to_string(node->currentBlocks().back()->Timestamp) + "\n",
                                std::string("\nkestrel_http_requests_total{route=\"/status\",status=\"200\"} ")}) {
    EXPECT_NE(r.body.find(sample), std::string::npos) << sample << "\n" << r.body;
  }
  for (const char* family :
       {"kestrel_blocks_accepted_total", "kestrel_blocks_refused_total", "kestrel_chain_adoption_duration_seconds",
        "kestrel_transfers_admitted_total", "kestrel_transfers_refused_total", "kestrel_nonces_tried_total",
        "kestrel_handshake_duration_seconds", "kestrel_http_request_duration_seconds", "kestrel_mempool_bytes",
        "process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
        "process_start_time_seconds"}) {
    EXPECT_NE(r.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }

  // The control API's Host check holds for the metrics too.
  EXPECT_EQ(rawRequest(server.port(), "GET", "/metrics", "", "Host: metrics.example:80\r\n").status, 403);

  // A registered peer with some traffic: its series, by peer and kind, and each way.
  const std::string fingerprint = "F" + std::string(39, '1');
  auto peer = std::make_shared<Peer>(nullptr, "127.0.0.1:1", fingerprint);
  peer->countReceived("tips", 700);
  peer->countSent("part", 60000);
  peer->countSent("part", 500);
  {
    MutexLock lock(NodeTestAccess::mutex(*node));
    NodeTestAccess::peers(*node)[fingerprint] = peer;
  }
  r = rawRequest(server.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  const std::string labels = "{peer=\"" + fingerprint + "\"";
  for (const std::string& sample :
       {"\nkestrel_peer_received_bytes_total" + labels + ",kind=\"tips\"} 700\n",
        "\nkestrel_peer_sent_messages_total" + labels + ",kind=\"part\"} 2\n",
        "\nkestrel_peer_sent_bytes_total" + labels + ",kind=\"part\"} 60500\n",
        "\nkestrel_peer_last_message_timestamp_seconds" + labels + ",direction=\"received\"} ",
        "\nkestrel_peer_session_start_timestamp_seconds" + labels + "} "}) {
    EXPECT_NE(r.body.find(sample), std::string::npos) << sample << "\n" << r.body;
  }
  EXPECT_EQ(r.body.find("kestrel_peer_received_messages_total" + labels + ",kind=\"part\"}"), std::string::npos)
      << "a kind without traffic has no series";

  const std::string promtool = onPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (cmake/install-deps.sh test installs it)";
  test::writeAll(tmp / "metrics.txt", r.body);
  // promtool reads the exposition from standard input, which Program leaves empty: run it
  // through a shell with the file as input.
  Program lint(tmp.path(), "/bin/sh", {"-c", "\"$0\" check metrics < \"$1\"", promtool, tmp / "metrics.txt"},
               std::nullopt);
  ASSERT_TRUE(exitedWith(lint.wait(), 0)) << lint.out() << lint.err();
  EXPECT_EQ(lint.out() + lint.err(), "");
}

TEST(ServiceRoutes, HealthAnswersWhileServingAndReadinessWaitsForAPeerOrMining) {
  TempDir tmp;
  std::shared_ptr<Node> node = test::makeNode(2, tmp.path());
  {
    ServiceServer server(*node, 0);  // no bootstrap peers: ready at once
    test::RawReply health = rawRequest(server.port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
    test::RawReply ready = rawRequest(server.port(), "GET", "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "{\"authenticated_peers\":0,\"configured_peers\":0,\"mining\":false,\"ready\":true}\n");
  }
  {
    ServiceServer server(*node, 2);  // two bootstrap peers, none connected, not mining
    test::RawReply ready = rawRequest(server.port(), "GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(member(ready.body, "ready"), "false");
    EXPECT_EQ(member(ready.body, "reason"), "no authenticated peer yet (2 configured) and the node does not mine");
    EXPECT_EQ(rawRequest(server.port(), "HEAD", "/healthz").status, 200);
  }
  // A mining node does its work without peers. The setting is fixed while a server shares
  // the node, so it is changed between servers.
  NodeTestAccess::mining(*node) = true;
  ServiceServer server(*node, 2);
  EXPECT_EQ(rawRequest(server.port(), "GET", "/readyz").status, 200);

  // What keeps it from its work is said until it is over, also for a mining node.
  node->impediments().set("data_directory", "cannot write the data directory: gone");
  node->impediments().set("pending", "taking up pending payments");
  test::RawReply hindered = rawRequest(server.port(), "GET", "/readyz");
  EXPECT_EQ(hindered.status, 503);
  EXPECT_EQ(member(hindered.body, "reason"), "cannot write the data directory: gone; taking up pending payments");
  node->impediments().clear("data_directory");
  EXPECT_EQ(member(rawRequest(server.port(), "GET", "/readyz").body, "reason"), "taking up pending payments");
  node->impediments().clear("pending");
  EXPECT_EQ(rawRequest(server.port(), "GET", "/readyz").status, 200);
}

#ifndef KESTREL_SANITIZED  // the node replays the 30,000-block fixture: Release only
// A node started to mine on a full chain mines no more, and every surface says so with the
// reason: the status, the metrics, the readiness, the dashboard's data and send's advice.
TEST(ServiceRoutes, AFullChainStopsMiningAndEverySurfaceSaysWhy) {
  TempDir tmp;
  const std::string data = test::fullChainCopy(tmp);
  Result<std::shared_ptr<Node>> opened = offlineNode(data);
  ASSERT_FALSE(opened.err) << opened.err.message();
  Node& node = *opened.value;
  NodeTestAccess::rpcEndpoint(node) = "127.0.0.1:0";
  NodeTestAccess::mining(node) = true;
  const std::string why = "the chain is full (30,000 blocks)";
  EXPECT_EQ(node.miningStopped(), why);
  EXPECT_FALSE(node.mining());

  {
    ServiceServer server(node, 0);
    test::RawReply status = rawRequest(server.port(), "GET", "/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(member(status.body, "mining"), "false");
    EXPECT_EQ(member(status.body, "mining_stopped"), why);
    const std::string metrics = rawRequest(server.port(), "GET", "/metrics").body;
    EXPECT_NE(metrics.find("\nkestrel_mining 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nkestrel_chain_full 1\n"), std::string::npos);
    test::RawReply ready = rawRequest(server.port(), "GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(member(ready.body, "mining"), "false");
    EXPECT_EQ(member(ready.body, "reason"), "mining stopped: " + why);
    test::RawReply view = rawRequest(server.port(), "GET", "/node");
    EXPECT_EQ(member(view.body, "mining"), "false");
    EXPECT_EQ(member(view.body, "mining_stopped"), why);
    const std::string note = strandedPaymentNote("127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(note.find("mines no more blocks (mining stopped: " + why + ")"), std::string::npos) << note;
    EXPECT_NE(note.find("no next block comes"), std::string::npos) << note;
  }

  // A node not started with mining has nothing stopped: ready, no reason.
  NodeTestAccess::mining(node) = false;
  EXPECT_EQ(node.miningStopped(), "");
  ServiceServer idle(node, 0);
  EXPECT_EQ(rawRequest(idle.port(), "GET", "/readyz").status, 200);
  EXPECT_EQ(member(rawRequest(idle.port(), "GET", "/status").body, "mining_stopped"), "");
  EXPECT_NE(rawRequest(idle.port(), "GET", "/metrics").body.find("\nkestrel_chain_full 1\n"), std::string::npos);
}
#endif

// A real Prometheus from the distribution scrapes a running node and sees its height.
TEST(ServiceProcess, APrometheusScrapesTheNodeAndSeesTheHeightOfItsStatus) {
  const std::string prometheus = onPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (cmake/install-deps.sh test installs it)";
  TempDir tmp;
  const std::string d = tmp / "node";
  AgentStopper agents({d});
  Program mine(tmp.path(), {"mine", "--data", d, "--blocks", "3", "--quiet"});
  ASSERT_TRUE(exitedWith(mine.wait(), 0)) << mine.err();
  EXPECT_EQ(mine.err(), "");  // --quiet: none of the "Accepted" lines

  const std::string rpc = freeEndpoint();
  Program node(tmp.path(), {"start", "--data", d, "--listen", freeEndpoint(), "--rpc", rpc});
  std::string height;
  ASSERT_TRUE(waitUntil(
      [&] {
        test::RawReply s = rawRequest(portOf(rpc), "GET", "/status");
        height = member(s.body, "block_height");
        return s.status == 200;
      },
      120s))
      << node.err();
  ASSERT_EQ(height, "3");

  const std::string web = freeEndpoint();
  test::writeAll(tmp / "prometheus.yml",
                 "global:\n"
                 "  scrape_interval: 1s\n"
                 "  scrape_timeout: 1s\n"
                 "scrape_configs:\n"
                 "  - job_name: kestrel\n"
                 "    static_configs:\n"
                 "      - targets: ['" +
                     rpc + "']\n");
  Program server(tmp.path(), prometheus,
                 {"--config.file=" + (tmp / "prometheus.yml"), "--storage.tsdb.path=" + (tmp / "tsdb"),
                  "--web.listen-address=" + web, "--log.level=warn"},
                 std::nullopt);
  std::string seen, last;
  ASSERT_TRUE(waitUntil(
      [&] {
        test::RawReply q = rawRequest(portOf(web), "GET", "/api/v1/query?query=kestrel_block_height");
        last = q.body;
        // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[T,"3"]}]}}
        const size_t at = q.body.find("\"value\":[");
        if (q.status != 200 || at == std::string::npos) return false;
        const size_t open = q.body.find(",\"", at);
        const size_t close = q.body.find('"', open + 2);
        seen = q.body.substr(open + 2, close - open - 2);
        return true;
      },
      120s))
      << last << server.err();
  EXPECT_EQ(seen, height);
  test::RawReply up = rawRequest(portOf(web), "GET", "/api/v1/query?query=up%7Bjob%3D%22kestrel%22%7D");
  EXPECT_NE(up.body.find("\"value\":["), std::string::npos) << up.body;
  EXPECT_NE(up.body.find(",\"1\"]"), std::string::npos) << up.body;

  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait(60s).has_value());
  node.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(node.wait(), 0)) << node.err();
}

// An installed program (its directory not writable by the user) started with no argument
// by a normal user keeps its data in the user's data directory. Needs root to become
// another user; CI runs as root.
TEST(ServiceProcess, WithoutArgumentsANormalUserGetsAPerUserDataDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string setpriv = onPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // Not under TMPDIR, which the tests may keep private to root: the user must reach it.
  std::string made = "/tmp/kestrel-user-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{made};
  ::chmod(made.c_str(), 0755);
  const std::string home = made + "/home";
  const std::string bin = made + "/bin";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(bin);
  // The browser opener of the default start, recorded instead of run.
  test::writeScript(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" > \"$HOME/opened\"\n");
  ::chmod(home.c_str(), 0700);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string rpc = freeEndpoint();
  const std::string data = home + "/.local/share/kestrel-core/DataNode1";
  AgentStopper agents({data});
  Program node(made, setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kestrel::test::binaryPath()},
               std::vector<std::string>{"HOME=" + home, "PATH=" + bin + ":/usr/bin:/bin",
                                        "KESTREL_LISTEN=" + freeEndpoint(), "KESTREL_RPC=" + rpc});
  ASSERT_TRUE(
      waitUntil([&] { return rawRequest(portOf(rpc), "GET", "/healthz").status == 200 || node.wait(0ms).has_value(); },
                120s))
      << node.err();
  ASSERT_FALSE(node.wait(0ms).has_value()) << node.err();
  EXPECT_TRUE(std::filesystem::exists(data + "/wallet.TESTNET.json"));
  EXPECT_NE(node.err().find("Data directory " + data + " (per user: the program's own directory is not writable)"),
            std::string::npos)
      << node.err();
  node.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(node.wait(), 0)) << node.err();
  EXPECT_NE(node.err().find("Stopping: signal SIGTERM"), std::string::npos) << node.err();
}

}  // namespace
}  // namespace kestrel
