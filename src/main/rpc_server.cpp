#include "main/rpc_server.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "dashboard/dashboard.h"
#include "network/api/control_api.h"
#include "network/api/dashboard_api.h"
#include "network/http/loopback.h"
#include "main/version.h"
#include "network/api/service_api.h"
#include "network/http/router.h"

namespace kestrel {

Error rpcServer(Node& node, const StopSignal& stop, const HTTPServerOptions& options, const ServiceOptions& service) {
  const std::string& rpc = node.rpcEndpoint();
  Result<std::pair<std::string, int>> endpoint = loopbackEndpoint(rpc);
  if (endpoint.err) return endpoint.err;

  // Only requests addressed to this server by a loopback name and its port are answered;
  // the port is the one bound (a configured 0 becomes a real port once listening).
  auto port = std::make_shared<std::atomic<int>>(endpoint.value.second);
  HTTPServerOptions serving = options;
  serving.bodyLimit = kTransactionBodyLimit;
  serving.onListening = [port, report = options.onListening](int bound) {
    port->store(bound);
    if (report) report(bound);
  };
  Router router;
  router.setGuard(loopbackHostGuard(port));
  router.setObserver(httpMetricsObserver());
  dashboardHTTP(router, DashboardSource{[&node] { return node.recentBlocks(kDashboardRecentBlocks); }});
  // The transaction route and the dashboard's block route share one index of the chain.
  auto index = std::make_shared<TxIndex>();
  rpcRoutes(node, router, index);
  dashboardAPIRoutes(node, router, index);
  ServiceOptions withVersion = service;
  if (withVersion.version.empty()) withVersion.version = std::string(programVersion());
  serviceRoutes(node, router, withVersion);

  logf("Local-only status API http://%s/status", rpc.c_str());
  return serveHTTP(router, rpc, endpoint.value.first, endpoint.value.second, stop, serving);
}

}  // namespace kestrel
