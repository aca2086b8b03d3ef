// The send and status commands against a real node's control API.
#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "consensus/amount.h"
#include "main/commands.h"
#include "main/rpc_client.h"
#include "network/api/control_api.h"
#include "support/http_fixture.h"
#include "support/ports.h"

namespace kestrel {
namespace {

using namespace kestrel::testing;

class ClientCommands : public ::testing::Test {
 protected:
  void start(size_t blocks) {
    node_ = makeNode(blocks, nodeDir_.path());
    // A port of this process alone: once the server stopped, nothing else listens there.
    NodeTestAccess::rpcEndpoint(*node_) = "127.0.0.1:" + std::to_string(testports::reservePort());
    server_ = std::make_unique<ServerThread>(*node_);
    ASSERT_GT(server_->port(), 0);
    std::filesystem::copy_file(fixtureDir() + "/wallet.TESTNET.json", walletDir_.path() + "/wallet.TESTNET.json");
  }
  std::string rpc() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  SendOptions send(const std::string& amount) const {
    SendOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc();
    o.to = fixtureSecondWallet().Address;
    o.amount = amount;
    o.fee = "0.00001000";
    return o;
  }
  std::map<std::string, Transaction> pending() const {
    return node_->pendingTransactions();
  }

  TempDir nodeDir_, walletDir_;
  std::shared_ptr<Node> node_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(ClientCommands, StatusPrintsTheEighteenMembersIndented) {
  start(3);
  ::testing::internal::CaptureStdout();
  Error err = cmdStatus(rpc());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  const std::string expected = json::indent(encodeStatus(node_->status())) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.rfind("{\n  \"authenticated_peers\": [],\n  \"block_height\": 3,\n", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
}

TEST_F(ClientCommands, StatusWithoutANodeFailsAndPrintsNothing) {
  start(0);
  const std::string address = rpc();
  (void)server_->stopAndJoin();   // the server's own result is not under test here
  ::testing::internal::CaptureStdout();
  Error err = cmdStatus(address);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("RPC rejected"), std::string::npos);
}

TEST_F(ClientCommands, SendPaysTheRecipientWithChangeAndPrintsTheID) {
  start(3);
  ::testing::internal::CaptureStdout();
  Error err = cmdSend(send("1.25"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();

  auto mempool = pending();
  ASSERT_EQ(mempool.size(), 1u);
  const auto& [id, tx] = *mempool.begin();
  EXPECT_EQ(out, "TESTNET transaction submitted: " + id + "\n");
  ASSERT_TRUE(tx.Outputs.has_value());
  int64_t toRecipient = 0, change = 0, in = 0;
  for (const Output& o : *tx.Outputs) (o.Owner == fixtureSecondWallet().Address ? toRecipient : change) += o.Amount;
  for (const Input& i : *tx.Inputs)
    for (const AvailableUTXO& u : node_->spendable(node_->wallet().Address))
      if (u.TxID == i.TxID && u.Index == i.Index) in += u.Amount;
  EXPECT_EQ(toRecipient, 125000000);
  EXPECT_EQ(in - toRecipient - change, 1000);   // the default fee
  for (const Output& o : *tx.Outputs) {
    if (o.Owner != fixtureSecondWallet().Address) {
      EXPECT_EQ(o.Owner, node_->wallet().Address);
    }
  }

  // The same transaction posted again is already known.
  std::map<std::string, std::string> reply;
  err = httpJSON("POST", "http://" + rpc() + "/transaction", encode(tx), intoTextMap(reply));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "RPC rejected (400 Bad Request): transaction already in mempool");

  // Another payment leaves the output the pending transfer spends and takes the other
  // one; a third finds nothing free until the next block.
  ::testing::internal::CaptureStdout();
  err = cmdSend(send("1.5"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("TESTNET transaction submitted: ", 0), 0u);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(pending().size(), 2u);
  ::testing::internal::CaptureStdout();
  err = cmdSend(send("1"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "insufficient spendable funds: 0.00000000 KRL spendable now, 2.24998000 KRL pending; wait for the next "
            "block");
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(ClientCommands, SendFailuresSubmitNothing) {
  start(3);
  struct Case {
    std::string name;
    SendOptions options;
    std::string error;   // exact text
  };
  SendOptions noTo = send("1");
  noTo.to = "";
  SendOptions badAmount = send("1.2.3");
  badAmount.data = walletDir_.path() + "/missing";   // amounts are checked before the wallet
  SendOptions emptyAmount = send("");
  SendOptions badFee = send("1");
  badFee.fee = "-1";
  SendOptions tooMuch = send("100");
  std::vector<Case> cases = {
      {"no recipient", noTo, "invalid send address or amount"},
      {"bad amount", badAmount, parseAmount("1.2.3").err.message()},
      {"empty amount", emptyAmount, parseAmount("").err.message()},
      {"bad fee", badFee, parseAmount("-1").err.message()},
      {"too much", tooMuch, "insufficient spendable funds"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    Error err = cmdSend(c.options);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
  EXPECT_TRUE(pending().empty());
}

TEST_F(ClientCommands, SendFromAnEmptyWalletOrAMissingOne) {
  start(0);
  Error err = cmdSend(send("1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "insufficient spendable funds");

  TempDir empty;
  SendOptions o = send("1");
  o.data = empty.path();
  err = cmdSend(o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.notFound()) << err.message();
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));   // the wallet is never created
}

}  // namespace
}  // namespace kestrel
