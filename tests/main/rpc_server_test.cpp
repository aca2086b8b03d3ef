// The node's whole server (rpcServer) over real loopback connections: the loopback rule
// and its log line, and the dashboard, the control API and the Host check mounted
// together. The server itself is tested in tests/network/http, the routes in
// tests/network/api.
#include <strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "consensus/hash.h"
#include "consensus/spend.h"
#include "dashboard/dashboard.h"
#include "main/rpc_server.h"
#include "network/http/server.h"
#include "support/main/rpc_server_fixture.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

const char* const kLoopbackOnly = "HTTP control API MUST bind to loopback only";

TEST(RPCServer, RefusesANonLoopbackAddressWithoutListening) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  StopSignal stop;
  for (const char* rpc : {"localhost:0", "0.0.0.0:0", ":0"}) {
    NodeTestAccess::rpcEndpoint(*node) = rpc;
    int listened = -1;
    HTTPServerOptions o;
    o.onListening = [&](int port) { listened = port; };
    Error err = rpcServer(*node, stop, o);  // returns at once: stop is never closed
    ASSERT_TRUE(err) << rpc;
    EXPECT_EQ(err.message(), kLoopbackOnly);
    EXPECT_EQ(listened, -1);
  }
}

TEST(RPCServer, LogsItsAddressAndReportsAnAddressInUse) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view m) {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(m);
  });
  TempDir dir;
  auto first = makeNode(0, dir.path());
  ServerThread server(*first);
  ASSERT_GT(server.port(), 0);

  auto second = makeNode(0, dir.path());
  NodeTestAccess::rpcEndpoint(*second) = "127.0.0.1:" + std::to_string(server.port());
  StopSignal stop;
  Error err = rpcServer(*second, stop);
  ASSERT_TRUE(err);
  EXPECT_NE(strcasestr(err.message().c_str(), "address already in use"), nullptr) << err.message();
  setLogSink(nullptr);

  std::lock_guard<std::mutex> l(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Local-only status API http://127.0.0.1:0/status"), lines.end());
  // Written before listening, so also for the server that could not listen.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Local-only status API http://" + second->rpcEndpoint() + "/status"),
            lines.end());
}

// One server: the dashboard's page for every GET path without a route, the API's routes,
// and the Host check in front of both.
TEST(RPCServer, MountsTheDashboardTheAPIAndTheHostCheckTogether) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node);
  const int port = server.port();

  for (const char* path :
       {"/", "/transaction", "/status/", "/favicon.ico", "/index.html", "/Status", "/?address=x", "/blocks/1"}) {
    RawReply r = rawRequest(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Content-Security-Policy"), kDashboardCSP) << path;
    EXPECT_EQ(r.body, dashboardPage()) << path;
  }

  RawReply status = rawRequest(port, "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_NE(status.body.find(node->wallet().Address), std::string::npos) << status.body;
  EXPECT_EQ(rawRequest(port, "GET", "/peers").body, "{}\n");
  EXPECT_EQ(rawRequest(port, "GET", "/utxos?address=" + node->wallet().Address).status, 200);
  EXPECT_EQ(rawRequest(port, "PUT", "/transaction").header("Allow"), "GET, HEAD, POST");

  const std::string p = std::to_string(port);
  for (const std::string& path :
       std::vector<std::string>{"/status", "/utxos?address=" + node->wallet().Address, "/", "/node"}) {
    RawReply r = rawRequest(port, "GET", path, "", "Host: evil.example:" + p + "\r\n");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "http: host not allowed\n") << path;
    EXPECT_EQ(r.raw.find(node->wallet().Address), std::string::npos) << path;
  }

  // A payment posted to the whole server reaches the node's mempool.
  Result<Transaction> tx =
      makeSpend(node->wallet(), node->spendable(node->wallet().Address), fixtureSecondWallet().Address, 1000, 1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  RawReply posted = rawRequest(port, "POST", "/transaction", encode(tx.value));
  EXPECT_EQ(posted.status, 200) << posted.raw;
  EXPECT_EQ(posted.body,
            "{\"status\":\"accepted to testnet mempool\",\"transaction_id\":\"" + transactionID(tx.value) + "\"}\n");
  ReaderLock l(NodeTestAccess::mutex(*node));
  EXPECT_EQ(NodeTestAccess::mempool(*node).transactions().count(transactionID(tx.value)), 1u);
}

TEST(Stop, BeforeServingStartsStillEndsTheServer) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  StopSignal stop;
  stop.close();
  Error err = rpcServer(*node, stop);
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace kestrel
