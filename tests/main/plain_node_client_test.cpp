// send, consolidate and wallet --rpc through a node whose control API has no wallet route:
// only "GET /status", "GET /utxos", "GET /peers" and "POST /transaction", with the
// dashboard page answering every other GET path (an older node, or another implementation
// of the control API). The commands fall back to the node's list of spendable outputs; a
// transport failure or the node's refusal does not make them fall back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/spend.h"
#include "dashboard/dashboard.h"
#include "main/commands.h"
#include "main/rpc_client.h"
#include "network/api/control_api.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "support/main/console.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/reserved_ports.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
using namespace kestrel::test;

constexpr int64_t kFee = 1000;  // the default fee
const char* const kNote = "has no wallet route (GET /wallet): it is an older or foreign node";

// What the node answers for "GET /wallet".
enum class WalletAnswer {
  kDashboardPage,  // the dashboard's "GET /" answers every unrouted GET path
  kNotFound,       // no catch-all: the router's 404
  kOtherJSON,      // a JSON object that is not the wallet record of the address asked for
  kRefusal,        // the node refuses the request (503): no fallback
  kDashboardOnly,  // a server with the dashboard page and no control API at all
};

// What one command wrote to its console's output and error stream, and its error.
struct Outcome {
  Error err;
  std::string out, errText;
};
Outcome capture(const std::function<Error(const Console&)>& command) {
  test::StringConsole console;
  Outcome r;
  r.err = command(console);
  r.errText = console.err.str();
  r.out = console.out.str();
  return r;
}

class PlainNode : public ::testing::Test {
 protected:
  // A node with the fixture's first `blocks` blocks, mined by the fixture wallet, whose
  // copy is the client's wallet.
  void start(size_t blocks, WalletAnswer answer) {
    node_ = makeNode(blocks, nodeDir_.path());
    router_ = std::make_unique<Router>();
    router_->setGuard([this](const HTTPRequest& req, HTTPResponse&) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req.method + " " + req.path);
      return true;
    });
    if (answer != WalletAnswer::kNotFound) {
      dashboardHTTP(*router_, DashboardSource{[node = node_] { return node->recentBlocks(kDashboardRecentBlocks); }});
    }
    if (answer != WalletAnswer::kDashboardOnly) controlRoutes(*node_, *router_);
    if (answer == WalletAnswer::kOtherJSON) {
      router_->handle("GET", "/wallet", [](const HTTPRequest&, HTTPResponse& res) {
        writeJSON(res, "{\"address\":\"" + std::string(40, 'c') + "\",\"balance\":7}");
      });
    }
    if (answer == WalletAnswer::kRefusal) {
      router_->handle("GET", "/wallet",
                      [](const HTTPRequest&, HTTPResponse& res) { httpError(res, 503, "wallet view unavailable"); });
    }
    server_ = std::make_unique<HTTPServerThread>([this](const StopSignal& stop, const HTTPServerOptions& o) {
      return serveHTTP(*router_, "127.0.0.1:0", "127.0.0.1", 0, stop, o);
    });
    ASSERT_GT(server_->port(), 0);
    std::filesystem::copy_file(fixtureDir() + "/wallet.TESTNET.json", walletDir_.path() + "/wallet.TESTNET.json",
                               std::filesystem::copy_options::overwrite_existing);
    rpc_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    if (server_) (void)server_->stopAndJoin();
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void clearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

  SendOptions send(const std::string& amount) const {
    SendOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc_;
    o.to = fixtureSecondWallet().Address;
    o.amount = amount;
    o.fee = "0.00001000";
    return o;
  }
  WalletOptions wallet(bool json) const {
    WalletOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc_;
    o.json = json;
    return o;
  }
  ConsolidateOptions consolidate(int64_t maxTx, bool json) const {
    ConsolidateOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc_;
    o.fee = "0.00001000";
    o.maxTx = maxTx;
    o.json = json;
    return o;
  }
  std::string address() const { return fixtureWallet().Address; }

  TempDir nodeDir_, walletDir_;
  std::shared_ptr<Node> node_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HTTPServerThread> server_;
  std::string rpc_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(PlainNode, SendPaysWithMakeSpendOverTheNodesOutputs) {
  const WalletAnswer answers[] = {WalletAnswer::kDashboardPage, WalletAnswer::kNotFound, WalletAnswer::kOtherJSON};
  for (WalletAnswer answer : answers) {
    SCOPED_TRACE(static_cast<int>(answer));
    start(3, answer);
    const std::vector<AvailableUTXO> outputs = node_->spendable(address());
    ASSERT_EQ(outputs.size(), 2u);
    // Exactly what makeSpend builds from the node's list in the order received.
    Result<Transaction> expected = makeSpend(fixtureWallet(), outputs, fixtureSecondWallet().Address, 125000000, kFee);
    ASSERT_FALSE(expected.err) << expected.err.message();
    const std::string id = transactionID(expected.value);

    Outcome r = capture([&](const Console& console) { return cmdSend(console, send("1.25")); });
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, "TESTNET transaction submitted: " + id + "\n");
    EXPECT_NE(r.errText.find(kNote), std::string::npos) << r.errText;
    // After the payment, the status tells whether the node can pass it on.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /wallet", "GET /utxos", "POST /transaction", "GET /status"}));
    const std::map<std::string, Transaction> pending = node_->pendingTransactions();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->first, id);
    EXPECT_EQ(encode(pending.begin()->second), encode(expected.value));

    // The node's list still holds the output the pending payment spends, so a second
    // payment in the same block interval takes it again and the node refuses it.
    r = capture([&](const Console& console) { return cmdSend(console, send("1")); });
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message().rfind("RPC rejected (400 Bad Request): ", 0), 0u) << r.err.message();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(node_->pendingCount(), 1u);

    // Failures of the payment itself are those of makeSpend, after the note.
    r = capture([&](const Console& console) { return cmdSend(console, send("100")); });
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "insufficient spendable funds");
    EXPECT_NE(r.errText.find(kNote), std::string::npos) << r.errText;
    (void)server_->stopAndJoin();
    server_.reset();
    clearRequests();
  }
}

TEST_F(PlainNode, WalletShowsTheSpendableSumOfTheNodesList) {
  start(3, WalletAnswer::kDashboardPage);
  // The wallet directory holds no chain: the first lines are the local wallet's, the
  // spendable amount is the node's list of two mature coinbase outputs.
  Outcome text = capture([&](const Console& console) { return cmdWallet(console, wallet(false)); });
  ASSERT_FALSE(text.err) << text.err.message();
  EXPECT_EQ(text.out, "TESTNET wallet address: " + address() +
                          "\nHeight: 0\nTotal balance: 0.00000000 KRL\n"
                          "Spendable now: 5.00000000 KRL (2 outputs)\nPending out: unknown\nPending in: unknown\n");
  EXPECT_NE(text.errText.find(kNote), std::string::npos) << text.errText;

  Outcome js = capture([&](const Console& console) { return cmdWallet(console, wallet(true)); });
  ASSERT_FALSE(js.err) << js.err.message();
  EXPECT_EQ(js.out, "{\"address\":\"" + address() +
                        "\",\"balance\":0,\"height\":0,\"history\":[],\"immature\":null,\"node\":true,\"outputs\":2,"
                        "\"pending_in\":null,\"pending_out\":null,\"spendable\":500000000}\n");
  EXPECT_NE(js.errText.find(kNote), std::string::npos) << js.errText;
  EXPECT_TRUE(json::parse(js.out).ok());
}

TEST_F(PlainNode, ConsolidateMakesOneTransactionPerRun) {
  // 149 mature coinbase outputs of 2.5 KRL: two transactions through a node with the
  // wallet route (100 and 49 inputs), one through this one.
  start(150, WalletAnswer::kDashboardPage);
  const std::vector<AvailableUTXO> outputs = node_->spendable(address());
  ASSERT_EQ(outputs.size(), 149u);
  Outcome r = capture([&](const Console& console) { return cmdConsolidate(console, consolidate(20, true)); });
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.errText.find(kNote), std::string::npos) << r.errText;
  EXPECT_NE(r.errText.find("consolidate makes one transaction per run"), std::string::npos) << r.errText;

  const std::map<std::string, Transaction> pending = node_->pendingTransactions();
  ASSERT_EQ(pending.size(), 1u);
  const Transaction& tx = pending.begin()->second;
  ASSERT_TRUE(tx.Inputs.has_value());
  ASSERT_TRUE(tx.Outputs.has_value());
  EXPECT_EQ(tx.Inputs->size(), 100u);
  ASSERT_EQ(tx.Outputs->size(), 1u);
  EXPECT_EQ(tx.Outputs->at(0).Owner, address());
  EXPECT_EQ(tx.Outputs->at(0).Amount, 100 * int64_t{250000000} - kFee);
  EXPECT_EQ(r.out, "{\"left\":49,\"transactions\":[{\"amount\":" + std::to_string(100 * int64_t{250000000} - kFee) +
                       ",\"inputs\":100,\"txid\":\"" + pending.begin()->first + "\"}]}\n");

  // A second run before the next block takes the same outputs again: the node refuses
  // it, and nothing more is pending.
  r = capture([&](const Console& console) { return cmdConsolidate(console, consolidate(20, false)); });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("RPC rejected (400 Bad Request): ", 0), 0u) << r.err.message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(node_->pendingCount(), 1u);
}

// An endpoint whose server has no control API: the fallback's own request fails too, and
// the error says what to check.
TEST_F(PlainNode, AServerWithoutTheControlAPIIsNamedAsSuch) {
  start(3, WalletAnswer::kDashboardOnly);
  Outcome r = capture([&](const Console& console) { return cmdSend(console, send("1")); });
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(ErrorCode::kUnsupported));
  EXPECT_EQ(r.err.message().rfind(rpc_ + " answers neither GET /wallet nor GET /utxos as a node's control API does; "
                                         "is it the --rpc endpoint of a running node? (json: ",
                                  0),
            0u)
      << r.err.message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.errText.find(kNote), std::string::npos) << r.errText;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /wallet", "GET /utxos"}));
  EXPECT_EQ(node_->pendingCount(), 0u);
}

// A node that cannot be reached, and one that refuses "GET /wallet": every command fails
// with that error, asks nothing more, posts nothing and notes nothing.
TEST_F(PlainNode, TransportFailuresAndRefusalsDoNotFallBack) {
  start(3, WalletAnswer::kRefusal);
  const std::string refusing = rpc_;
  const int free = test::reservePort();  // nothing listens there
  ASSERT_GT(free, 0);
  const std::string unreachable = "127.0.0.1:" + std::to_string(free);

  struct Command {
    std::string name;
    std::function<Error(const Console&, const std::string& rpc)> run;
  };
  const std::vector<Command> commands = {
      {"send",
       [&](const Console& console, const std::string& rpc) {
         SendOptions o = send("1");
         o.rpc = rpc;
         return cmdSend(console, o);
       }},
      {"wallet",
       [&](const Console& console, const std::string& rpc) {
         WalletOptions o = wallet(true);
         o.rpc = rpc;
         return cmdWallet(console, o);
       }},
      {"consolidate",
       [&](const Console& console, const std::string& rpc) {
         ConsolidateOptions o = consolidate(20, true);
         o.rpc = rpc;
         return cmdConsolidate(console, o);
       }},
  };
  for (const Command& c : commands) {
    clearRequests();
    Outcome r = capture([&](const Console& console) { return c.run(console, refusing); });
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.message(), "RPC rejected (503 Service Unavailable): wallet view unavailable") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.errText.find(kNote), std::string::npos) << c.name << ": " << r.errText;
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /wallet"}) << c.name;

    r = capture([&](const Console& console) { return c.run(console, unreachable); });
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.err.is(ErrorCode::kUnsupported)) << c.name;
    EXPECT_EQ(r.err.message().find("RPC rejected"), std::string::npos) << c.name << ": " << r.err.message();
    EXPECT_NE(r.err.message().find(unreachable), std::string::npos) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.errText.find(kNote), std::string::npos) << c.name << ": " << r.errText;
  }
  EXPECT_EQ(node_->pendingCount(), 0u);
}

}  // namespace
}  // namespace kestrel
