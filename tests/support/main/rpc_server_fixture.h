// Test helpers for the node's HTTP server: nodes filled from the long-chain fixture, and
// the node's whole server (dashboard and control API) on a free loopback port, with the
// raw client of http_client.h. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/json.h"
#include "consensus/pow.h"
#include "consensus/wallet.h"
#include "main/rpc_server.h"
#include "store/file.h"
#include "store/wallet_file.h"
#include "support/network/api/api_server.h"
#include "support/network/http/http_client.h"
#include "support/network/http/server_thread.h"

namespace kestrel::test {

// The node's server (rpcServer: the dashboard's routes and the control API) on its own
// thread. The node must outlive it.
class ServerThread : public HTTPServerThread {
 public:
  explicit ServerThread(Node& node, HTTPServerOptions options = {})
      : HTTPServerThread([&node](const StopSignal& stop,
                                 const HTTPServerOptions& o) { return rpcServer(node, stop, o); },
                         std::move(options)) {}
};

}  // namespace kestrel::test
