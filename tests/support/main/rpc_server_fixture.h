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
#include "network/node/node.h"
#include "store/file.h"
#include "store/wallet_file.h"
#include "support/fixture_wallets.h"
#include "support/http_client.h"
#include "support/server_thread.h"

namespace kestrel::testing {

// An offline-style node filled by hand: the fixture's first `blocks` blocks, the fixture
// miner's wallet, a data directory for the chain file, and the control API on a free port.
inline std::shared_ptr<Node> makeNode(size_t blocks, const std::string& dataDir) {
  NodeSetup setup;
  Result<Chain> chain = replay(fixtureBlocks(blocks), systemClockSeconds());
  EXPECT_FALSE(chain.err) << chain.err.message();
  setup.chain = std::move(chain.value);
  setup.wallet = fixtureWallet();
  setup.dataDir = dataDir;
  setup.chainFile = dataDir + "/chain.TESTNET.json";
  setup.rpc = "127.0.0.1:0";
  return std::make_shared<Node>(std::move(setup));
}

// The node's server (rpcServer: the dashboard's routes and the control API) on its own
// thread. The node must outlive it.
class ServerThread : public HTTPServerThread {
 public:
  explicit ServerThread(Node& node, HTTPServerOptions options = {})
      : HTTPServerThread([&node](const StopSignal& stop,
                                 const HTTPServerOptions& o) { return rpcServer(node, stop, o); },
                         std::move(options)) {}
};

}  // namespace kestrel::testing
