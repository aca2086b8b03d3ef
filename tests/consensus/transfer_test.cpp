// Transfer validation against hand-made states: every check, its order and its message,
// and that a refused transfer leaves the state as it was.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "consensus/wallet.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

// Each fixture test starts from three hand-made unspent outputs and passes signed transactions to
// applyTransfer, on the State itself or on a StateView laid over it. Accepted transfers are judged
// by the returned fee and the resulting UTXO map. Most refusals go through expectRefused, which
// snapshots the state first, so one state can serve many refused cases in a row. The remaining
// tests take checkOutputs, State::clone, StateView and outpointKey on their own, because the
// transfer tests rely on them.
constexpr int64_t kCoin = 100000000;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = walletFromSeed(1);
    other = walletFromSeed(2);
    a0 = outpointKey(fakeID('a'), 0);
    // The fields are amount, owner, creation height and the coinbase flag. Wallet w owns 5 + 2
    // coins in two outputs; the third output belongs to the other wallet.
    state.UTXOs[a0] = UTXO{5 * kCoin, w.Address, 1, false};
    state.UTXOs[outpointKey(fakeID('b'), 3)] = UTXO{2 * kCoin, w.Address, 1, false};
    state.UTXOs[outpointKey(fakeID('c'), 0)] = UTXO{kCoin, other.Address, 1, false};
  }

  // Applies tx at height and expects the refusal message with the state untouched.
  void expectRefused(const Transaction& tx, const std::string& message, int64_t height = 10) {
    // The copy has to be taken before the call, since applyTransfer works on state in place.
    State before = state.clone();
    auto r = applyTransfer(state, height, tx);
    // A fatal failure here leaves only this helper, not the test that called it, so the caller
    // goes on with its next line.
    ASSERT_TRUE(r.err) << "accepted, expected " << message;
    EXPECT_EQ(r.err.message(), message);
    EXPECT_TRUE(r.err.is(ErrorCode::kInvalid)) << message;
    // A refusal must not report a fee either.
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(state, before);
  }

  // No change output is made, so whatever the inputs hold above amount becomes the fee: spending
  // a0 with amount kCoin leaves 4 coins as fee.
  Transaction pay(const std::vector<std::pair<std::string, int64_t>>& spends, int64_t amount) {
    return transfer(w, spends, {Output{amount, other.Address}});
  }

  WalletFile w, other;
  std::string a0;
  State state;
};

TEST_F(TransferTest, AppliesWithFeeAndCreatesOutpoints) {
  // The input holds 500000000 and the outputs take 300000000 + 199999000, which leaves the fee of
  // 1000 expected below.
  Transaction tx = transfer(w, {{fakeID('a'), 0}}, {Output{3 * kCoin, other.Address}, Output{199999000, w.Address}});
  auto r = applyTransfer(state, 7, tx);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, 1000);
  EXPECT_EQ(state.UTXOs.count(a0), 0u);
  const std::string id = transactionID(tx);
  ASSERT_EQ(state.UTXOs.count(id + ":0"), 1u);
  ASSERT_EQ(state.UTXOs.count(id + ":1"), 1u);
  // New outputs carry the height passed to applyTransfer, 7 here, and are not marked as coinbase.
  EXPECT_EQ(state.UTXOs[id + ":0"], (UTXO{3 * kCoin, other.Address, 7, false}));
  EXPECT_EQ(state.UTXOs[id + ":1"], (UTXO{199999000, w.Address, 7, false}));
  // Spending the same output again.
  expectRefused(tx, "UTXO missing or already spent");
}

TEST_F(TransferTest, FeeZeroAndMultipleInputs) {
  Transaction tx = transfer(w, {{fakeID('a'), 0}, {fakeID('b'), 3}}, {Output{7 * kCoin, other.Address}});
  auto r = applyTransfer(state, 2, tx);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, 0);
  // Three outputs at the start, two spent and one created, leaves two.
  EXPECT_EQ(state.UTXOs.size(), 2u);  // c:0 and the new output
}

TEST_F(TransferTest, CoinbaseMaturesTwoBlocksAboveCreation) {
  // Replaces the fixture's a0 with a coinbase output created at height 4. It may be spent from
  // height 4 + 2 = 6, so 4 and 5 are refused and 6 passes. The same transaction serves all three
  // calls because a refusal leaves a0 unspent.
  state.UTXOs[a0] = UTXO{5 * kCoin, w.Address, 4, true};
  Transaction tx = pay({{fakeID('a'), 0}}, 5 * kCoin);
  expectRefused(tx, "coinbase not mature", 4);
  expectRefused(tx, "coinbase not mature", 5);
  EXPECT_FALSE(applyTransfer(state, 6, tx).err);
}

TEST_F(TransferTest, TransferOutputSpendableAtOnceWithinOneView) {
  Transaction first = transfer(w, {{fakeID('a'), 0}}, {Output{5 * kCoin, w.Address}});
  // The second transfer names its input by the ID computed from the first, so it can be built
  // before either is applied. Both are applied at height 4, which shows that the maturity wait
  // does not hold for ordinary outputs.
  Transaction second = transfer(w, {{transactionID(first), 0}}, {Output{5 * kCoin, other.Address}});
  StateView view(state);
  ASSERT_FALSE(applyTransfer(view, 4, first).err);
  auto r = applyTransfer(view, 4, second);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(state.UTXOs.count(a0), 1u) << "the view never touches its base";
  // commitTo is called on an rvalue, so the view is given up here and only the base is examined
  // afterwards.
  std::move(view).commitTo(state);
  EXPECT_EQ(state.UTXOs.count(a0), 0u);
  EXPECT_EQ(state.UTXOs.count(transactionID(first) + ":0"), 0u) << "created and spent inside the view";
  EXPECT_EQ(state.UTXOs.at(transactionID(second) + ":0").Owner, other.Address);
}

TEST_F(TransferTest, DuplicateInputRefusedEvenThoughOutputExists) {
  // The output exists and w owns it, so only the repetition is wrong. Counting it twice would turn
  // 5 coins into 10.
  expectRefused(pay({{fakeID('a'), 0}, {fakeID('a'), 0}}, kCoin), "duplicate input");
}

TEST_F(TransferTest, InputShapeAndLookup) {
  struct Case {
    std::string name;
    std::function<void(Input&)> edit;
    std::string message;
  };
  // The messages show the order of the input checks: shape, lookup, ownership, signature. Index
  // 100 is the largest that passes the shape check and then fails the lookup, while 101 fails at
  // once. A capital txid has a valid shape but names a different key, because the lookup compares
  // text. A key or signature of the right length but not hex gets past the shape check and fails
  // later.
  const std::vector<Case> cases = {
      {"index 101", [](Input& in) { in.Index = 101; }, "invalid input shape"},
      {"index -1", [](Input& in) { in.Index = -1; }, "invalid input shape"},
      {"huge index", [](Input& in) { in.Index = INT64_MAX; }, "invalid input shape"},
      {"index 100", [](Input& in) { in.Index = 100; }, "UTXO missing or already spent"},
      {"short txid", [](Input& in) { in.TxID.pop_back(); }, "invalid input shape"},
      {"non-hex txid", [](Input& in) { in.TxID[5] = 'g'; }, "invalid input shape"},
      {"capital txid", [](Input& in) { in.TxID = fakeID('A'); }, "UTXO missing or already spent"},
      {"sig 129 chars", [](Input& in) { in.Sig += "0"; }, "invalid input shape"},
      {"sig 127 chars", [](Input& in) { in.Sig.pop_back(); }, "invalid input shape"},
      {"pub 63 chars", [](Input& in) { in.Pub.pop_back(); }, "invalid input shape"},
      {"non-hex pub", [](Input& in) { in.Pub = std::string(64, 'z'); }, "spending key does not own input"},
      {"non-hex sig", [](Input& in) { in.Sig[0] = 'x'; }, "invalid input signature"},
      {"flipped sig", [](Input& in) { in.Sig[10] = in.Sig[10] == '0' ? '1' : '0'; }, "invalid input signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transaction is needed for each case because the edit changes it in place. The edit
    // comes after signing, so the signature no longer matches in cases that change signed fields;
    // the earlier message still has to win.
    Transaction tx = pay({{fakeID('a'), 0}}, kCoin);
    c.edit((*tx.Inputs)[0]);
    expectRefused(tx, c.message);
  }
}

TEST_F(TransferTest, KeyOfAnotherWalletDoesNotOwnInput) {
  // The transaction is properly signed by the other wallet, so the refusal can come only from the
  // key not matching the owner of a0.
  Transaction tx = transfer(other, {{fakeID('a'), 0}}, {Output{kCoin, other.Address}});
  expectRefused(tx, "spending key does not own input");
}

TEST_F(TransferTest, CapitalPublicKeyAccepted) {
  Transaction tx = pay({{fakeID('a'), 0}}, kCoin);
  (*tx.Inputs)[0].Pub = upper(w.PublicKey);
  signInputs(tx, w);  // the key text is part of the signed transaction
  // Guards the test itself: if the key had no letters, or signing restored the lower-case text,
  // the capital form would not be tested at all.
  ASSERT_NE((*tx.Inputs)[0].Pub, w.PublicKey);
  auto r = applyTransfer(state, 3, tx);
  EXPECT_FALSE(r.err) << r.err.message();
}

TEST_F(TransferTest, SignatureMovedToAnotherInputFails) {
  // Spending 7 coins to pay 6 keeps the amounts valid, so only the signatures can cause the
  // refusal. Both inputs have the same owner and key; what differs is the input index inside the
  // signed bytes.
  Transaction tx = pay({{fakeID('a'), 0}, {fakeID('b'), 3}}, 6 * kCoin);
  (*tx.Inputs)[1].Sig = (*tx.Inputs)[0].Sig;
  expectRefused(tx, "invalid input signature");
  // Swapping the two signatures fails on the first input already.
  Transaction swapped = pay({{fakeID('a'), 0}, {fakeID('b'), 3}}, 6 * kCoin);
  std::swap((*swapped.Inputs)[0].Sig, (*swapped.Inputs)[1].Sig);
  expectRefused(swapped, "invalid input signature");
}

TEST_F(TransferTest, OutputsCheckedBeforeInputs) {
  // Every input here is malformed, so only an output error can come first.
  auto broken = [&](std::vector<Output> outs) {
    // The text "nothex" fails the input shape check. The outputs are replaced after signing, which
    // does no harm because no case here gets as far as the signature.
    Transaction tx = pay({{"nothex", 0}}, kCoin);
    tx.Outputs = std::move(outs);
    return tx;
  };
  expectRefused(broken({Output{0, other.Address}}), "invalid output amount/owner");
  expectRefused(broken({Output{-5, other.Address}}), "invalid output amount/owner");
  // Owner addresses must match in case, unlike the public key, which is accepted in capitals.
  expectRefused(broken({Output{kCoin, upper(other.Address)}}), "invalid output amount/owner");
  expectRefused(broken({}), "invalid outputs count");
  // One output more than the limit of 100. The amounts add up to only 101 units, so the count is
  // the sole reason for refusal.
  expectRefused(broken(std::vector<Output>(101, Output{1, other.Address})), "invalid outputs count");
  Transaction absent = broken({});
  // A missing output list and an empty one give the same message.
  absent.Outputs.reset();
  expectRefused(absent, "invalid outputs count");
  // The control case: with valid outputs the input error shows, which proves that the inputs
  // really were broken above.
  expectRefused(broken({Output{kCoin, other.Address}}), "invalid input shape");
}

TEST(CheckOutputs, SumAtTheCapAndOverflowAttempts) {
  const std::string a = walletFromSeed(3).Address;
  struct Case {
    std::vector<Output> outs;
    int64_t sum;  // -1: refused
  };
  // The limit holds for single amounts and for the running sum. Adding INT64_MAX to the cap would
  // overflow a plain signed addition, and INT64_MIN + INT64_MAX is just -1, so the negative amount
  // has to be caught by itself. The last row needs a cap divisible by 100 to reach it exactly.
  const std::vector<Case> cases = {
      {{Output{kTotalSupplyCap, a}}, kTotalSupplyCap},
      {{Output{kTotalSupplyCap - 1, a}, Output{1, a}}, kTotalSupplyCap},
      {{Output{kTotalSupplyCap, a}, Output{1, a}}, -1},
      {{Output{kTotalSupplyCap + 1, a}}, -1},
      {{Output{INT64_MAX, a}}, -1},
      {{Output{kTotalSupplyCap, a}, Output{INT64_MAX, a}}, -1},
      {{Output{kTotalSupplyCap / 2 + 1, a}, Output{kTotalSupplyCap / 2, a}}, -1},
      {{Output{INT64_MIN, a}, Output{INT64_MAX, a}}, -1},
      {std::vector<Output>(100, Output{kTotalSupplyCap / 100, a}), kTotalSupplyCap},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = checkOutputs(cases[i].outs);
    if (cases[i].sum < 0) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), "invalid output amount/owner");
    } else {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, cases[i].sum);
    }
  }
}

TEST_F(TransferTest, FormatChecks) {
  // Returns a fresh valid transaction each time, so every case below has one defect in its format.
  // The edits are not signed again, so the format check must come before the signature check.
  auto base = [&] { return pay({{fakeID('a'), 0}}, kCoin); };
  Transaction coinbaseKind = base();
  coinbaseKind.Kind = "coinbase";
  expectRefused(coinbaseKind, "invalid transfer format");
  Transaction capitalKind = base();
  capitalKind.Kind = "Transfer";
  expectRefused(capitalKind, "invalid transfer format");
  Transaction withHeight = base();
  withHeight.CoinbaseHeight = 7;
  expectRefused(withHeight, "invalid transfer format");
  Transaction withEngine = base();
  withEngine.CoinbaseEngine = "bitcoin";
  expectRefused(withEngine, "invalid transfer format");
  Transaction noInputs = base();
  noInputs.Inputs->clear();
  expectRefused(noInputs, "invalid transfer format");
  Transaction nullInputs = base();
  nullInputs.Inputs.reset();
  expectRefused(nullInputs, "invalid transfer format");
  Transaction many = base();
  // The 101 copies are duplicates too, yet the count is refused first, as a format error.
  many.Inputs->resize(101, (*many.Inputs)[0]);
  expectRefused(many, "invalid transfer format");
}

TEST_F(TransferTest, CreatesCoins) {
  // One unit too many: 500000001 out of an input of 500000000.
  expectRefused(pay({{fakeID('a'), 0}}, 5 * kCoin + 1), "transaction creates coins");
}

TEST_F(TransferTest, ViewRefusalLeavesViewUsable) {
  StateView view(state);
  // Asks for 6 coins from an input of 5. The refusal must not mark a0 as spent in the view, or the
  // valid transfer that follows would fail.
  ASSERT_TRUE(applyTransfer(view, 3, pay({{fakeID('a'), 0}}, 6 * kCoin)).err);
  EXPECT_NE(view.findUTXO(a0), nullptr);
  ASSERT_FALSE(applyTransfer(view, 3, pay({{fakeID('a'), 0}}, kCoin)).err);
  EXPECT_EQ(view.findUTXO(a0), nullptr);
}

TEST(StateClone, AddsEngineKeysAndIsIndependent) {
  State s;
  // Removes engine entries so that the clone has to put them back with the value 0, while the 7
  // for bitcoin must be copied as it is.
  s.Minted.erase("digibyte");
  s.Counts.clear();
  s.Minted["bitcoin"] = 7;
  s.UTXOs["x:0"] = UTXO{1, "o", 1, false};
  s.Seen.insert("x");
  State c = s.clone();
  EXPECT_EQ(c.Minted.at("digibyte"), 0);
  EXPECT_EQ(c.Minted.at("bitcoin"), 7);
  EXPECT_EQ(c.Counts.at("bitcoin"), 0);
  EXPECT_EQ(c.Counts.at("digibyte"), 0);
  c.UTXOs.clear();
  c.Seen.clear();
  c.Minted["bitcoin"] = 9;
  EXPECT_EQ(s.UTXOs.size(), 1u);
  EXPECT_EQ(s.Seen.size(), 1u);
  EXPECT_EQ(s.Minted.at("bitcoin"), 7);
}

TEST(StateViewTest, ChangesStayOutOfTheBaseUntilCommitted) {
  State base;
  base.UTXOs["k:0"] = UTXO{5, "a", 1, false};
  base.Seen.insert("old");
  StateView v(base);
  // The order matters: the key is spent first and then added again, so the view must show the new
  // entry and the commit must not erase it as spent.
  v.spendUTXO("k:0");
  v.addUTXO("k:0", UTXO{6, "b", 2, true});  // re-created over a spent key
  v.addUTXO("n:0", UTXO{1, "c", 2, false});
  v.spendUTXO("n:0");
  v.markSeen("new");
  v.setMinted("bitcoin", 3);
  v.setCount("digibyte", 4);
  EXPECT_EQ(v.findUTXO("k:0")->Amount, 6);
  EXPECT_EQ(v.findUTXO("n:0"), nullptr);
  EXPECT_TRUE(v.seen("old"));
  EXPECT_TRUE(v.seen("new"));
  EXPECT_EQ(v.minted("bitcoin"), 3);
  EXPECT_EQ(v.count("digibyte"), 4);
  // This count was never set in the view, so the answer falls back to the base.
  EXPECT_EQ(v.count("bitcoin"), 0);
  EXPECT_EQ(base.UTXOs.at("k:0").Amount, 5);
  EXPECT_EQ(base.Seen.count("new"), 0u);
  EXPECT_EQ(base.Minted.at("bitcoin"), 0);

  std::move(v).commitTo(base);
  EXPECT_EQ(base.UTXOs.at("k:0"), (UTXO{6, "b", 2, true}));
  EXPECT_EQ(base.UTXOs.count("n:0"), 0u);
  EXPECT_EQ(base.Seen.count("new"), 1u);
  EXPECT_EQ(base.Minted.at("bitcoin"), 3);
  EXPECT_EQ(base.Counts.at("digibyte"), 4);
}

TEST(OutpointKey, DecimalIndexAfterColon) {
  // Other tests build keys as ID + ":0" by hand, so they depend on this exact form.
  EXPECT_EQ(outpointKey("ab", 0), "ab:0");
  EXPECT_EQ(outpointKey("ab", 100), "ab:100");
}

}  // namespace
}  // namespace kestrel
