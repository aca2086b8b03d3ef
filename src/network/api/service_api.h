// The routes a service manager and a monitoring system use: "GET /metrics" (the Prometheus
// text format: the node's height, tip time, peers, mempool and mining setting read at the
// request, every counter and histogram of the process's registry, and the process
// metrics), "GET /healthz" (200 while the node serves) and "GET /readyz" (200 once the node
// can do its work, 503 with the reason otherwise). They sit behind the same Host check as
// every other route of the control API.
#pragma once

#include <cstddef>
#include <string>

#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

struct ServiceOptions {
  // Bootstrap peers the node was started with: while there are some, the node is ready
  // only with an authenticated peer or when it mines.
  size_t configuredPeers = 0;
  // Shown as the "version" label of kestrel_build_info.
  std::string version;
};

// The whole body of "GET /metrics".
std::string renderMetrics(const Node& node, const ServiceOptions& options);

// The body and status of "GET /readyz": {"authenticated_peers":N,"configured_peers":M,
// "mining":B,"ready":true} with 200, or the same with "ready":false and a "reason" and 503:
// the node's impediments (Node::impediments), and no peer while there are bootstrap peers
// and the node does not mine.
struct Readiness {
  int status = 200;
  std::string body;  // canonical JSON
};
Readiness readiness(const Node& node, const ServiceOptions& options);

// Registers "GET /metrics", "GET /healthz" and "GET /readyz". The node must outlive the
// router.
void serviceRoutes(const Node& node, Router& router, ServiceOptions options);

// An observer for Router::setObserver that counts requests by route and status
// (kestrel_http_requests_total) and times them by route
// (kestrel_http_request_duration_seconds); requests the router or its guard answered
// count under the route "none".
Router::Observer httpMetricsObserver();

}  // namespace kestrel
