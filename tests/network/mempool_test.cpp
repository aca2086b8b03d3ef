/*
 * Runs signed transfers through a node's admission, mining and chain replacement, and checks what
 * is still pending after each step. The tests mine blocks for coinbase outputs, spend those with
 * signedTransfer, offer the result to admitTx, then look at the mempool and the tip block. An
 * Error converts to true when it is set, so ASSERT_FALSE around admitTx or mineOne means success,
 * and refusals are told apart by their exact message. A coinbase just mined at the tip cannot be
 * spent yet, so each test mines past the ones it spends.
 */
#include <gtest/gtest.h>

#include "network/node_fixture.h"

namespace kestrel {
namespace {

using testutil::kOtherAddress;
using testutil::signedTransfer;

class MempoolTest : public testutil::NodeTest {};

TEST_F(MempoolTest, DuplicateThenConfirmed) {
  mineBlocks(2);
  const std::string& me = node->wallet().Address;
  // The outputs add up to 100000000 + 149999000 = 249999000 out of a 250000000 coinbase, which
  // leaves a fee of 1000.
  Transaction tx = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{100000000, kOtherAddress}, {149999000, me}});
  ASSERT_FALSE(node->admitTx(tx));
  EXPECT_EQ(node->admitTx(tx).message(), "transaction already in mempool");
  EXPECT_EQ(pendingCount(), 1u);

  ASSERT_FALSE(node->mineOne());
  EXPECT_EQ(pendingCount(), 0u);
  BlockPtr tip = node->currentBlocks().back();
  ASSERT_EQ(tip->Transactions->size(), 2u);
  EXPECT_EQ(tip->Transactions->at(1), tx);
  EXPECT_EQ(tip->Transactions->at(0).Outputs->at(0).Amount, 250000000 + 1000);   // fee to the miner
  // The pending copy is gone by now, so this refusal comes from the chain and has its own message.
  EXPECT_EQ(node->admitTx(tx).message(), "transaction already confirmed");
}

TEST_F(MempoolTest, RefusedTransfersLeaveTheMempoolAsItWas) {
  mineBlocks(2);
  const std::string& me = node->wallet().Address;
  Transaction first = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction second = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, me}});
  ASSERT_FALSE(node->admitTx(first));
  EXPECT_EQ(node->admitTx(second).message(), "UTXO missing or already spent");

  // Block 2 is the tip here, so its coinbase has no block on top, while that of block 1 was
  // spendable above.
  Transaction immature = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, me}});
  EXPECT_EQ(node->admitTx(immature).message(), "coinbase not mature");

  Transaction coinbase;
  coinbase.Kind = "coinbase";
  coinbase.Inputs = std::vector<Input>{};
  coinbase.Outputs = std::vector<Output>{{250000000, me}};
  coinbase.CoinbaseHeight = 3;
  coinbase.CoinbaseEngine = "bitcoin";
  EXPECT_EQ(node->admitTx(coinbase).message(), "invalid transfer format");

  // The mempool is read by reference, so the shared lock must be held for as long as pending is in
  // use.
  std::shared_lock<std::shared_mutex> lock(NodeTestAccess::mutex(*node));
  const Mempool& pending = NodeTestAccess::mempool(*node);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.transactions().begin()->first, ID(first));
}

TEST_F(MempoolTest, ChildSortedBeforeItsParentBlocksAdmissionsUntilTheParentIsMined) {
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  Transaction parent, child;
  // Changing k changes the amounts and so both IDs, until the child's sorts below the parent's.
  // The parent pays a fee of k and the child pays none: 1000 + (250000000 - k - 1000) is all of
  // its input.
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, 200);
    parent = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000 - k, me}});
    child = signedTransfer(node->wallet(), {{ID(parent), 0}}, {{1000, kOtherAddress}, {250000000 - k - 1000, me}});
    if (ID(child) < ID(parent)) break;
  }
  ASSERT_FALSE(node->admitTx(parent));
  ASSERT_FALSE(node->admitTx(child));   // applies after the pending parent

  Transaction other = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  // This transfer is valid by itself. It is refused because the pending set, taken in ID order,
  // reaches the child before the output it spends exists.
  Error err = node->admitTx(other);
  EXPECT_EQ(err.message(), "mempool contains invalid transaction: UTXO missing or already spent");
  // The inner cause can still be matched although the message has a prefix.
  EXPECT_TRUE(err.is("UTXO missing or already spent"));
  EXPECT_EQ(pendingCount(), 2u);

  // The miner leaves the child out; the prune keeps it on top of the confirmed parent.
  ASSERT_FALSE(node->mineOne());
  BlockPtr tip = node->currentBlocks().back();
  ASSERT_EQ(tip->Transactions->size(), 2u);
  EXPECT_EQ(tip->Transactions->at(1), parent);
  {
    std::shared_lock<std::shared_mutex> lock(NodeTestAccess::mutex(*node));
    const Mempool& pending = NodeTestAccess::mempool(*node);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.transactions().count(ID(child)), 1u);
  }
  // With the parent confirmed, the child's input is on the chain, so the same transfer now gets
  // in. The next block holds the coinbase, the child and this one.
  ASSERT_FALSE(node->admitTx(other));
  ASSERT_FALSE(node->mineOne());
  EXPECT_EQ(node->currentBlocks().back()->Transactions->size(), 3u);
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(MempoolTest, HoldsAtMostTwoHundredTransfers) {
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  // Two confirmed splits of 100 outputs each give 200 independent outputs.
  std::vector<Output> hundred(100, Output{2500000, me});
  Transaction split1 = signedTransfer(node->wallet(), {coinbaseOf(1)}, hundred);
  Transaction split2 = signedTransfer(node->wallet(), {coinbaseOf(2)}, hundred);
  ASSERT_FALSE(node->admitTx(split1));
  ASSERT_FALSE(node->admitTx(split2));
  ASSERT_FALSE(node->mineOne());
  ASSERT_EQ(pendingCount(), 0u);

  Transaction first;
  for (const Transaction* split : {&split1, &split2}) {
    for (int64_t i = 0; i < 100; ++i) {
      // Each transfer spends an output of its own, so none depends on another and ID order cannot
      // matter.
      Transaction tx = signedTransfer(node->wallet(), {{ID(*split), i}}, {{2500000, kOtherAddress}});
      if (split == &split1 && i == 0) first = tx;
      Error err = node->admitTx(tx);
      ASSERT_FALSE(err) << i << ": " << err.message();
    }
  }
  ASSERT_EQ(pendingCount(), 200u);

  // Block 4 confirmed the splits, so the coinbase of block 3 is mature and only the bound stands
  // in the way. The last line of the test admits the same transfer once there is room.
  Transaction extra = signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, kOtherAddress}});
  EXPECT_EQ(node->admitTx(extra).message(), "testnet mempool full");
  EXPECT_EQ(node->admitTx(first).message(), "transaction already in mempool");   // checked before the bound
  // Spends the output that first already takes. Getting the conflict message from a full mempool
  // shows that inputs, too, are checked before the bound.
  Transaction conflicting = signedTransfer(node->wallet(), {{ID(split1), 0}}, {{2500000, me}});
  EXPECT_EQ(node->admitTx(conflicting).message(), "UTXO missing or already spent");
  EXPECT_EQ(pendingCount(), 200u);

  ASSERT_FALSE(node->mineOne());
  EXPECT_EQ(node->currentBlocks().back()->Transactions->size(), 201u);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_FALSE(node->admitTx(extra));
}

TEST_F(MempoolTest, ChainReplacementDropsConfirmedAndConflictingTransfers) {
  mineBlocks(5);
  const std::string& me = node->wallet().Address;
  Transaction kept = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction confirmedElsewhere = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  ASSERT_FALSE(node->admitTx(kept));
  ASSERT_FALSE(node->admitTx(confirmedElsewhere));

  // A longer chain that keeps blocks 1 to 3 (the checkpoint), confirms one pending
  // transfer under its ID and spends the other's input differently.
  std::vector<BlockPtr> fork = node->currentBlocks();
  // Both coinbases spent below lie in the three shared blocks, so they exist on either chain.
  fork.resize(3);
  Transaction respend = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, me}});
  // Each block is built on the fork as it stands, so it must be appended before the next one is
  // made. Three new blocks give 6 against the node's 5.
  fork.push_back(testutil::nextBlock(fork, kOtherAddress, {confirmedElsewhere, respend}));
  fork.push_back(testutil::nextBlock(fork, kOtherAddress));
  fork.push_back(testutil::nextBlock(fork, kOtherAddress));

  Result<bool> adopted = node->receiveChain(fork);
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  EXPECT_TRUE(adopted.value);
  // One transfer left because the new chain contains it, the other because respend took its input.
  EXPECT_EQ(pendingCount(), 0u);
}

}  // namespace
}  // namespace kestrel
