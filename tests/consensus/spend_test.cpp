// Candidates, spendable outputs and signed payments.
#include <gtest/gtest.h>

#include <algorithm>

#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/spend.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "consensus/wallet.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

// Follows money from block reward to signed payment: candidate assembles the next block, spendable
// and sums read what an address owns, and makeSpend selects from such a list and signs. Chain
// tests mine a candidate and append it before asking for the next, with the clock fixed at kNow.
// Where mining would not reach a case, they write into the state through ChainTestAccess. The
// makeSpend tests need no chain; two of them pass the result to applyTransfer to show that a
// ledger accepts it. Amounts are in base units, 100000000 to the coin.
constexpr int64_t kCoin = 100000000;

TEST(Candidate, EmptyChainAndOneBlock) {
  WalletFile m = walletFromSeed(31);
  Chain c;
  auto b = c.candidate(m.Address, {}, kNow);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.value.Height, 1);
  EXPECT_EQ(b.value.Engine, "bitcoin");
  EXPECT_EQ(b.value.Bits, 10);
  // With no parent block, the first candidate links to the genesis hash.
  EXPECT_EQ(b.value.Previous, genesisHash());
  EXPECT_EQ(b.value.Timestamp, kNow);
  EXPECT_EQ(b.value.Nonce, 0u);
  ASSERT_EQ(b.value.Transactions->size(), 1u);
  const Transaction& cb = (*b.value.Transactions)[0];
  EXPECT_EQ(cb.Kind, "coinbase");
  // The list must be present though empty, because it has to encode as [] in the transaction's
  // bytes.
  ASSERT_TRUE(cb.Inputs.has_value());
  EXPECT_TRUE(cb.Inputs->empty());
  EXPECT_EQ(*cb.Outputs, (std::vector<Output>{Output{250000000, m.Address}}));
  EXPECT_EQ(cb.CoinbaseHeight, 1);
  EXPECT_EQ(cb.CoinbaseEngine, "bitcoin");
  EXPECT_NE(encode(cb).find("\"inputs\":[]"), std::string::npos);

  ASSERT_FALSE(c.appendBlock(mined(b.value), kNow));
  auto b2 = c.candidate(m.Address, {}, kNow);
  EXPECT_EQ(b2.value.Height, 2);
  EXPECT_EQ(b2.value.Engine, "digibyte");
  EXPECT_EQ(b2.value.Bits, 7);
  EXPECT_EQ(b2.value.Previous, c.tip());
  EXPECT_EQ(c.height(), 1) << "a candidate never changes the chain";

  // The uppercase form of a good address is refused, not converted.
  EXPECT_EQ(c.candidate(upper(m.Address), {}, kNow).err.message(), "invalid miner address");
  EXPECT_EQ(c.candidate("", {}, kNow).err.message(), "invalid miner address");
}

// A candidate is stamped now, or its parent's timestamp minus 300 s when that is later: a
// parent stamped ahead of the local clock (within the future allowance) never leaves the
// miner with a block that the parent-time rule refuses. The rule itself is unchanged.
TEST(Candidate, TimestampIsNowOrAsFarBackAsTheParentAllows) {
  WalletFile m = walletFromSeed(35);
  struct Case {
    int64_t parent;    // the parent's timestamp, relative to now
    int64_t expected;  // the candidate's, relative to now
  };
  // The result is the larger of 0 and parent - 300. A parent at 7000 gives 6700 and one at 301
  // gives 1, while 300 is the last offset that still allows the current time.
  const Case cases[] = {{7000, 6700}, {7200, 6900}, {301, 1}, {300, 0}, {0, 0}, {-5000, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.parent);
    Chain c;
    Block parent = c.candidate(m.Address, {}, kNow).value;
    // Set before mining, because the block hash covers the timestamp.
    parent.Timestamp = kNow + tc.parent;
    ASSERT_FALSE(c.appendBlock(mined(parent), kNow));

    auto next = c.candidate(m.Address, {}, kNow);
    ASSERT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.value.Timestamp, kNow + tc.expected);
    // Only for these rows is the present too far behind the parent, so a block stamped now must be
    // refused. This proves that the later stamp is needed.
    if (tc.expected > 0) {
      Block stampedNow = next.value;
      stampedNow.Timestamp = kNow;
      EXPECT_EQ(c.appendBlock(mined(stampedNow), kNow).message(), "timestamp moved back more than allowed");
    }
    ASSERT_FALSE(c.appendBlock(mined(next.value), kNow));
    // The next one steps back again, until it reaches the clock.
    EXPECT_EQ(c.candidate(m.Address, {}, kNow).value.Timestamp, kNow + std::max<int64_t>(tc.expected - 300, 0));
  }
}

TEST(Candidate, FeesTransfersAndCapReward) {
  WalletFile m = walletFromSeed(32), r = walletFromSeed(33);
  Chain c = chainOf(2, m.Address);
  // The height-1 coinbase is used because it is already mature for block 3; the one from height 2
  // is not.
  const std::string cb1 = transactionID((*c.blocks()[0]->Transactions)[0]);
  // The outputs add up to 249999000 of the 250000000 spent, which leaves a fee of 1000. The
  // coinbase below claims it on top of the reward.
  Transaction pay = transfer(m, {{cb1, 0}}, {Output{125000000, r.Address}, Output{124999000, m.Address}});
  auto b = c.candidate(m.Address, {pay}, kNow);
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ((*b.value.Transactions)[0].Outputs->at(0).Amount, 250001000);
  ASSERT_EQ(b.value.Transactions->size(), 2u);
  EXPECT_EQ((*b.value.Transactions)[1], pay);

  // Valid on its own, but it spends the same output as pay, so the two cannot share a block.
  Transaction again = transfer(m, {{cb1, 0}}, {Output{1, r.Address}});
  auto twice = c.candidate(m.Address, {pay, again}, kNow);
  ASSERT_TRUE(twice.err);
  EXPECT_EQ(twice.err.message(), "UTXO missing or already spent");
  EXPECT_FALSE(twice.value.Transactions.has_value()) << "the block is empty on error";
  // The failed attempt must leave the chain's own state alone: the output that pay would have
  // spent is still there.
  EXPECT_EQ(c.state().UTXOs.count(cb1 + ":0"), 1u);

  // Block 3 belongs to bitcoin, so this counter applies. With 100000000 left under the cap, the
  // reward falls from 250000000 to that remainder.
  ChainTestAccess::state(c).Minted["bitcoin"] = kEngineSupplyCap - 100000000;
  EXPECT_EQ((*c.candidate(m.Address, {}, kNow).value.Transactions)[0].Outputs->at(0).Amount, 100000000);
}

TEST(Spendable, MaturityAndOrder) {
  WalletFile m = walletFromSeed(34);
  Chain c = chainOf(5, m.Address);
  auto list = c.spendable(m.Address);
  // Coinbases of heights 1-4 are listed at height 5 (next block 6); the fifth is not.
  ASSERT_EQ(list.size(), 4u);
  for (const auto& a : list) EXPECT_LE(a.CreatedHeight, 4);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].TxID, list[i].TxID);
  // Height 6 makes block 7 the next one, so the fifth coinbase matures and the new sixth does not.
  ASSERT_FALSE(extend(c, m.Address));
  EXPECT_EQ(c.spendable(m.Address).size(), 5u);

  State& s = ChainTestAccess::state(c);
  s.UTXOs.clear();
  s.UTXOs["aa" + std::string(62, '0') + ":0"] = UTXO{1, m.Address, 6, false};
  // Outputs 10 and 9 of one transaction show that indexes sort as numbers; compared as text, "10"
  // would come before "9".
  s.UTXOs["0f" + std::string(62, '0') + ":10"] = UTXO{2, m.Address, 6, false};
  s.UTXOs["0f" + std::string(62, '0') + ":9"] = UTXO{3, m.Address, 6, false};
  s.UTXOs["0f" + std::string(62, '0') + ":2"] = UTXO{4, m.Address, 6, true};  // created now: immature
  // Another owner's output with the lowest id, so it would head the list if the owner were
  // ignored.
  s.UTXOs["0e" + std::string(62, '0') + ":0"] = UTXO{5, walletFromSeed(35).Address, 6, false};
  auto ordered = c.spendable(m.Address);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0], (AvailableUTXO{"0f" + std::string(62, '0'), 9, 3, m.Address, 6, false}));
  EXPECT_EQ(ordered[1].Index, 10);
  EXPECT_EQ(ordered[2].TxID.substr(0, 2), "aa");
  EXPECT_TRUE(c.spendable("nobody").empty());

  // The one-pass sums agree with the listing: the immature coinbase counts only in the total.
  const Chain::OwnerSums sums = c.sums(m.Address);
  // Amounts 1 to 4 belong to this wallet. The 5 held by the other address must appear in neither
  // sum.
  EXPECT_EQ(sums.total, 1 + 2 + 3 + 4);
  EXPECT_EQ(sums.spendable, 1 + 2 + 3);
  EXPECT_EQ(c.sums("nobody").total, 0);
}

// Gives each test a paying wallet w, a recipient r and two outputs of 2.5 coins owned by w. The
// ids are made up, so a test that applies the payment must first put matching entries into a
// State.
class MakeSpendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = walletFromSeed(40);
    r = walletFromSeed(41);
    two = {AvailableUTXO{fakeID('1'), 0, 250000000, w.Address, 1, true},
           AvailableUTXO{fakeID('2'), 0, 250000000, w.Address, 2, true}};
  }
  WalletFile w, r;
  std::vector<AvailableUTXO> two;
};

TEST_F(MakeSpendTest, SelectsFirstOutputAndMakesChange) {
  // Amount plus fee is 125001000, which the first output covers alone. The second stays unused and
  // 124999000 returns to the payer as change.
  auto tx = makeSpend(w, two, r.Address, 125000000, 1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  EXPECT_EQ(tx.value.Kind, "transfer");
  ASSERT_EQ(tx.value.Inputs->size(), 1u);
  EXPECT_EQ((*tx.value.Inputs)[0].TxID, fakeID('1'));
  EXPECT_EQ((*tx.value.Inputs)[0].Pub, w.PublicKey);
  EXPECT_EQ((*tx.value.Inputs)[0].Sig.size(), 128u);
  EXPECT_EQ(*tx.value.Outputs, (std::vector<Output>{Output{125000000, r.Address}, Output{124999000, w.Address}}));
  EXPECT_EQ(tx.value.CoinbaseHeight, 0);
  EXPECT_TRUE(tx.value.CoinbaseEngine.empty());
  // Deterministic, and valid against a state holding the outputs.
  EXPECT_EQ(makeSpend(w, two, r.Address, 125000000, 1000).value, tx.value);
  State s;
  s.UTXOs[fakeID('1') + ":0"] = UTXO{250000000, w.Address, 1, true};
  auto fee = applyTransfer(s, 3, tx.value);
  ASSERT_FALSE(fee.err) << fee.err.message();
  // The transfer has no fee field; the fee is what the inputs hold beyond the outputs.
  EXPECT_EQ(fee.value, 1000);
}

TEST_F(MakeSpendTest, ExactSumFeeZeroAndSeveralInputs) {
  // 249999000 plus 1000 uses up the first output exactly, so no change output of zero is added.
  auto exact = makeSpend(w, two, r.Address, 249999000, 1000);
  ASSERT_FALSE(exact.err);
  EXPECT_EQ(exact.value.Outputs->size(), 1u);
  auto both = makeSpend(w, two, r.Address, 500000000, 0);
  ASSERT_FALSE(both.err);
  ASSERT_EQ(both.value.Inputs->size(), 2u);
  // Both inputs sign the same transaction with the same key, but the signed bytes include the
  // input's index.
  EXPECT_NE((*both.value.Inputs)[0].Sig, (*both.value.Inputs)[1].Sig);
  State s;
  s.UTXOs[fakeID('1') + ":0"] = UTXO{250000000, w.Address, 1, false};
  // Not marked as coinbase, so maturity plays no part here.
  s.UTXOs[fakeID('2') + ":0"] = UTXO{250000000, w.Address, 1, false};
  EXPECT_FALSE(applyTransfer(s, 3, both.value).err);
}

TEST_F(MakeSpendTest, Refusals) {
  struct Case {
    std::string name;
    std::string recipient;
    int64_t amount, fee;
    std::vector<AvailableUTXO> outputs;
    std::string message;
  };
  auto foreign = two;
  foreign[0].Owner = r.Address;
  auto negative = two;
  // The smallest 64-bit value must be refused before it enters a sum, where it could overflow or
  // hide a shortfall.
  negative[0].Amount = INT64_MIN;
  // Messages also fix the order of checks: an amount above the cap is reported as such, although
  // these outputs could not pay it either. In the "not enough" row, 500000000 plus a fee of 1
  // exceeds the total by a single unit.
  const std::vector<Case> cases = {
      {"bad recipient", upper(r.Address), kCoin, 0, two, "invalid send address or amount"},
      {"amount 0", r.Address, 0, 0, two, "invalid send address or amount"},
      {"negative fee", r.Address, kCoin, -1, two, "invalid send address or amount"},
      {"amount above cap", r.Address, kTotalSupplyCap + 1, 0, two, "invalid send address or amount"},
      {"amount plus fee above cap", r.Address, kTotalSupplyCap, 1, two, "invalid send address or amount"},
      {"foreign first entry", r.Address, kCoin, 0, foreign, "invalid UTXO selection"},
      {"negative amount", r.Address, kCoin, 0, negative, "invalid UTXO selection"},
      {"not enough", r.Address, 500000000, 1, two, "insufficient spendable funds"},
      {"nothing", r.Address, 1, 0, {}, "insufficient spendable funds"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tx = makeSpend(w, tc.outputs, tc.recipient, tc.amount, tc.fee);
    ASSERT_TRUE(tx.err);
    EXPECT_EQ(tx.err.message(), tc.message);
    EXPECT_TRUE(tx.err.is(ErrorCode::kInvalid));
    EXPECT_EQ(tx.value, Transaction{});
  }
  // The walk stops once covered: a bad entry after that point is never looked at.
  auto later = two;
  later[1].Owner = r.Address;
  EXPECT_FALSE(makeSpend(w, later, r.Address, kCoin, 0).err);
  // A running sum that would pass the cap.
  auto huge = two;
  // The first output is one unit short, so the second is needed. Adding 2 gives cap + 1 and is
  // refused although each amount alone is within range; adding 1 lands on the cap and passes.
  huge[0].Amount = kTotalSupplyCap - 1;
  huge[1].Amount = 2;
  EXPECT_EQ(makeSpend(w, huge, r.Address, kTotalSupplyCap, 0).err.message(), "invalid UTXO selection");
  huge[1].Amount = 1;
  EXPECT_FALSE(makeSpend(w, huge, r.Address, kTotalSupplyCap, 0).err) << "exactly at the cap";
}

TEST_F(MakeSpendTest, DamagedPrivateKeyIsAnErrorNotACrash) {
  // Covers an empty key, a truncated one, one with two extra digits, one without hex digits and
  // one missing its first character. Each must be caught before signing.
  for (const std::string& key : {std::string(""), w.PrivateKey.substr(0, 64), w.PrivateKey + "00",
                                 std::string(128, 'x'), w.PrivateKey.substr(1)}) {
    WalletFile bad = w;
    bad.PrivateKey = key;
    auto tx = makeSpend(bad, two, r.Address, kCoin, 0);
    ASSERT_TRUE(tx.err) << key;
    EXPECT_EQ(tx.err.message(), "wallet private key damaged");
  }
  WalletFile capital = w;
  capital.PrivateKey = upper(w.PrivateKey);
  // Unlike an address, a private key may be in capitals: it decodes to the same bytes, so the
  // signed transaction is identical.
  EXPECT_EQ(makeSpend(capital, two, r.Address, kCoin, 0).value, makeSpend(w, two, r.Address, kCoin, 0).value);
}

}  // namespace
}  // namespace kestrel
