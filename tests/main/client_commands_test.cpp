// The send and status commands against a real node's control API.
#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "consensus/amount.h"
#include "main/commands.h"
#include "main/rpc_client.h"
#include "main/wallet_client.h"
#include "network/api/control_api.h"
#include "support/main/console.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/reserved_ports.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

// Runs the client commands as a separate client would: start() builds a node with the given number
// of blocks, serves its API on a port of its own and puts a wallet file in a second directory, so
// a command gets just an address and a data directory. Tests then look straight into the node,
// through pending() or node_, to see what a command really did there. server_ is declared last so
// that it is destroyed first, while the node it serves and the directories still exist.
class ClientCommands : public ::testing::Test {
 protected:
  // Has to run before rpc() or send(), which read the server's port. It returns void because
  // ASSERT_GT can be used in no other kind of function.
  void start(size_t blocks) {
    node_ = makeNode(blocks, nodeDir_.path());
    // A port of this process alone: once the server stopped, nothing else listens there.
    NodeTestAccess::rpcEndpoint(*node_) = "127.0.0.1:" + std::to_string(test::reservePort());
    server_ = std::make_unique<ServerThread>(*node_);
    ASSERT_GT(server_->port(), 0);
    std::filesystem::copy_file(fixtureDir() + "/wallet.TESTNET.json", walletDir_.path() + "/wallet.TESTNET.json");
  }
  std::string rpc() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // A payment that should go through, if the wallet has the funds; tests change single fields of
  // the copy to make it fail. The fee is 1000 units, at 100000000 units to 1 KRL.
  SendOptions send(const std::string& amount) const {
    SendOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc();
    o.to = fixtureSecondWallet().Address;
    o.amount = amount;
    o.fee = "0.00001000";
    return o;
  }
  std::map<std::string, Transaction> pending() const { return node_->pendingTransactions(); }

  TempDir nodeDir_, walletDir_;
  std::shared_ptr<Node> node_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(ClientCommands, StatusPrintsTheEighteenMembersIndented) {
  start(3);
  test::StringConsole console;
  Error err = cmdStatus(console, rpc());
  std::string out = console.out.str();
  ASSERT_FALSE(err) << err.message();
  // Encoded from the node's status a second time, after the command, so the comparison relies on
  // nothing changing the node in between; no block is mined here.
  const std::string expected = json::indent(encodeStatus(node_->status())) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.rfind("{\n  \"authenticated_peers\": [],\n  \"block_height\": 3,\n", 0), 0u) << out;
  // Eighteen members on a line each, the empty peer list included, plus the lines of the two
  // braces make 20.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
}

TEST_F(ClientCommands, StatusWithoutANodeFailsAndPrintsNothing) {
  start(0);
  // Taken while the server still runs, since rpc() asks the server for its port.
  const std::string address = rpc();
  (void)server_->stopAndJoin();  // the server's own result is not under test here
  test::StringConsole console;
  Error err = cmdStatus(console, address);
  EXPECT_EQ(console.out.str(), "");
  ASSERT_TRUE(err);
  // "RPC rejected" begins the error for an answer with a failure status, so its absence shows that
  // the failure was in reaching the node.
  EXPECT_EQ(err.message().find("RPC rejected"), std::string::npos);
}

TEST_F(ClientCommands, SendPaysTheRecipientWithChangeAndPrintsTheID) {
  // Three blocks give the wallet two spendable outputs of 2.5 KRL, from blocks 1 and 2, and one
  // immature coinbase from block 3. The three sends below depend on exactly this.
  start(3);
  test::StringConsole console;
  Error err = cmdSend(console, send("1.25"));
  std::string out = console.out.str();
  ASSERT_FALSE(err) << err.message();

  auto mempool = pending();
  ASSERT_EQ(mempool.size(), 1u);
  const auto& [id, tx] = *mempool.begin();
  EXPECT_EQ(out, "TESTNET transaction submitted: " + id + "\n");
  ASSERT_TRUE(tx.Outputs.has_value());
  // The transaction's inputs name outputs but carry no amounts used here, so their value is looked
  // up in the node's spendable outputs. That list has to keep outputs a pending transfer already
  // spends, or the sum would stay 0.
  int64_t toRecipient = 0, change = 0, in = 0;
  for (const Output& o : *tx.Outputs) (o.Owner == fixtureSecondWallet().Address ? toRecipient : change) += o.Amount;
  for (const Input& i : *tx.Inputs)
    for (const AvailableUTXO& u : node_->spendable(node_->wallet().Address))
      if (u.TxID == i.TxID && u.Index == i.Index) in += u.Amount;
  EXPECT_EQ(toRecipient, 125000000);
  // The fee is what the outputs leave over: 250000000 in, 125000000 to the recipient and 124999000
  // in change leave 1000.
  EXPECT_EQ(in - toRecipient - change, 1000);  // the default fee
  for (const Output& o : *tx.Outputs) {
    if (o.Owner != fixtureSecondWallet().Address) {
      EXPECT_EQ(o.Owner, node_->wallet().Address);
    }
  }

  // The same transaction posted again is already known.
  std::map<std::string, std::string> reply;
  // Posted directly rather than through cmdSend, which would build a new payment instead of
  // repeating this one. The error joins the HTTP status with the node's own text.
  err = httpJSON("POST", "http://" + rpc() + "/transaction", encode(tx), intoTextMap(reply));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "RPC rejected (400 Bad Request): transaction already in mempool");

  // Another payment leaves the output the pending transfer spends and takes the other
  // one; a third finds nothing free until the next block.
  console.out.str("");
  err = cmdSend(console, send("1.5"));
  EXPECT_EQ(console.out.str().rfind("TESTNET transaction submitted: ", 0), 0u);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(pending().size(), 2u);
  console.out.str("");
  err = cmdSend(console, send("1"));
  EXPECT_EQ(console.out.str(), "");
  ASSERT_TRUE(err);
  // Both spendable outputs are now used. The pending figure is the change of the two payments: 2.5
  // - 1.25 - 0.00001 = 1.24999 and 2.5 - 1.5 - 0.00001 = 0.99999, together 2.24998. The payment of
  // 1 KRL would fit in that, so the advice is to wait.
  EXPECT_EQ(err.message(),
            "insufficient spendable funds: 0.00000000 KRL spendable now, 2.24998000 KRL pending, 2.50000000 KRL "
            "immature; wait for the next block");
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(ClientCommands, SendFailuresSubmitNothing) {
  start(3);
  struct Case {
    std::string name;
    SendOptions options;
    std::string error;  // exact text
  };
  SendOptions noTo = send("1");
  noTo.to = "";
  SendOptions badAmount = send("1.2.3");
  badAmount.data = walletDir_.path() + "/missing";  // amounts are checked before the wallet
  SendOptions emptyAmount = send("");
  SendOptions badFee = send("1");
  badFee.fee = "-1";
  SendOptions tooMuch = send("100");
  // Where the amount or fee cannot be parsed, the expected text comes from parseAmount itself, so
  // these cases follow its wording and check that cmdSend passes it on unchanged.
  std::vector<Case> cases = {
      {"no recipient", noTo, "invalid send address or amount"},
      {"bad amount", badAmount, parseAmount("1.2.3").err.message()},
      {"empty amount", emptyAmount, parseAmount("").err.message()},
      {"bad fee", badFee, parseAmount("-1").err.message()},
      // Blocks 1 and 2 are spendable, block 3's coinbase is not yet: no wait makes 100 KRL.
      {"too much", tooMuch,
       "insufficient spendable funds: 5.00000000 KRL spendable now, 0.00000000 KRL pending, 2.50000000 KRL immature; "
       "the payment needs 100.00001000 KRL, more than the wallet will hold (7.50000000 KRL)"},
  };
  // The cases share one node. A case that did submit something would also change the amounts the
  // last one expects.
  for (const auto& c : cases) {
    test::StringConsole console;
    Error err = cmdSend(console, c.options);
    EXPECT_EQ(console.out.str(), "") << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
  // Checked once after the loop, which covers all five cases because nothing is mined that could
  // empty the pool.
  EXPECT_TRUE(pending().empty());
}

TEST_F(ClientCommands, SendFromAnEmptyWalletOrAMissingOne) {
  start(0);
  Error err = cmdSend(test::StringConsole(), send("1"));
  ASSERT_TRUE(err);
  // With nothing spendable, pending or immature the message has no figures and no advice.
  EXPECT_EQ(err.message(), "insufficient spendable funds");

  TempDir empty;
  SendOptions o = send("1");
  o.data = empty.path();
  err = cmdSend(test::StringConsole(), o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.notFound()) << err.message();
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));  // the wallet is never created
}

// The send advice from the wallet's amounts as the node tells them: each refusal says what
// would help (waiting for the next block, for the consolidation, for the coinbase to
// mature) or that nothing will, and a high fee is refused unless allowed.
TEST(SendAdvice, Table) {
  constexpr int64_t kCoin = 100000000;
  const std::string me(40, 'a');
  struct Case {
    std::string name;
    // In units. total includes immature coinbases, so total - spendable is the immature part;
    // pendingIn is what the pending transfer pays back to the wallet, pendingOut the value of the
    // outputs it spends.
    int64_t total, spendable, pendingIn, pendingOut;  // spendable: by the chain, pending out included
    bool consolidation;                               // the pending transfer pays the wallet only
    std::string amount, fee;
    bool allowHighFee;
    std::string error;  // "" for a payment that goes ahead
  };
  // The refusals depend on which sum first covers amount plus fee. With 997.5 KRL and 2.5 of it
  // being spent, 995 is free and 2.49999 comes back: 996.00001 needs that change, while 5000.00001
  // is beyond everything. With 7.5 free and 2.5 immature, 9.00001 has to wait for the coinbase.
  // For fees both limits are exclusive, so 1 KRL or a fee equal to the amount passes, and a fee
  // over both limits is reported against the amount.
  const std::vector<Case> cases = {
      {"covered", 10 * kCoin, 10 * kCoin, 0, 0, false, "1", "0.00001", false, ""},
      {"the wallet will never hold it", 99750000000, 99750000000, 249999000, 250000000, false, "5000", "0.00001", false,
       "insufficient spendable funds: 995.00000000 KRL spendable now, 2.49999000 KRL pending; the payment needs "
       "5000.00001000 KRL, more than the wallet will hold (997.49999000 KRL)"},
      {"the change of a pending payment covers it", 99750000000, 99750000000, 249999000, 250000000, false, "996",
       "0.00001", false,
       "insufficient spendable funds: 995.00000000 KRL spendable now, 2.49999000 KRL pending; wait for the next block"},
      {"only the pending consolidation covers it", 1000 * kCoin, 1000 * kCoin, 99999999000, 1000 * kCoin, true, "10",
       "0.00001", false,
       "insufficient spendable funds: 0.00000000 KRL spendable now, 999.99999000 KRL pending; wait for the "
       "consolidation to confirm (next block)"},
      {"only the immature coinbase covers it", 10 * kCoin, 750000000, 0, 0, false, "9", "0.00001", false,
       "insufficient spendable funds: 7.50000000 KRL spendable now, 0.00000000 KRL pending, 2.50000000 KRL immature; "
       "wait for the next block, which matures the newest coinbase"},
      {"an empty wallet", 0, 0, 0, 0, false, "1", "0.00001", false, "insufficient spendable funds"},
      {"a fee above the amount", 100 * kCoin, 100 * kCoin, 0, 0, false, "1", "10", false,
       "fee 10.00000000 KRL is more than the amount (1.00000000 KRL); give --allow-high-fee to pay it anyway"},
      {"a fee above 1 KRL", 100 * kCoin, 100 * kCoin, 0, 0, false, "5", "2", false,
       "fee 2.00000000 KRL is more than 1 KRL; give --allow-high-fee to pay it anyway"},
      {"a fee above the amount of a small payment", 100 * kCoin, 100 * kCoin, 0, 0, false, "0.1", "0.5", false,
       "fee 0.50000000 KRL is more than the amount (0.10000000 KRL); give --allow-high-fee to pay it anyway"},
      {"a high fee allowed", 100 * kCoin, 100 * kCoin, 0, 0, false, "5", "2", true, ""},
      {"a fee of exactly 1 KRL", 100 * kCoin, 100 * kCoin, 0, 0, false, "5", "1", false, ""},
      {"a fee equal to the amount", 100 * kCoin, 100 * kCoin, 0, 0, false, "0.5", "0.5", false, ""},
  };
  for (const Case& c : cases) {
    RemoteWallet w;
    w.address = me;
    w.balance = c.total;
    w.immature = c.total - c.spendable;
    w.maxInputs = 100;
    const int64_t free = c.spendable - c.pendingOut;
    // One output holds the whole free amount, so a payment that goes ahead takes exactly one
    // input, as checked below. With nothing free the list stays empty rather than holding an
    // output of 0.
    if (free > 0) w.outputs.push_back(AvailableUTXO{std::string(64, '1'), 0, free, me, 1, false});
    // Unlike the table's column, the wallet's own spendable figure leaves out what the pending
    // transfer spends.
    w.spendable = free;
    if (c.pendingIn > 0 || c.pendingOut > 0) {
      PendingActivity a;
      a.txid = std::string(64, 'f');
      a.spent = c.pendingOut;
      a.received = c.pendingIn;
      // A different outpoint from the free output above, so the pending transfer does not lay
      // claim to that one.
      a.spentOutpoints = {std::string(64, '2') + ":0"};
      // Selects the advice to wait for the consolidation instead of just the next block.
      a.self = c.consolidation;
      w.pending.push_back(a);
      w.pendingIn = c.pendingIn;
      w.pendingOut = c.pendingOut;
    }
    const Result<int64_t> amount = parseAmount(c.amount), fee = parseAmount(c.fee);
    ASSERT_FALSE(amount.err || fee.err) << c.name;
    Result<std::vector<AvailableUTXO>> r = paymentInputs(w, amount.value, fee.value, c.allowHighFee);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value.size(), 1u) << c.name;
    } else {
      // A payment wrongly let through fails here too, as its error text would not match.
      EXPECT_EQ(r.err.message(), c.error) << c.name;
      EXPECT_TRUE(r.err.is(ErrorCode::kInvalid)) << c.name;
    }
  }
}

// What send can check alone it checks before it asks the node anything: here no node
// answers at all, and the refusal is the recipient's or the fee's, not the connection's.
TEST(SendAdvice, RecipientAndFeeAreCheckedBeforeTheNodeIsAsked) {
  TempDir walletDir;
  std::filesystem::copy_file(fixtureDir() + "/wallet.TESTNET.json", walletDir.path() + "/wallet.TESTNET.json");
  // The port is reserved but no server is started on it, so a connection there cannot succeed.
  const std::string nobody = "127.0.0.1:" + std::to_string(test::reservePort());
  SendOptions o;
  o.data = walletDir.path();
  o.rpc = nobody;
  o.amount = "1";
  o.fee = "0.00001000";
  o.to = "not-an-address";
  EXPECT_EQ(cmdSend(test::StringConsole(), o).message(), "invalid send address or amount");
  o.to = fixtureSecondWallet().Address;
  // 3 KRL is over both fee limits, and the message names the amount of 1 KRL.
  o.fee = "3";
  EXPECT_EQ(cmdSend(test::StringConsole(), o).message(),
            "fee 3.00000000 KRL is more than the amount (1.00000000 KRL); give --allow-high-fee to pay it anyway");
  // Allowed, the payment gets as far as the node, which is not there.
  o.allowHighFee = true;
  Error e = cmdSend(test::StringConsole(), o);
  ASSERT_TRUE(e);
  // The error names the address that was tried, which shows that the recipient and fee checks were
  // passed and the connection was attempted.
  EXPECT_NE(e.message().find(nobody), std::string::npos) << e.message();
}

}  // namespace
}  // namespace kestrel
