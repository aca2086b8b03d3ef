#include "main/rpc_server.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "dashboard/dashboard.h"
#include "network/api/control_api.h"
#include "network/http/loopback.h"
#include "network/http/router.h"

namespace kestrel {

Error rpcServer(Node& node, const StopSignal& stop, const HTTPServerOptions& options) {
  const std::string& rpc = node.rpcEndpoint();
  Result<std::pair<std::string, int>> endpoint = loopbackEndpoint(rpc);
  if (endpoint.err) return endpoint.err;

  Router router;
  dashboardHTTP(router, DashboardSource{[&node] { return node.recentBlocks(kDashboardRecentBlocks); }});
  rpcRoutes(node, router);

  logf("Local-only status API http://%s/status", rpc.c_str());
  return serveHTTP(router, rpc, endpoint.value.first, endpoint.value.second, stop, options);
}

}  // namespace kestrel
