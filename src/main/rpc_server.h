// The loopback HTTP server of a running node: the dashboard's routes, then the control
// API's, served on the node's control endpoint.
#pragma once

#include "base/error.h"
#include "network/api/service_api.h"
#include "network/http/server.h"
#include "network/netbase/stop.h"
#include "network/node/node.h"

namespace kestrel {

// Checks the node's control endpoint (loopbackEndpoint), registers "GET /", "GET
// /logo.png", "GET /blocks", then "GET /status", "GET /utxos", "GET /peers", "POST
// /transaction", the dashboard's "GET /node", the wallet's "GET /wallet" and "GET /tx", and
// "GET /metrics", "GET /healthz" and "GET /readyz" (service_api.h, with `service`); counts
// every request (httpMetricsObserver); logs "Local-only status API
// http://<endpoint>/status" and serves until `stop` is closed (see serveHTTP). Blocks; run
// it on its own thread. The node and `stop` must outlive the call.
Error rpcServer(Node& node, const StopSignal& stop, const HTTPServerOptions& options = {},
                const ServiceOptions& service = {});

}  // namespace kestrel
