/*
 * Drives the miner against an offline node, first one attempt at a time and then in its timed
 * loop. An attempt builds a block on the current tip from the pending transfers, searches for a
 * nonce and hands the result to the node, which stores it, logs it and sends it to peers. The
 * tests step into that path through a hook before the nonce search, a fixed clock, a socket pair
 * and a lowered block size. Loop tests run the miner on a second thread, which has to be stopped
 * and joined before the test returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "network/node/miner.h"
#include "network/node/node_fixture.h"
#include "network/transport/socket_conn.h"
#include "store/chain_file.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::nextBlock;

class MiningTest : public test::NodeTest {
 protected:
  // Joins the captured lines into one text, shown when a timed wait runs out.
  std::string allLog() const {
    std::string s;
    for (const auto& l : log.lines()) s += l + "\n";
    return s;
  }
};

TEST_F(MiningTest, EmptyMempoolBlockPaysTheWalletAndIsWritten) {
  // Opening the node writes no chain file, so the one loaded below comes from the mined block.
  EXPECT_FALSE(std::filesystem::exists(node->chainFile()));
  mineBlocks(1);
  std::vector<BlockPtr> blocks = node->currentBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  const Block& b = *blocks[0];
  EXPECT_EQ(b.Engine, "bitcoin");
  ASSERT_EQ(b.Transactions->size(), 1u);
  const Transaction& cb = b.Transactions->at(0);
  EXPECT_EQ(cb.Kind, "coinbase");
  EXPECT_EQ(cb.Outputs->at(0).Amount, 250000000);
  EXPECT_EQ(cb.Outputs->at(0).Owner, node->wallet().Address);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Accepted bitcoin block #1 " + blockHash(b).substr(0, 12)});
  Result<Chain> loaded = loadChain(node->chainFile(), test::wallClock());
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.value.tip(), blockHash(b));
}

// The hook lets peer blocks in after the miner has chosen its parent. One arrival puts a rival at
// the same height, which is a conflict; two put the tip above the mined block, which makes it
// stale.
TEST_F(MiningTest, BlockArrivingDuringTheSearchWinsAndTheNextAttemptBuildsOnIt) {
  mineBlocks(1);
  struct Case {
    int arriving;
    const char* error;
  };
  for (const Case& c : {Case{1, "conflicting tip: request peer chain"}, Case{2, "stale block"}}) {
    // The second case continues on the chain left by the first: 1 block grows to 2 and then 3,
    // after which two arrivals make 5 and the last attempt 6.
    const std::vector<BlockPtr> before = node->currentBlocks();
    std::vector<BlockPtr> peerChain = test::extend(before, kOtherAddress, c.arriving);
    Miner miner(*node);
    miner.setBeforeNonceSearch([&] {
      for (size_t i = before.size(); i < peerChain.size(); ++i) {
        Error err = node->receiveBlock(peerChain[i]);
        // A failed ASSERT in here leaves the lambda only; the test itself goes on.
        ASSERT_FALSE(err) << err.message();
      }
    });
    EXPECT_EQ(miner.mineOne().message(), c.error);
    EXPECT_EQ(node->currentBlocks(), peerChain);

    // A new miner without the hook, so nothing interferes and the block lands on the peer's tip.
    ASSERT_FALSE(Miner(*node).mineOne());
    std::vector<BlockPtr> after = node->currentBlocks();
    ASSERT_EQ(after.size(), peerChain.size() + 1);
    EXPECT_EQ(after.back()->Previous, blockHash(*peerChain.back()));
  }
}

// A peer's chain whose tip is stamped 7,000 s ahead of the clock is valid; the blocks mined
// on top of it are stamped as far back as their parent allows, so every attempt succeeds
// instead of failing with "timestamp moved back more than allowed" until the clock catches up.
TEST_F(MiningTest, MiningContinuesOnAnAdoptedChainStampedAheadOfTheClock) {
  const int64_t now = test::wallClock();
  // The clock is frozen so that the expected timestamps are exact.
  node->setClock([now] { return now; });
  std::vector<BlockPtr> peerChain = {nextBlock({}, kOtherAddress, {}, now)};
  peerChain.push_back(nextBlock(peerChain, kOtherAddress, {}, now + 7000));
  ASSERT_EQ(peerChain.back()->Timestamp, now + 7000);
  Result<bool> adopted = node->receiveChain(peerChain);
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  ASSERT_TRUE(adopted.value);

  // Each block may be stamped 300 s before its parent: 7000 - 300 = 6700, then 6700 - 300 = 6400.
  // The stamps thus move back towards the clock block by block.
  for (int64_t expected : {now + 6700, now + 6400}) {
    Error err = Miner(*node).mineOne();
    ASSERT_FALSE(err) << err.message();
    std::vector<BlockPtr> blocks = node->currentBlocks();
    EXPECT_EQ(blocks.back()->Timestamp, expected);
    EXPECT_EQ(blocks.back()->Transactions->at(0).Outputs->at(0).Owner, node->wallet().Address);
  }
  EXPECT_EQ(node->height(), 4);
}

TEST_F(MiningTest, MinedBlockIsGossipedToEveryPeer) {
  auto ends = SocketConn::pair();
  ASSERT_FALSE(ends.err);
  auto peer = std::make_shared<Peer>(ends.value.first, "127.0.0.1:1", "F1");
  {
    // The peer is entered in the node's table directly, without a handshake, and under the node's
    // mutex because the table is shared state.
    MutexLock lock(NodeTestAccess::mutex(*node));
    NodeTestAccess::peers(*node)["F1"] = peer;
  }
  mineBlocks(1);
  LineReader reader(*ends.value.second);
  Result<WireMessage> got = readWire(reader);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.Kind, "block");
  ASSERT_TRUE(got.value.Blk.has_value());
  EXPECT_EQ(*got.value.Blk, *node->currentBlocks().back());
}

// Signed transfers from `wallet` that spend outputs of `tx` (taking `per` of them each),
// paying `outputs` outputs each to `to`, a fee of 1,000 units each.
std::vector<Transaction> spendAll(const WalletFile& wallet, const Transaction& tx, size_t per, size_t outputs,
                                  const std::string& to) {
  const std::string id = transactionID(tx);
  std::vector<Transaction> out;
  // Outputs are taken in runs of `per`; a last run that is too short is left unspent.
  for (size_t first = 0; first + per <= tx.Outputs->size(); first += per) {
    std::vector<std::pair<std::string, int64_t>> spend;
    int64_t in = 0;
    for (size_t i = first; i < first + per; ++i) {
      spend.emplace_back(id, static_cast<int64_t>(i));
      in += (*tx.Outputs)[i].Amount;
    }
    // The division rounds down and the remainder joins the fee. An input of 2499990 split 100 ways
    // gives 2498990 / 100 = 24989 each, so the fee is 1090.
    const int64_t each = (in - 1000) / static_cast<int64_t>(outputs);
    out.push_back(test::signedTransfer(wallet, spend, std::vector<Output>(outputs, Output{each, to})));
  }
  return out;
}

// A full mempool of the largest transfers (100 inputs, 100 outputs: about 38 KB each)
// with blocks bounded to 2 MB: each block takes what fits, in ID order, and the rest
// follows in the next blocks until all are in.
TEST_F(MiningTest, AFullMempoolOfTheLargestTransfersIsMinedOverSeveralBlocks) {
  const WalletFile& me = node->wallet();
  mineBlocks(3);
  // 2 coinbases -> 200 outputs -> 20,000 outputs -> 200 transfers of 100 inputs each.
  std::vector<Transaction> fanOut;
  for (int64_t h : {1, 2}) {
    const Transaction& cb = node->currentBlocks()[static_cast<size_t>(h - 1)]->Transactions->at(0);
    for (const Transaction& tx : spendAll(me, cb, 1, 100, me.Address)) fanOut.push_back(tx);
  }
  for (const Transaction& tx : fanOut) ASSERT_FALSE(node->admitTx(tx));
  // Each generation is mined before the next spends it, so no transfer depends on a pending parent
  // and ID order cannot block admissions.
  mineBlocks(1);
  std::vector<Transaction> wide;
  for (const Transaction& parent : fanOut)
    for (const Transaction& tx : spendAll(me, parent, 1, 100, me.Address)) wide.push_back(tx);
  ASSERT_EQ(wide.size(), Mempool::kLimit);
  for (const Transaction& tx : wide) ASSERT_FALSE(node->admitTx(tx));
  mineBlocks(1);
  ASSERT_EQ(pendingCount(), 0u);
  std::vector<Transaction> largest;
  for (const Transaction& parent : wide)
    for (const Transaction& tx : spendAll(me, parent, 100, 100, kOtherAddress)) largest.push_back(tx);
  ASSERT_EQ(largest.size(), Mempool::kLimit);
  size_t total = 0;
  for (const Transaction& tx : largest) {
    ASSERT_FALSE(node->admitTx(tx));
    total += encode(tx).size();
  }

  const size_t bound = 2000000;
  // Lowered only now, so that the blocks used for preparation are not limited by it.
  NodeTestAccess::maxBlockBytes(*node) = bound;
  const int64_t before = node->height();
  size_t confirmed = 0;
  // The height limit ends the loop if blocks keep coming without emptying the pool.
  while (pendingCount() > 0 && node->height() < before + 10) {
    // Taken before mining. The map is in ID order, so the first entry still pending afterwards is
    // the first transfer the block left out.
    const std::map<std::string, Transaction> pending = node->pendingTransactions();
    mineBlocks(1);
    const Block& b = *node->currentBlocks().back();
    const size_t bytes = encode(b).size();
    EXPECT_LE(bytes, bound);
    const size_t taken = b.Transactions->size() - 1;
    EXPECT_GT(taken, 0u);
    confirmed += taken;
    // Full: the first transfer left out would not have fit.
    if (pendingCount() > 0) {
      std::string left;
      for (const auto& [id, tx] : pending)
        if (node->hasPending(id) && left.empty()) left = encode(tx);
      // Allows 128 bytes of slack. A block of 1,980,000 bytes and a left-out transfer of 38,000
      // make 2,018,000, above 1,999,872, so the block counts as full.
      EXPECT_GT(bytes + left.size(), bound - 128);
    }
  }
  EXPECT_EQ(confirmed, largest.size());
  EXPECT_EQ(pendingCount(), 0u);
  // The transfers alone need this many blocks: about 7.6 MB over 2 MB gives 3 + 1 = 4.
  EXPECT_GE(node->height() - before, static_cast<int64_t>(total / bound) + 1);
}

TEST_F(MiningTest, NonceSearchFailureIsReturned) {
  // The bad address makes the attempt fail before a block exists, so the chain stays empty.
  NodeTestAccess::wallet(*node).Address = "not an address";
  EXPECT_EQ(Miner(*node).mineOne().message(), "invalid miner address");
  EXPECT_TRUE(node->currentBlocks().empty());
}

TEST_F(MiningTest, LoopMinesOnItsCadenceAndLogsFailures) {
  NodeTestAccess::mineInterval(*node) = std::chrono::milliseconds(20);
  StopSignal stop;
  std::thread loop([&] { Miner(*node).run(stop); });
  // EXPECT, not ASSERT: returning here would destroy a thread that is still joinable, which ends
  // the whole process.
  EXPECT_TRUE(test::waitUntil([&] { return node->currentBlocks().size() >= 2; })) << allLog();
  stop.close();
  loop.join();
  EXPECT_GE(node->currentBlocks().size(), 2u);

  // Failed attempts are logged and the loop keeps going.
  log.clear();
  // Changed between the two loops, while no miner thread is running that could read the wallet.
  NodeTestAccess::wallet(*node).Address = "nobody";
  StopSignal stop2;
  std::thread failing([&] { Miner(*node).run(stop2); });
  EXPECT_TRUE(test::waitUntil([&] { return log.count("mining aborted: invalid miner address") >= 2; })) << allLog();
  stop2.close();
  failing.join();
  EXPECT_GE(log.count("mining aborted: invalid miner address"), 2u);
}

TEST_F(MiningTest, LoopWaitsOnePeriodBeforeTheFirstAttempt) {
  NodeTestAccess::mineInterval(*node) = std::chrono::hours(1);
  StopSignal stop;
  // Stays 0 until the new thread has stored its ID, since the test may get to the wait first.
  std::atomic<pid_t> looping{0};
  std::thread loop([&] {
    looping = test::currentTid();
    Miner(*node).run(stop);
  });
  // Once the loop sleeps in its wait for the first period, nothing has been tried yet.
  EXPECT_TRUE(test::waitUntilBlocked(looping));
  // Closing the signal ends the wait early; otherwise the join would last the full hour.
  stop.close();
  loop.join();
  EXPECT_TRUE(node->currentBlocks().empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestrel
