// Payments from end to end against a mining node with its real control API: several
// payments within one block interval, a payment too large for one transaction refused
// with the consolidate hint, the consolidation, the payment, and the wallet view's
// spendable amount at every step.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/spend.h"
#include "consensus/wallet.h"
#include "main/commands.h"
#include "main/wallet_client.h"
#include "network/api/control_api.h"
#include "network/api/wallet_api.h"
#include "network/node/miner.h"
#include "support/main/console.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"
#include "support/base/reserved_ports.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
using namespace kestrel::test;

constexpr int64_t kCoin = 100000000;
constexpr int64_t kFee = 1000;  // the default fee

// Holds the miner before its nonce search while closed (as it starts), so that the test
// decides which payments share a block interval. The hook runs on the mining loop's thread.
class MinerGate {
 public:
  void install(Miner& miner) {
    miner.setBeforeNonceSearch([this] {
      std::unique_lock<std::mutex> lock(mu_);
      parked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !closed_; });
      parked_ = false;
    });
  }
  // Closes the gate and waits until the miner waits at it: no block is accepted until open().
  bool close() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return parked_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = true;
  bool parked_ = false;
};

class Payments : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture wallet mined the first 150 blocks; a wallet of its own mines from here,
    // so the sender's money changes only by its own payments.
    node_ = makeNode(150, nodeDir_.path());
    Result<WalletFile> miner = generateWallet();
    ASSERT_FALSE(miner.err);
    NodeTestAccess::wallet(*node_) = miner.value;
    NodeTestAccess::rpcEndpoint(*node_) = "127.0.0.1:" + std::to_string(test::reservePort());
    NodeTestAccess::mineInterval(*node_) = std::chrono::milliseconds(100);
    miner_ = std::make_unique<Miner>(*node_);
    gate_.install(*miner_);
    server_ = std::make_unique<ServerThread>(*node_);
    ASSERT_GT(server_->port(), 0);
    std::filesystem::copy_file(fixtureDir() + "/wallet.TESTNET.json", walletDir_.path() + "/wallet.TESTNET.json");
    mining_ = std::thread([this] { miner_->run(stop_); });
  }
  void TearDown() override {
    gate_.open();
    stop_.close();
    if (mining_.joinable()) mining_.join();
  }

  std::string rpc() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Runs a command, returning what it wrote to its console's output; the command must succeed.
  std::string output(const std::function<Error(const Console&)>& command) {
    test::StringConsole console;
    Error err = command(console);
    EXPECT_FALSE(err) << err.message();
    return console.out.str();
  }
  json::Value jsonOutput(const std::function<Error(const Console&)>& command) {
    Result<json::Value> v = json::parse(output(command));
    EXPECT_FALSE(v.err) << v.err.message();
    return v.value;
  }
  static int64_t member(const json::Value& v, const std::string& key) {
    for (const auto& [k, m] : v.members)
      if (k == key) return std::stoll(m.text);
    ADD_FAILURE() << "no member " << key;
    return -1;
  }
  static std::string text(const json::Value& v, const std::string& key) {
    for (const auto& [k, m] : v.members)
      if (k == key) return m.text;
    ADD_FAILURE() << "no member " << key;
    return "";
  }

  // The sender's wallet view: `wallet --rpc --json`.
  struct View {
    int64_t spendable, pendingIn, pendingOut;
  };
  View view() {
    WalletOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc();
    o.json = true;
    json::Value v = jsonOutput([&](const Console& console) { return cmdWallet(console, o); });
    return View{member(v, "spendable"), member(v, "pending_in"), member(v, "pending_out")};
  }
  void expectView(int64_t spendable, int64_t pendingIn, int64_t pendingOut, const std::string& step) {
    const View v = view();
    EXPECT_EQ(v.spendable, spendable) << step;
    EXPECT_EQ(v.pendingIn, pendingIn) << step;
    EXPECT_EQ(v.pendingOut, pendingOut) << step;
  }

  SendOptions send(const std::string& amount) const {
    SendOptions o;
    o.data = walletDir_.path();
    o.rpc = rpc();
    o.to = fixtureSecondWallet().Address;
    o.amount = amount;
    o.fee = "0.00001000";
    o.json = true;
    return o;
  }
  std::string pay(const std::string& amount) {
    return text(jsonOutput([&](const Console& console) { return cmdSend(console, send(amount)); }), "txid");
  }
  std::string state(const std::string& id) {
    Result<RemoteTx> t = fetchRemoteTx(rpc(), id);
    EXPECT_FALSE(t.err) << t.err.message();
    return t.value.state;
  }
  bool allConfirmed(const std::vector<std::string>& ids) {
    for (const std::string& id : ids)
      if (state(id) != "confirmed") return false;
    return true;
  }

  TempDir nodeDir_, walletDir_;
  std::shared_ptr<Node> node_;
  std::unique_ptr<ServerThread> server_;
  std::unique_ptr<Miner> miner_;
  MinerGate gate_;
  StopSignal stop_;
  std::thread mining_;
};

// With a node, the wallet's figures come from the node alone: a chain file in the wallet's
// directory is not read (here a damaged one), unless the history asks for it.
TEST_F(Payments, WalletWithANodeReadsNoLocalChain) {
  ASSERT_TRUE(gate_.close());
  {
    std::ofstream damaged(walletDir_.path() + "/chain.TESTNET.json");
    damaged << "{not a chain";
  }
  expectView(149 * int64_t{250000000}, 0, 0, "damaged local chain");
  WalletOptions o;
  o.data = walletDir_.path();
  o.rpc = rpc();
  const std::string shown = output([&](const Console& console) { return cmdWallet(console, o); });
  EXPECT_NE(shown.find("Height: " + std::to_string(node_->height()) + "\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Spendable now: 372.50000000 KRL (149 outputs)\nPending out: 0.00000000 KRL"), std::string::npos)
      << shown;
  o.history = true;
  Error err = cmdWallet(test::StringConsole(), o);
  EXPECT_TRUE(err.is(ErrorCode::kInvalid)) << err.message();
  EXPECT_NE(err.message().find("chain.TESTNET.json"), std::string::npos) << err.message();
}

TEST_F(Payments, SeveralPerBlockThenConsolidateForALargePayment) {
  // 149 mature coinbase outputs of 2.5 KRL; the one of block 150 matures with the next
  // block, and no block of the fixture wallet follows.
  ASSERT_TRUE(gate_.close());
  const int64_t start = 149 * int64_t{250000000};
  const int64_t matured = 250000000;
  expectView(start, 0, 0, "start");

  // Three payments within one block interval, each from an output of its own.
  const int64_t height = node_->height();
  std::vector<std::string> ids;
  const std::vector<std::pair<std::string, int64_t>> payments = {{"1", kCoin},
                                                                 {"1.5", kCoin + kCoin / 2},
                                                                 {"2", 2 * kCoin}};
  int64_t pendingIn = 0;
  for (size_t i = 0; i < payments.size(); ++i) {
    ids.push_back(pay(payments[i].first));
    pendingIn += 250000000 - payments[i].second - kFee;  // the change
    const int64_t spent = static_cast<int64_t>(i + 1) * int64_t{250000000};
    expectView(start - spent, pendingIn, spent, "after payment " + std::to_string(i + 1));
  }
  EXPECT_EQ(node_->height(), height);
  EXPECT_EQ(node_->pendingCount(), 3u);
  for (const std::string& id : ids) EXPECT_EQ(state(id), "pending");
  // tx tells what the payment moves: the amount to its recipient, the fee, the input with
  // its owner, and the outputs with the change marked.
  const std::string sender = fixtureWallet().Address;
  const std::string recipient = fixtureSecondWallet().Address;
  const std::string pendingTx = output([&](const Console& console) {
    return cmdTx(console, TxOptions{ids[0], rpc(), false});
  });
  EXPECT_EQ(pendingTx.rfind("Transaction " + ids[0] + ": pending\n  Amount: 1.00000000 KRL to " + recipient +
                                "\n  Fee: 0.00001000 KRL\n  Inputs: 1\n    " + sender + "  2.50000000 KRL  from ",
                            0),
            0u)
      << pendingTx;
  EXPECT_NE(pendingTx.find("  Outputs: 2\n    " + recipient + "  1.00000000 KRL\n    " + sender +
                           "  1.49999000 KRL  (change)\n"),
            std::string::npos)
      << pendingTx;
  // The text view: the node's amounts after the wallet's own lines, the pending transfers
  // in the history (the wallet directory holds no chain, so nothing confirmed).
  WalletOptions textView;
  textView.data = walletDir_.path();
  textView.rpc = rpc();
  textView.history = true;
  const std::string shown = output([&](const Console& console) { return cmdWallet(console, textView); });
  // The node's amounts in three parts that add up to the total (365 + 7.5 + 2.5).
  const std::string amounts =
      "Total balance: 375.00000000 KRL\n"
      "Spendable now: 365.00000000 KRL (146 outputs)\n"
      "Pending out: 7.50000000 KRL (3 outputs spent by pending transactions)\n"
      "Pending in: 2.99997000 KRL (to this wallet once they confirm)\n"
      "Immature: 2.50000000 KRL (the newest coinbase, spendable once the next block is in)\n"
      "History:\n";
  ASSERT_NE(shown.find(amounts), std::string::npos) << shown;
  const std::string history = shown.substr(shown.find(amounts) + amounts.size());
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 3) << history;
  // Each payment as sent: amount, recipient, fee and net, in the order they were admitted.
  EXPECT_EQ(history, "  pending       sent     1.00000000 KRL to " + recipient +
                         "  fee 0.00001000 KRL  net -1.00001000 KRL  " + ids[0] +
                         "\n"
                         "  pending       sent     1.50000000 KRL to " +
                         recipient + "  fee 0.00001000 KRL  net -1.50001000 KRL  " + ids[1] +
                         "\n"
                         "  pending       sent     2.00000000 KRL to " +
                         recipient + "  fee 0.00001000 KRL  net -2.00001000 KRL  " + ids[2] + "\n");
  // The same as JSON: per transfer its direction, amount, counterparties, fee and the
  // time the node admitted it, in that order.
  textView.json = true;
  const json::Value listed = jsonOutput([&](const Console& console) { return cmdWallet(console, textView); });
  std::vector<std::string> order;
  for (const auto& [k, m] : listed.members) {
    if (k != "history") continue;
    for (const json::Value& e : m.items) {
      order.push_back(text(e, "txid"));
      EXPECT_EQ(text(e, "direction"), "sent");
      EXPECT_EQ(text(e, "state"), "pending");
      EXPECT_EQ(member(e, "fee"), kFee);
      EXPECT_GT(member(e, "admitted"), 0);
      for (const auto& [ek, em] : e.members) {
        if (ek == "counterparties") {
          EXPECT_EQ(em.items.size() == 1 ? em.items[0].text : "", recipient);
        }
      }
    }
  }
  EXPECT_EQ(order, ids);

  gate_.open();
  ASSERT_TRUE(test::waitUntil([&] { return allConfirmed(ids); }));
  // No further block while the confirmations are read twice below.
  ASSERT_TRUE(gate_.close());
  const int64_t afterThree = start + matured - 4 * kCoin - kCoin / 2 - 3 * kFee;
  expectView(afterThree, 0, 0, "three payments confirmed");
  Result<RemoteTx> confirmed = fetchRemoteTx(rpc(), ids[0]);
  ASSERT_FALSE(confirmed.err);
  ASSERT_GT(confirmed.value.height, height);
  EXPECT_EQ(confirmed.value.block, blockHash(*node_->currentBlocks()[static_cast<size_t>(confirmed.value.height - 1)]));
  // Confirmed, the same description, and the count of confirmations in words.
  const std::string confirmedTx = output([&](const Console& console) {
    return cmdTx(console, TxOptions{ids[0], rpc(), false});
  });
  const std::string confirmations = confirmed.value.confirmations == 1
                                        ? std::string("(1 confirmation)")
                                        : "(" + std::to_string(confirmed.value.confirmations) + " confirmations)";
  EXPECT_NE(confirmedTx.find(confirmations + "\n  Amount: 1.00000000 KRL to " + recipient +
                             "\n  Fee: 0.00001000 KRL\n"),
            std::string::npos)
      << confirmedTx;

  // 300 KRL needs more than 100 outputs: refused before anything is built or posted.
  test::StringConsole refusedConsole;
  Error refused = cmdSend(refusedConsole, send("300"));
  EXPECT_EQ(refusedConsole.out.str(), "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(),
            "payment needs more than 100 inputs: at most 249.99999000 KRL can be paid in one transaction now; run "
            "consolidate to merge outputs first");
  EXPECT_EQ(node_->pendingCount(), 0u);
  expectView(afterThree, 0, 0, "refused payment");

  // Consolidation: the 150 outputs (147 coinbase outputs and three changes) in two
  // transactions to the wallet itself, which pay back everything but their fees.
  ASSERT_TRUE(gate_.close());
  ConsolidateOptions c;
  c.data = walletDir_.path();
  c.rpc = rpc();
  c.fee = "0.00001000";
  c.maxTx = 20;
  c.json = true;
  const json::Value merged = jsonOutput([&](const Console& console) { return cmdConsolidate(console, c); });
  EXPECT_EQ(member(merged, "left"), 0);
  std::vector<std::string> mergeIDs;
  std::vector<int64_t> inputs;
  for (const auto& [k, m] : merged.members) {
    if (k != "transactions") continue;
    for (const json::Value& t : m.items) {
      mergeIDs.push_back(text(t, "txid"));
      inputs.push_back(member(t, "inputs"));
    }
  }
  EXPECT_EQ(inputs, (std::vector<int64_t>{100, 50}));
  const int64_t consolidated = afterThree - 2 * kFee;
  expectView(0, consolidated, afterThree, "consolidation pending");
  // Nothing is free until the consolidation is in a block.
  test::StringConsole refusedAgain;
  refused = cmdSend(refusedAgain, send("300"));
  EXPECT_EQ(refusedAgain.out.str(), "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(),
            "insufficient spendable funds: 0.00000000 KRL spendable now, 370.49995000 KRL pending; "
            "wait for the consolidation to confirm (next block)");

  gate_.open();
  ASSERT_TRUE(test::waitUntil([&] { return allConfirmed(mergeIDs); }));
  expectView(consolidated, 0, 0, "consolidation confirmed");

  // Now two outputs carry the payment.
  const std::string large = pay("300");
  ASSERT_TRUE(test::waitUntil([&] { return allConfirmed({large}); }));
  expectView(consolidated - 300 * kCoin - kFee, 0, 0, "large payment confirmed");
  EXPECT_EQ(state(std::string(64, '0')), "unknown");
}

// The refusals of the wallet routes, in the control API's error style, and the answer
// for an address that holds nothing.
TEST(WalletRoutes, RefusalsAndAnEmptyAddress) {
  TempDir dir;
  std::shared_ptr<Node> node = makeNode(3, dir.path());
  ServerThread server(*node);
  ASSERT_GT(server.port(), 0);
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string body;
  };
  const std::string upper(40, 'A');
  const std::vector<Case> cases = {
      {"HEAD", "/wallet?address=" + std::string(40, 'a'), 405, ""},
      {"GET", "/wallet", 400, "invalid address\n"},
      {"GET", "/wallet?address=" + upper, 400, "invalid address\n"},
      {"HEAD", "/tx?id=" + std::string(64, 'a'), 405, ""},
      {"GET", "/tx", 400, "invalid transaction id\n"},
      {"GET", "/tx?id=12zz", 400, "invalid transaction id\n"},
      {"GET", "/tx?id=" + std::string(64, '0'), 200,
       "{\"state\":\"unknown\",\"txid\":\"" + std::string(64, '0') + "\"}\n"},
      {"GET", "/wallet?address=" + std::string(40, 'c'), 200,
       "{\"address\":\"" + std::string(40, 'c') +
           "\",\"balance\":0,\"height\":3,\"immature\":0,\"max_inputs\":100,"
           "\"mempool\":0,\"mempool_limit\":200,\"outputs\":[],\"pending\":[],\"pending_in\":0,\"pending_out\":0,"
           "\"spendable\":0,\"tip\":\"" +
           node->tip() + "\"}\n"},
  };
  for (const Case& c : cases) {
    RawReply r = rawRequest(server.port(), c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

// Requests for one wallet at one tip and mempool share one built answer, also when they
// come at once; a change of the mempool gives a new one.
TEST(WalletRoutes, AnswersAreSharedUntilTheTipOrTheMempoolChanges) {
  TempDir dir;
  std::shared_ptr<Node> node = makeNode(5, dir.path());
  const std::string address = node->wallet().Address;
  WalletAnswers answers;
  std::vector<std::shared_ptr<const std::string>> got(8);
  {
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = answers.get(*node, address); });
    for (auto& t : threads) t.join();
  }
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(answers.built(), 1u);
  ASSERT_EQ(got[0]->back(), '\n');
  EXPECT_NE(got[0]->find("\"pending\":[]"), std::string::npos) << *got[0];

  const std::string other(40, 'c');
  EXPECT_NE(answers.get(*node, other).get(), got[0].get());
  EXPECT_EQ(answers.get(*node, address).get(), got[0].get());
  EXPECT_EQ(answers.built(), 2u);

  Result<Transaction> tx = makeSpend(node->wallet(), node->spendable(address), other, kCoin, kFee);
  ASSERT_FALSE(tx.err) << tx.err.message();
  ASSERT_FALSE(node->admitTx(tx.value));
  const std::shared_ptr<const std::string> after = answers.get(*node, address);
  EXPECT_NE(after.get(), got[0].get());
  EXPECT_NE(after->find(transactionID(tx.value)), std::string::npos) << *after;
  EXPECT_EQ(answers.built(), 3u);
  // The route gives the same bytes.
  ServerThread server(*node);
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(rawRequest(server.port(), "GET", "/wallet?address=" + address).body, *after);
}

// The index behind "GET /tx" follows the chain: extended block by block, rebuilt when
// another chain replaced the blocks it indexed.
TEST(TxRoute, FollowsGrowthAndReplacementOfTheChain) {
  TempDir dir;
  std::shared_ptr<Node> node = makeNode(3, dir.path());
  ServerThread server(*node);
  ASSERT_GT(server.port(), 0);
  const std::string rpc = "127.0.0.1:" + std::to_string(server.port());
  const std::vector<BlockPtr> base = node->currentBlocks();
  auto lookup = [&](const std::string& id) {
    Result<RemoteTx> t = fetchRemoteTx(rpc, id);
    EXPECT_FALSE(t.err) << t.err.message();
    return t.value;
  };

  const Transaction pay =
      signedTransfer(fixtureWallet(), {{coinbaseID(*base[0]), 0}}, {Output{250000000 - kFee, kOtherAddress}});
  const std::string id = transactionID(pay);
  EXPECT_EQ(lookup(id).state, "unknown");  // the index is built here, for three blocks
  ASSERT_FALSE(node->admitTx(pay));
  EXPECT_EQ(lookup(id).state, "pending");
  ASSERT_FALSE(Miner(*node).mineOne());
  RemoteTx t = lookup(id);
  EXPECT_EQ(t.state, "confirmed");
  EXPECT_EQ(t.height, 4);
  EXPECT_EQ(t.confirmations, 1);
  EXPECT_EQ(t.block, node->tip());
  const std::string abandonedCoinbase = coinbaseID(*node->currentBlocks()[3]);

  // A longer branch from block 3 without the payment: it goes back to the mempool, and
  // the next block confirms it at another height.
  Result<bool> adopted = node->receiveChain(extend(base, kOtherAddress, 2));
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  ASSERT_TRUE(adopted.value);
  EXPECT_EQ(lookup(id).state, "pending");
  EXPECT_EQ(lookup(abandonedCoinbase).state, "unknown");
  EXPECT_EQ(lookup(coinbaseID(*node->currentBlocks()[3])).height, 4);
  EXPECT_EQ(lookup(coinbaseID(*node->currentBlocks()[4])).height, 5);
  ASSERT_FALSE(Miner(*node).mineOne());
  t = lookup(id);
  EXPECT_EQ(t.state, "confirmed");
  EXPECT_EQ(t.height, 6);
  EXPECT_EQ(t.block, node->tip());
}

}  // namespace
}  // namespace kestrel
