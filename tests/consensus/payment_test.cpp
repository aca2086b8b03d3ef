// Payments beside a mempool: pending-spent outputs skipped, the input limit, the
// refusal texts, consolidation groups and a wallet's history.
#include <gtest/gtest.h>

#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/payment.h"
#include "consensus/spend.h"
#include "consensus/state.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

// These tests check the wallet side of paying: which outputs may be spent now, which of them a
// payment takes, and what a refused user is told. Data runs from pendingActivity, which reads a
// wallet's part in unconfirmed transfers, through availableFunds, which splits spendable outputs
// from pending sums, to choosePaymentInputs, which picks inputs or refuses with exact text. The
// choice tests write the pending entries by hand, while the activity and history tests use signed
// transfers over a small state or chain. Each test builds its own data, so they can run in any
// order.
constexpr int64_t kCoin = 100000000;
constexpr int64_t kFee = 1000;

// An output of the test wallet: transaction ID made of one digit, index 0.
AvailableUTXO out(char digit, int64_t amount, const std::string& owner = std::string(40, 'a')) {
  // Ownership by a placeholder address is enough here because input choice signs nothing. The
  // index 0 must agree with the outpoints built in spends(), or a pending transfer would not hide
  // its output.
  return AvailableUTXO{fakeID(digit), 0, amount, owner, 1, false};
}
// Builds a pending transfer by hand. The spent amount is passed in and not summed from the digits,
// so the caller must keep both consistent. Every result carries the same transaction ID, so cases
// with two of them rely on the spent outpoints alone to tell them apart.
PendingActivity spends(std::vector<char> digits, int64_t spent, int64_t received) {
  PendingActivity a;
  a.txid = fakeID('f');
  for (char d : digits) a.spentOutpoints.push_back(outpointKey(fakeID(d), 0));
  a.spent = spent;
  a.received = received;
  return a;
}

TEST(ChoosePaymentInputs, Table) {
  struct Case {
    std::string name;
    std::vector<AvailableUTXO> spendable;
    std::vector<PendingActivity> pending;
    int64_t amount;
    // A limit of 2 forces the second strategy: for 5.5 coins from 1, 1, 1 and 5, the given order
    // would need all four, while largest first needs 5 + 1. If two of the largest still fall
    // short, the refusal quotes their sum less the fee, 2 - 0.00001 = 1.99999.
    size_t maxInputs;
    std::vector<char> chosen;  // the transaction digits of the chosen outputs, in order
    // An empty text means the payment must succeed, so a refusal case has to fill this in and its
    // chosen list is not looked at.
    std::string error;         // exact text, when refused
  };
  const int64_t half = kCoin / 2;
  // Three outputs of 2.5 coins, 7.5 in total: one covers a payment of 2 coins, two cover 3, and 8
  // is out of reach even with nothing pending.
  const std::vector<AvailableUTXO> three = {out('1', 5 * half), out('2', 5 * half), out('3', 5 * half)};
  const std::vector<Case> cases = {
      {"in the given order, as makeSpend alone", three, {}, 3 * kCoin, 100, {'1', '2'}, ""},
      {"an output a pending transfer spends is skipped",
       three,
       {spends({'1'}, 5 * half, kCoin)},
       2 * kCoin,
       100,
       {'2'},
       ""},
      {"several pending transfers, the last free output",
       three,
       {spends({'1'}, 5 * half, 0), spends({'2'}, 5 * half, 0)},
       2 * kCoin,
       100,
       {'3'},
       ""},
      {"nothing pending: the ledger's text unchanged", three, {}, 8 * kCoin, 100, {}, "insufficient spendable funds"},
      {"pending change comes back with the next block",
       three,
       {spends({'1', '2'}, 5 * kCoin, 3 * kCoin)},
       3 * kCoin,
       100,
       {},
       "insufficient spendable funds: 2.50000000 KRL spendable now, 3.00000000 KRL pending; wait for the next block"},
      {"pending spends with nothing coming back: no wait helps",
       three,
       {spends({'1', '2', '3'}, 15 * half, 0)},
       kCoin,
       100,
       {},
       "insufficient spendable funds: 0.00000000 KRL spendable now, 0.00000000 KRL pending; the payment needs "
       "1.00001000 KRL, more than the wallet will hold (0.00000000 KRL)"},
      {"pending change that does not cover it either",
       three,
       {spends({'1', '2'}, 5 * kCoin, kCoin)},
       4 * kCoin,
       100,
       {},
       "insufficient spendable funds: 2.50000000 KRL spendable now, 1.00000000 KRL pending; the payment needs "
       "4.00001000 KRL, more than the wallet will hold (3.50000000 KRL)"},
      {"over the input limit in order, within it largest first",
       {out('1', kCoin), out('2', kCoin), out('3', kCoin), out('4', 5 * kCoin)},
       {},
       5 * kCoin + half,
       2,
       {'4', '1'},
       ""},
      {"over the input limit either way",
       {out('1', kCoin), out('2', kCoin), out('3', kCoin), out('4', kCoin)},
       {},
       3 * kCoin,
       2,
       {},
       "payment needs more than 2 inputs: at most 1.99999000 KRL can be paid in one transaction now; run consolidate "
       "to merge outputs first"},
      {"the limit counts free outputs only",
       {out('1', 5 * kCoin), out('2', kCoin), out('3', kCoin), out('4', kCoin)},
       {spends({'1'}, 5 * kCoin, 0)},
       2 * kCoin,
       2,
       {},
       "payment needs more than 2 inputs: at most 1.99999000 KRL can be paid in one transaction now; run consolidate "
       "to merge outputs first"},
  };
  for (const Case& c : cases) {
    const Funds funds = availableFunds(c.spendable, c.pending);
    // No entry in the table is marked as a consolidation, so none of their returning amounts may
    // be counted as one.
    EXPECT_EQ(funds.pendingSelf, 0) << c.name;
    Result<std::vector<AvailableUTXO>> r = choosePaymentInputs(funds, c.amount, kFee, c.maxInputs);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.message(), c.error) << c.name;
      // Callers can tell a refusal by its code, so the code is held fixed along with the text.
      EXPECT_TRUE(r.err.is(ErrorCode::kInvalid)) << c.name;
      continue;
    }
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    std::vector<char> got;
    // The first character of the ID gives back the digit passed to out(), and comparing in order
    // also checks the sequence in which inputs were picked.
    for (const AvailableUTXO& o : r.value) got.push_back(o.TxID[0]);
    EXPECT_EQ(got, c.chosen) << c.name;
  }
}

// The advice names what helps: the pending consolidation, the maturing coinbase, or
// nothing; a consolidation pending also answers a payment over the input limit.
TEST(ChoosePaymentInputs, AdviceForConsolidationAndImmatureCoinbase) {
  // The merge takes outputs 1 and 2, 5 coins together, and brings back 4.99999. Outputs 3, 4 and 5
  // stay free with 1 coin each.
  PendingActivity merge = spends({'1', '2'}, 5 * kCoin, 5 * kCoin - kFee);
  merge.self = true;
  const std::vector<AvailableUTXO> outs = {out('1', 5 * kCoin / 2), out('2', 5 * kCoin / 2), out('3', kCoin),
                                           out('4', kCoin), out('5', kCoin)};
  Funds f = availableFunds(outs, {merge});
  EXPECT_EQ(f.pendingSelf, 5 * kCoin - kFee);
  // The need is 4.00001 against 3 free, but 3 + 4.99999 covers it, so waiting is the right advice,
  // and it names the consolidation because that is where the money comes from.
  EXPECT_EQ(choosePaymentInputs(f, 4 * kCoin, kFee, 100).err.message(),
            "insufficient spendable funds: 3.00000000 KRL spendable now, 4.99999000 KRL pending; wait for the "
            "consolidation to confirm (next block)");
  // The money is there, since 2.50001 is below the 3 free, but it would take three inputs with two
  // allowed. A merge is already on its way, so the text says to wait for it instead of telling the
  // user to run consolidate.
  EXPECT_EQ(choosePaymentInputs(f, 2 * kCoin + kCoin / 2, kFee, 2).err.message(),
            "payment needs more than 2 inputs: at most 1.99999000 KRL can be paid in one transaction now; wait for the "
            "consolidation to confirm (next block)");
  // A pending merge must not block a payment the free outputs can make: 2.00001 fits in three
  // inputs of 1 coin.
  EXPECT_FALSE(choosePaymentInputs(f, 2 * kCoin, kFee, 100).err);

  Funds young = availableFunds({out('1', kCoin)}, {});
  // Set by hand because availableFunds is given only spendable outputs and pending transfers here.
  // Immature coinbase counts towards what the wallet will hold: 1 + 2.5 = 3.5 covers 3.00001
  // below, but not 4.00001.
  young.immature = 5 * kCoin / 2;
  EXPECT_EQ(choosePaymentInputs(young, 3 * kCoin, kFee, 100).err.message(),
            "insufficient spendable funds: 1.00000000 KRL spendable now, 0.00000000 KRL pending, 2.50000000 KRL "
            "immature; wait for the next block, which matures the newest coinbase");
  EXPECT_EQ(choosePaymentInputs(young, 4 * kCoin, kFee, 100).err.message(),
            "insufficient spendable funds: 1.00000000 KRL spendable now, 0.00000000 KRL pending, 2.50000000 KRL "
            "immature; the payment needs 4.00001000 KRL, more than the wallet will hold (3.50000000 KRL)");
}

TEST(ChoosePaymentInputs, FundsSumFreeAndPendingAmounts) {
  // The second entry spends nothing and only receives, like a payment from someone else. It must
  // add its 11 to the incoming sum, 4 + 11 = 15, without hiding any output, which leaves 3 + 7 =
  // 10 free.
  const Funds f = availableFunds({out('1', 3), out('2', 5), out('3', 7)}, {spends({'2'}, 5, 4), spends({}, 0, 11)});
  ASSERT_EQ(f.free.size(), 2u);
  EXPECT_EQ(f.free[0].TxID, fakeID('1'));
  EXPECT_EQ(f.free[1].TxID, fakeID('3'));
  EXPECT_EQ(f.freeSum, 10);
  EXPECT_EQ(f.pendingIn, 15);
  EXPECT_EQ(f.pendingOut, 5);
  EXPECT_TRUE(f.anyPending);
}

// The input limit follows from the encoded size: a real signed payment with that many
// inputs, every field at its longest, fits the limit, and one more input does not.
TEST(MaxInputsWithin, RealPaymentsFitAndOneMoreDoesNot) {
  const WalletFile w = walletFromSeed(60);
  const WalletFile r = walletFromSeed(61);
  // Returns the encoded size of a signed payment with exactly this many inputs. All outputs but
  // the last are worth 1, so their sum stays far below the payment and the last one is always
  // needed.
  auto payment = [&](size_t inputs) {
    std::vector<AvailableUTXO> outs;
    for (size_t i = 0; i < inputs; ++i) {
      std::string id = toHex(sha256(std::to_string(i)));
      // Only the last one covers the payment, so that every output becomes an input.
      outs.push_back(AvailableUTXO{id, 100, i + 1 == inputs ? 3000000000000000 : 1, w.Address, 1, false});
    }
    // Recipient and change amounts of 16 digits, the most an amount has.
    Result<Transaction> tx = makeSpend(w, outs, r.Address, 1000000000000000, 1);
    // A failed spend is reported here, and the two outputs confirm that there is change, so the
    // measured size includes both the recipient and the change.
    EXPECT_FALSE(tx.err) << tx.err.message();
    EXPECT_EQ(tx.value.Outputs->size(), 2u);
    return encode(tx.value).size();
  };
  for (size_t limit : {4000u, 9000u, 20000u}) {
    const size_t n = maxInputsWithin(limit);
    ASSERT_GT(n, 1u) << limit;
    // The result must stay below the cap on transfer inputs. Otherwise the cap and not the byte
    // limit would have decided it, and the check with one more input would prove nothing about
    // size.
    ASSERT_LT(n, kMaxTransferInputs) << limit;
    EXPECT_LE(payment(n), limit) << limit;
    EXPECT_GT(payment(n + 1), limit) << limit;
  }
  // The control API's body limit holds more inputs than a transfer may have.
  EXPECT_EQ(maxInputsWithin(65536), kMaxTransferInputs);
  // A limit too small for even one input gives zero and does not wrap around.
  EXPECT_EQ(maxInputsWithin(100), 0u);
}

TEST(PendingActivity, SpendsFromTheChainAndFromOtherPendingTransfers) {
  const WalletFile w = walletFromSeed(62);
  const WalletFile other = walletFromSeed(63);
  State state;
  state.UTXOs[outpointKey(fakeID('a'), 0)] = UTXO{5 * kCoin, w.Address, 1, false};
  state.UTXOs[outpointKey(fakeID('b'), 0)] = UTXO{3 * kCoin, other.Address, 1, false};
  const Transaction pay =
      transfer(w, {{fakeID('a'), 0}}, {Output{2 * kCoin, other.Address}, Output{3 * kCoin - kFee, w.Address}});
  const std::string payID = transactionID(pay);
  // Spends the change of the payment above, which is in no confirmed state, so its amount and
  // owner can only be found through the pending map. Its fee is (3 coins - 1000) - (3 coins -
  // 2000) = 1000.
  const Transaction child = transfer(w, {{payID, 1}}, {Output{3 * kCoin - 2 * kFee, other.Address}});
  const Transaction unrelated = transfer(other, {{fakeID('b'), 0}}, {Output{3 * kCoin, other.Address}});
  // Spends the same output as the unrelated transfer. Both stay in the map, as each is judged on
  // its own. Its outputs add up to the full 3 coins, so its fee is zero.
  const Transaction gift =
      transfer(other, {{fakeID('b'), 0}}, {Output{kCoin, w.Address}, Output{2 * kCoin, other.Address}});
  // The map is ordered by ID and not by dependency, so the child may come before the payment it
  // spends from; the result must not depend on that.
  std::map<std::string, Transaction> pending = {{payID, pay},
                                                {transactionID(child), child},
                                                {transactionID(unrelated), unrelated},
                                                {transactionID(gift), gift}};

  const std::vector<PendingActivity> act = pendingActivity(state, pending, w.Address);
  // Four are pending but three are listed: the unrelated transfer neither spends from the wallet
  // nor pays it.
  ASSERT_EQ(act.size(), 3u);
  std::map<std::string, PendingActivity> byID;
  for (size_t i = 0; i < act.size(); ++i) {
    if (i) {
      // Strictly ascending, so this also rules out a transfer listed twice.
      EXPECT_LT(act[i - 1].txid, act[i].txid);  // ID order
    }
    byID[act[i].txid] = act[i];
  }
  ASSERT_TRUE(byID.count(payID));
  EXPECT_EQ(byID[payID].spent, 5 * kCoin);
  EXPECT_EQ(byID[payID].received, 3 * kCoin - kFee);
  EXPECT_EQ(byID[payID].spentOutpoints, std::vector<std::string>{outpointKey(fakeID('a'), 0)});
  // Holding a reference is fine although later lookups may insert, because std::map never moves
  // its elements.
  const PendingActivity& c = byID[transactionID(child)];
  EXPECT_EQ(c.spent, 3 * kCoin - kFee);
  EXPECT_EQ(c.received, 0);
  EXPECT_EQ(c.spentOutpoints, std::vector<std::string>{outpointKey(payID, 1)});
  const PendingActivity& g = byID[transactionID(gift)];
  EXPECT_EQ(g.spent, 0);
  EXPECT_EQ(g.received, kCoin);
  EXPECT_TRUE(g.spentOutpoints.empty());
  // Uses count because operator[] would insert the very entry whose absence is checked.
  EXPECT_EQ(byID.count(transactionID(unrelated)), 0u);
  // The other side and the fee of each: the recipient of a payment, the sender of a gift.
  const std::vector<std::string> toOther{other.Address};
  EXPECT_EQ(byID[payID].counterparties, toOther);
  EXPECT_EQ(byID[payID].fee, kFee);
  EXPECT_EQ(c.counterparties, toOther);
  EXPECT_EQ(c.fee, kFee);
  EXPECT_EQ(g.counterparties, toOther);
  EXPECT_EQ(g.fee, 0);
  for (const PendingActivity& a : act) EXPECT_FALSE(a.self);
}

TEST(PendingActivity, APaymentToItselfAloneIsAConsolidation) {
  const WalletFile w = walletFromSeed(62);
  const WalletFile other = walletFromSeed(63);
  State state;
  state.UTXOs[outpointKey(fakeID('a'), 0)] = UTXO{2 * kCoin, w.Address, 1, false};
  state.UTXOs[outpointKey(fakeID('b'), 0)] = UTXO{3 * kCoin, w.Address, 1, false};
  state.UTXOs[outpointKey(fakeID('c'), 0)] = UTXO{kCoin, other.Address, 1, false};
  // Two inputs of 2 and 3 coins go back to their owner less the fee, so nobody else is involved
  // and the counterparties stay empty.
  const Transaction merge = transfer(w, {{fakeID('a'), 0}, {fakeID('b'), 0}}, {Output{5 * kCoin - kFee, w.Address}});
  // Inputs of two owners to one of them: not a consolidation of the wallet's own.
  Transaction joint = transfer(w, {{fakeID('c'), 0}}, {Output{kCoin - kFee, w.Address}});
  const std::vector<PendingActivity> act =
      pendingActivity(state, {{transactionID(merge), merge}, {transactionID(joint), joint}}, w.Address);
  ASSERT_EQ(act.size(), 2u);
  for (const PendingActivity& a : act) {
    if (a.txid == transactionID(merge)) {
      EXPECT_TRUE(a.self);
      EXPECT_EQ(a.fee, kFee);
      EXPECT_TRUE(a.counterparties.empty());
    } else {
      // Its only output goes to the wallet, yet the input belongs to someone else. Looking at
      // outputs alone would wrongly call it a consolidation, so the input's owner has to be
      // checked and becomes the counterparty.
      EXPECT_FALSE(a.self);
      EXPECT_EQ(a.counterparties, std::vector<std::string>{other.Address});
    }
  }
  // Only the merge counts. The other transfer also pays the wallet, but its 1 coin less the fee
  // must stay out of this sum.
  EXPECT_EQ(availableFunds({}, act).pendingSelf, 5 * kCoin - kFee);
}

// The arguments after the outputs are the most inputs per group, the fee per group and the most
// groups. Outputs are sorted by amount, cut into groups of that size, and groups that have fewer
// than two outputs or do not exceed the fee are dropped.
TEST(ConsolidationGroups, SmallestFirstWithinTheLimits) {
  const std::vector<AvailableUTXO> outs = {out('5', 5), out('1', 1), out('3', 3), out('2', 2), out('4', 4)};
  // Reduces the groups to their amounts, so that an expected value shows both the grouping and the
  // order.
  auto amounts = [](const std::vector<std::vector<AvailableUTXO>>& groups) {
    std::vector<std::vector<int64_t>> r;
    for (const auto& g : groups) {
      r.emplace_back();
      for (const AvailableUTXO& o : g) r.back().push_back(o.Amount);
    }
    return r;
  };
  using G = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(amounts(consolidationGroups(outs, 2, 0, 10)), (G{{1, 2}, {3, 4}}));  // a lone output is left
  EXPECT_EQ(amounts(consolidationGroups(outs, 3, 0, 10)), (G{{1, 2, 3}, {4, 5}}));
  EXPECT_EQ(amounts(consolidationGroups(outs, 2, 0, 1)), (G{{1, 2}}));
  // The sum 1 + 2 only equals the fee of 3 and would leave nothing to pay out, so the group is
  // dropped, while 3 + 4 = 7 passes.
  EXPECT_EQ(amounts(consolidationGroups(outs, 2, 3, 10)), (G{{3, 4}}));  // {1,2} does not cover the fee
  // With one input per group nothing can be merged, so there are no groups, just as with a single
  // output below.
  EXPECT_TRUE(consolidationGroups(outs, 1, 0, 10).empty());
  EXPECT_TRUE(consolidationGroups({out('1', 1)}, 100, 0, 10).empty());
}

// Mines three blocks to the wallet, pays from the first coinbase in block 4 and merges the other
// two in block 5. Both later blocks go to the recipient as miner, so the wallet gains no further
// coinbase entries and each transfer adds exactly one.
TEST(WalletHistory, ReceiptsAndSpendsWithHeights) {
  const WalletFile w = walletFromSeed(64);
  const WalletFile r = walletFromSeed(65);
  Chain c = chainOf(3, w.Address);
  ASSERT_EQ(c.height(), 3);
  const std::string firstCoinbase = transactionID(c.blocks()[0]->Transactions->at(0));
  // The coinbase of 2.5 coins splits into 1 for the recipient and 1.49999 of change, leaving
  // 0.00001 as the fee.
  const Transaction pay =
      transfer(w, {{firstCoinbase, 0}}, {Output{kCoin, r.Address}, Output{kCoin + kCoin / 2 - kFee, w.Address}});
  ASSERT_FALSE(extend(c, r.Address, {pay}, kNow + 10));

  const std::vector<HistoryEntry> h = walletHistory(c.blocks(), w.Address);
  ASSERT_EQ(h.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Entries run from the oldest block on, and heights start at 1 while the block list starts at
    // 0.
    EXPECT_EQ(h[i].height, i + 1);
    EXPECT_EQ(h[i].kind, "coinbase");
    EXPECT_EQ(h[i].received, 250000000);
    EXPECT_EQ(h[i].spent, 0);
    EXPECT_EQ(h[i].txid, transactionID(c.blocks()[i]->Transactions->at(0)));
  }
  EXPECT_EQ(h[3].height, 4);
  EXPECT_EQ(h[3].kind, "transfer");
  EXPECT_EQ(h[3].txid, transactionID(pay));
  EXPECT_EQ(h[3].spent, 250000000);
  EXPECT_EQ(h[3].received, kCoin + kCoin / 2 - kFee);
  // Per transfer: direction, amount, the other side and the fee.
  EXPECT_EQ(historyDirection(h[0]), "mined");
  EXPECT_EQ(historyAmount(h[0]), 250000000);
  EXPECT_EQ(h[0].fee, 0);
  EXPECT_TRUE(h[0].counterparties.empty());
  EXPECT_EQ(historyDirection(h[3]), "sent");
  // The amount sent leaves out both change and fee: 250000000 - 149999000 - 1000 = 100000000.
  EXPECT_EQ(historyAmount(h[3]), kCoin);
  EXPECT_EQ(h[3].fee, kFee);
  EXPECT_EQ(h[3].counterparties, std::vector<std::string>{r.Address});

  const std::vector<HistoryEntry> hr = walletHistory(c.blocks(), r.Address);
  ASSERT_EQ(hr.size(), 2u);  // block 4: its coinbase (fee included), then the payment
  EXPECT_EQ(hr[0].height, 4);
  EXPECT_EQ(hr[0].kind, "coinbase");
  EXPECT_EQ(hr[0].received, 250000000 + kFee);
  EXPECT_EQ(hr[1].kind, "transfer");
  EXPECT_EQ(hr[1].received, kCoin);
  EXPECT_EQ(hr[1].spent, 0);
  // The sender and the fee come from the output the payment spent, three blocks earlier.
  EXPECT_EQ(historyDirection(hr[1]), "received");
  EXPECT_EQ(historyAmount(hr[1]), kCoin);
  EXPECT_EQ(hr[1].counterparties, std::vector<std::string>{w.Address});
  // The recipient sees the fee too, although it was the sender who paid it.
  EXPECT_EQ(hr[1].fee, kFee);

  // A consolidation: the wallet's own outputs to itself alone.
  const std::string second = transactionID(c.blocks()[1]->Transactions->at(0));
  const std::string third = transactionID(c.blocks()[2]->Transactions->at(0));
  const Transaction merge = transfer(w, {{second, 0}, {third, 0}}, {Output{5 * kCoin - kFee, w.Address}});
  ASSERT_FALSE(extend(c, r.Address, {merge}, kNow + 20));
  const std::vector<HistoryEntry> after = walletHistory(c.blocks(), w.Address);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(historyDirection(after[4]), "self");
  // For a transfer to itself the amount is what arrives, 4.99999 coins, since nothing went to
  // anyone else.
  EXPECT_EQ(historyAmount(after[4]), 5 * kCoin - kFee);
  EXPECT_EQ(after[4].fee, kFee);
  // The wallet's balance changes by the fee alone, which shows that both merged inputs were
  // counted as spent.
  EXPECT_EQ(after[4].received - after[4].spent, -kFee);
}

}  // namespace
}  // namespace kestrel
