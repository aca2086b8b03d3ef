// A node filled by hand from the fixture chain, and the control API's routes (rpcRoutes:
// status, UTXOs, peers, transactions, wallet) served for it on a free loopback port on a
// thread of their own, without the dashboard and the program around them.
//
//   test::TempDir dir;
//   auto node = test::makeNode(3, dir.path());
//   test::APIServerThread server(*node);
//   test::RawReply r = test::rawRequest(server.port(), "GET", "/status");
//
// The node must outlive the server thread; the thread is joined by its destructor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "consensus/chain.h"
#include "network/api/control_api.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "network/node/node.h"
#include "support/network/http/server_thread.h"
#include "support/store/fixture_wallets.h"

namespace kestrel::test {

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

// The control API's routes for `node` (rpcRoutes), served on a free loopback port.
class APIServerThread : public HTTPServerThread {
 public:
  explicit APIServerThread(Node& node, HTTPServerOptions options = {})
      : HTTPServerThread(
            [&node](const StopSignal& stop, const HTTPServerOptions& o) {
              Router router;
              rpcRoutes(node, router);
              return serveHTTP(router, "127.0.0.1:0", "127.0.0.1", 0, stop, o);
            },
            std::move(options)) {}
};

}  // namespace kestrel::test
