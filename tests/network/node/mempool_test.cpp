/*
 * Exercises the pool of pending transfers in two ways: through an offline node, with its
 * admission, mining, block and chain calls, and directly on a Mempool given a replayed chain
 * state. The tests share one pattern: mine blocks to get coinbase outputs of 250000000 units, sign
 * transfers that spend them, then compare error texts and pending counts. An Error that converts
 * to false means success, so ASSERT_FALSE around a call demands that it worked. Coinbase outputs
 * must mature first, so the tests mine at least one block more than the coinbases they spend at
 * once.
 */
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "consensus/codec.h"
#include "network/node/mempool.h"
#include "network/node/miner.h"
#include "network/node/node_fixture.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::signedTransfer;

class MempoolTest : public test::NodeTest {};

// Offers one transfer again while it is pending and again once it is mined. It is refused both
// times, but the reason depends on whether the pool or the chain holds it.
TEST_F(MempoolTest, DuplicateThenConfirmed) {
  mineBlocks(2);
  const std::string& me = node->wallet().Address;
  // The outputs sum to 100000000 + 149999000 = 249999000, which leaves 1000 of the coinbase's
  // 250000000 units as the fee checked below.
  Transaction tx = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{100000000, kOtherAddress}, {149999000, me}});
  ASSERT_FALSE(node->admitTx(tx));
  EXPECT_EQ(node->admitTx(tx).message(), "transaction already in mempool");
  EXPECT_EQ(pendingCount(), 1u);

  // Mining also takes the confirmed transfer out of the pool, so the count drops to 0 without a
  // separate call.
  ASSERT_FALSE(Miner(*node).mineOne());
  EXPECT_EQ(pendingCount(), 0u);
  BlockPtr tip = node->currentBlocks().back();
  ASSERT_EQ(tip->Transactions->size(), 2u);
  EXPECT_EQ(tip->Transactions->at(1), tx);
  EXPECT_EQ(tip->Transactions->at(0).Outputs->at(0).Amount, 250000000 + 1000);  // fee to the miner
  EXPECT_EQ(node->admitTx(tx).message(), "transaction already confirmed");
}

TEST_F(MempoolTest, RefusedTransfersLeaveTheMempoolAsItWas) {
  // With two blocks the next height is 3. The coinbase of block 1 can be spent there, while that
  // of block 2 is still one block too young.
  mineBlocks(2);
  const std::string& me = node->wallet().Address;
  Transaction first = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction second = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, me}});
  ASSERT_FALSE(node->admitTx(first));
  // Both transfers spend the coinbase of block 1. Admission counts an output used by a pending
  // transfer as spent, even though no block has spent it yet.
  EXPECT_EQ(node->admitTx(second).message(), "UTXO missing or already spent");

  Transaction immature = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, me}});
  EXPECT_EQ(node->admitTx(immature).message(), "coinbase not mature");

  // Filled in like the coinbase of the next block, height 3 by bitcoin, to show that a reward
  // cannot enter through transfer admission.
  Transaction coinbase;
  coinbase.Kind = "coinbase";
  coinbase.Inputs = std::vector<Input>{};
  coinbase.Outputs = std::vector<Output>{{250000000, me}};
  coinbase.CoinbaseHeight = 3;
  coinbase.CoinbaseEngine = "bitcoin";
  EXPECT_EQ(node->admitTx(coinbase).message(), "invalid transfer format");

  // The accessor hands out a reference to the node's own pool, so the lock has to be held for as
  // long as the reference is read.
  ReaderLock lock(NodeTestAccess::mutex(*node));
  const Mempool& pending = NodeTestAccess::mempool(*node);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.transactions().begin()->first, transactionID(first));
}

// Pending transfers are applied in ID order, so a child whose ID sorts before its parent's finds
// its input missing. This test builds such a pair and follows it until both are confirmed.
TEST_F(MempoolTest, ChildSortedBeforeItsParentBlocksAdmissionsUntilTheParentIsMined) {
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  Transaction parent, child;
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, 200);
    // Changing k changes both IDs until the child's is the smaller. With k = 3 the parent pays
    // 249999997 and the child splits that into 1000 and 249998997, so the pair stays valid for
    // whichever k ends the loop.
    parent = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000 - k, me}});
    child = signedTransfer(node->wallet(), {{transactionID(parent), 0}},
                           {{1000, kOtherAddress}, {250000000 - k - 1000, me}});
    if (transactionID(child) < transactionID(parent)) break;
  }
  ASSERT_FALSE(node->admitTx(parent));
  ASSERT_FALSE(node->admitTx(child));  // applies after the pending parent

  Transaction other = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  // The pending set is checked before the new transfer counts. The child now comes first and
  // fails, so even a transfer with an unrelated input is refused.
  Error err = node->admitTx(other);
  EXPECT_EQ(err.message(), "mempool contains invalid transaction: UTXO missing or already spent");
  // The cause can still be matched through is() although message() carries a prefix in front of
  // it.
  EXPECT_TRUE(err.is("UTXO missing or already spent"));
  EXPECT_EQ(pendingCount(), 2u);

  // The miner leaves the child out; the prune keeps it on top of the confirmed parent.
  ASSERT_FALSE(Miner(*node).mineOne());
  BlockPtr tip = node->currentBlocks().back();
  ASSERT_EQ(tip->Transactions->size(), 2u);
  EXPECT_EQ(tip->Transactions->at(1), parent);
  {
    // The inner scope releases the reader lock before the node is called again below.
    ReaderLock lock(NodeTestAccess::mutex(*node));
    const Mempool& pending = NodeTestAccess::mempool(*node);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.transactions().count(transactionID(child)), 1u);
  }
  // The parent's output is now in the ledger state, so the child applies on its own and the
  // transfer refused before is accepted.
  ASSERT_FALSE(node->admitTx(other));
  ASSERT_FALSE(Miner(*node).mineOne());
  EXPECT_EQ(node->currentBlocks().back()->Transactions->size(), 3u);
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(MempoolTest, HoldsAtMostTwoHundredTransfers) {
  // Three blocks make coinbases 1 and 2 spendable now. Coinbase 3 follows once the splits are
  // mined in block 4, and is kept for the transfer that meets the full pool.
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  // Two confirmed splits of 100 outputs each give 200 independent outputs.
  std::vector<Output> hundred(100, Output{2500000, me});
  // 100 outputs of 2500000 use up the 250000000 units exactly, so the splits pay no fee.
  Transaction split1 = signedTransfer(node->wallet(), {coinbaseOf(1)}, hundred);
  Transaction split2 = signedTransfer(node->wallet(), {coinbaseOf(2)}, hundred);
  ASSERT_FALSE(node->admitTx(split1));
  ASSERT_FALSE(node->admitTx(split2));
  // The splits are confirmed before their outputs are spent. If they were still pending, a spender
  // with a smaller ID than its split would block further admissions, as in the test above.
  ASSERT_FALSE(Miner(*node).mineOne());
  ASSERT_EQ(pendingCount(), 0u);

  Transaction first;
  for (const Transaction* split : {&split1, &split2}) {
    for (int64_t i = 0; i < 100; ++i) {
      Transaction tx = signedTransfer(node->wallet(), {{transactionID(*split), i}}, {{2500000, kOtherAddress}});
      // Spends output 0 of the first split. It is kept to be offered again, and to be
      // contradicted, once the pool is full.
      if (split == &split1 && i == 0) first = tx;
      Error err = node->admitTx(tx);
      ASSERT_FALSE(err) << i << ": " << err.message();
    }
  }
  ASSERT_EQ(pendingCount(), 200u);

  Transaction extra = signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, kOtherAddress}});
  // This transfer is valid in itself, as its admission after the next block shows, so the bound
  // alone refuses it here.
  EXPECT_EQ(node->admitTx(extra).message(), "testnet mempool full");
  EXPECT_EQ(node->admitTx(first).message(), "transaction already in mempool");  // checked before the bound
  Transaction conflicting = signedTransfer(node->wallet(), {{transactionID(split1), 0}}, {{2500000, me}});
  // A conflict is also reported ahead of the bound: the error names the spent output, not the full
  // pool.
  EXPECT_EQ(node->admitTx(conflicting).message(), "UTXO missing or already spent");
  EXPECT_EQ(pendingCount(), 200u);

  ASSERT_FALSE(Miner(*node).mineOne());
  // The 200 transfers plus the coinbase.
  EXPECT_EQ(node->currentBlocks().back()->Transactions->size(), 201u);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_FALSE(node->admitTx(extra));
}

TEST_F(MempoolTest, ChainReplacementDropsConfirmedAndConflictingTransfers) {
  mineBlocks(5);
  const std::string& me = node->wallet().Address;
  // Valid on the node's own chain, but the fork below spends the same coinbase in another
  // transfer, so adopting the fork drops this one too.
  Transaction kept = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction confirmedElsewhere = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  ASSERT_FALSE(node->admitTx(kept));
  ASSERT_FALSE(node->admitTx(confirmedElsewhere));

  // A longer chain that keeps blocks 1 to 3 (the checkpoint), confirms one pending
  // transfer under its ID and spends the other's input differently.
  std::vector<BlockPtr> fork = node->currentBlocks();
  // Three shared blocks and three new ones give 6 against the node's 5, which makes the fork the
  // longer chain.
  fork.resize(3);
  Transaction respend = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, me}});
  fork.push_back(test::nextBlock(fork, kOtherAddress, {confirmedElsewhere, respend}));
  fork.push_back(test::nextBlock(fork, kOtherAddress));
  fork.push_back(test::nextBlock(fork, kOtherAddress));

  Result<bool> adopted = node->receiveChain(fork);
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  EXPECT_TRUE(adopted.value);
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(MempoolTest, TransfersOfAnAbandonedBranchComeBackUnlessTheNewChainSettledThem) {
  mineBlocks(5);
  const std::string& me = node->wallet().Address;
  Transaction payment = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction settled = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  Transaction spentOtherwise = signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, kOtherAddress}});
  // All three are confirmed in block 6 of this node's chain.
  const std::vector<BlockPtr> five = node->currentBlocks();
  // The transfers arrive inside a block and never pass through admission, so whatever is pending
  // later was put there by the chain switch.
  ASSERT_FALSE(node->receiveBlock(test::nextBlock(five, kOtherAddress, {payment, settled, spentOtherwise})));
  ASSERT_EQ(pendingCount(), 0u);

  // A longer branch from block 5 confirms one of them itself and spends another's input
  // in a different transfer; the third only existed on the abandoned block.
  std::vector<BlockPtr> fork = five;
  // Takes the input of spentOtherwise. Block 3 lies below the fork point, so its coinbase exists
  // on both branches.
  Transaction respend = signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, me}});
  fork.push_back(test::nextBlock(fork, kOtherAddress, {settled, respend}));
  fork.push_back(test::nextBlock(fork, kOtherAddress));
  // Five shared blocks plus two make 7 against the node's 6, so the node gives up its block 6 and
  // the transfers in it.
  Result<bool> adopted = node->receiveChain(fork);
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  ASSERT_TRUE(adopted.value);
  EXPECT_EQ(pendingCount(), 1u);
  EXPECT_TRUE(node->hasPending(transactionID(payment)));

  // And the next block can confirm it.
  ASSERT_FALSE(node->receiveBlock(test::nextBlock(node->currentBlocks(), kOtherAddress, {payment})));
  EXPECT_EQ(pendingCount(), 0u);
}

// The Mempool class on its own: a ledger state and a height, no node, lock or thread.
class MempoolClassTest : public test::NodeTest {
 protected:
  // The node's chain, rebuilt outside the node.
  Chain chainCopy() {
    // ASSERT macros need a function returning void, so a failed replay is recorded with EXPECT and
    // the value is returned regardless.
    Result<Chain> chain = replay(node->currentBlocks(), test::wallClock());
    EXPECT_FALSE(chain.err) << chain.err.message();
    return std::move(chain.value);
  }
};

TEST_F(MempoolClassTest, AdmitRefusesDuplicatesConflictsAndConfirmedTransfers) {
  mineBlocks(3);
  const Chain chain = chainCopy();
  // Admission is judged for the block that would come next, here height 4, since that height
  // decides whether a coinbase is mature.
  const int64_t next = chain.height() + 1;
  const std::string& me = node->wallet().Address;
  Transaction a = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction b = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  Transaction conflicting = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, me}});

  Mempool pool;
  EXPECT_TRUE(pool.empty());
  ASSERT_FALSE(pool.admit(chain.state(), next, transactionID(a), a));
  ASSERT_FALSE(pool.admit(chain.state(), next, transactionID(b), b));
  EXPECT_EQ(pool.admit(chain.state(), next, transactionID(a), a).message(), "transaction already in mempool");
  EXPECT_EQ(pool.admit(chain.state(), next, transactionID(conflicting), conflicting).message(),
            "UTXO missing or already spent");
  // The coinbase of block 1 serves as a transaction known to be confirmed. The ID is passed
  // separately, as in the other calls to admit.
  const std::string coinbase = coinbaseOf(1).first;
  Transaction confirmed = chain.blocks().front()->Transactions->at(0);
  EXPECT_EQ(pool.admit(chain.state(), next, coinbase, confirmed).message(), "transaction already confirmed");
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(pool.contains(transactionID(a)));
  EXPECT_TRUE(pool.contains(transactionID(b)));
  EXPECT_FALSE(pool.contains(transactionID(conflicting)));
}

TEST_F(MempoolClassTest, SelectKeepsIDOrderAndChangesNothing) {
  mineBlocks(3);
  const Chain chain = chainCopy();
  const int64_t next = chain.height() + 1;
  Transaction a = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction b = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  Mempool pool;
  // Admitted as b, then a. The result must be sorted by ID whatever the admission order, and which
  // of the two IDs is smaller does not matter.
  ASSERT_FALSE(pool.admit(chain.state(), next, transactionID(b), b));
  ASSERT_FALSE(pool.admit(chain.state(), next, transactionID(a), a));

  const std::vector<Transaction> chosen = pool.select(chain.state(), next);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_LT(transactionID(chosen[0]), transactionID(chosen[1]));
  EXPECT_EQ(pool.transactions().begin()->first, transactionID(chosen[0]));
  EXPECT_EQ(pool.size(), 2u);
  // The state is compared with a fresh replay of the same blocks, so a selection that spent
  // outputs in the caller's state would show up.
  EXPECT_EQ(chain.state(), chainCopy().state());
}

TEST_F(MempoolClassTest, PruneDropsConfirmedAndNoLongerApplicableTransfers) {
  mineBlocks(4);
  Chain chain = chainCopy();
  const std::string& me = node->wallet().Address;
  Transaction confirmedLater = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  Transaction spentElsewhere = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  Transaction kept = signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, kOtherAddress}});
  Mempool pool;
  for (const Transaction* tx : {&confirmedLater, &spentElsewhere, &kept})
    ASSERT_FALSE(pool.admit(chain.state(), chain.height() + 1, transactionID(*tx), *tx));
  // The size the metrics report is kept as transfers come and go, never recounted.
  EXPECT_EQ(pool.bytes(), encode(confirmedLater).size() + encode(spentElsewhere).size() + encode(kept).size());

  // A block confirms one and spends the input of another in a different transfer.
  Transaction respend = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, me}});
  // The block goes onto the local copy alone. The pool is not told about it and stays as it was
  // until prune is called with the new state.
  ASSERT_FALSE(
      chain.appendBlock(test::nextBlock(chain.blocks(), kOtherAddress, {confirmedLater, respend}), test::wallClock()));
  pool.prune(chain.state(), chain.height() + 1);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.contains(transactionID(kept)));
  // Pruning and selecting use the height after the new block: 4 mined plus 1 appended, so 6.
  EXPECT_EQ(pool.select(chain.state(), chain.height() + 1), std::vector<Transaction>{kept});
  EXPECT_EQ(pool.bytes(), encode(kept).size());
  // A refused admission leaves it as it was.
  EXPECT_TRUE(pool.admit(chain.state(), chain.height() + 1, transactionID(kept), kept));
  EXPECT_EQ(pool.bytes(), encode(kept).size());
}

}  // namespace
}  // namespace kestrel
