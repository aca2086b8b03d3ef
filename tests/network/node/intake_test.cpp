#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/mutex.h"
#include "consensus/json.h"
#include "consensus/wallet.h"
#include "network/node/incoming_chain.h"
#include "network/node/miner.h"
#include "network/node/node_fixture.h"
#include "store/chain_file.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

using test::kOtherAddress;
using test::nextBlock;
using test::readAll;
using test::signedTransfer;

class IntakeTest : public test::NodeTest {
 protected:
  std::string chainFileText() { return readAll(node->chainFile()); }
  int64_t height() { return node->height(); }
  std::string tip() { return node->tip(); }
};

TEST_F(IntakeTest, NextBlockIsAcceptedWrittenAndLogged) {
  mineBlocks(1);
  log.clear();
  BlockPtr b2 = nextBlock(node->currentBlocks(), kOtherAddress);
  ASSERT_FALSE(node->receiveBlock(b2));
  EXPECT_EQ(height(), 2);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Accepted digibyte block #2 " + blockHash(*b2).substr(0, 12)});
  EXPECT_EQ(chainFileText(), json::indent(encodeChainFile(node->currentBlocks())));

  Result<Chain> loaded = loadChain(node->chainFile(), test::wallClock());
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.value.tip(), blockHash(*b2));
}

// The status summary kept from block to block gives the sums a walk over every unspent
// output gives: outputs spent from and paid to the wallet, outputs made and spent in the
// same block, the coinbase immature for one block, and blocks mined elsewhere.
TEST_F(IntakeTest, TheStatusSumsFollowEachBlockWithoutAWalk) {
  const std::string me = node->wallet().Address;
  Result<WalletFile> other = generateWallet();
  ASSERT_FALSE(other.err);
  const std::string them = other.value.Address;
  auto expectSummaryAtTip = [&](const std::string& step) {
    SCOPED_TRACE(step);
    std::shared_ptr<const TipSummary> kept = NodeTestAccess::summary(*node);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->chainTip, node->tip());  // kept by the block, not built by a status
    Chain::OwnerSums walked;
    {
      ReaderLock lock(NodeTestAccess::mutex(*node));
      walked = NodeTestAccess::chain(*node).sums(me);
    }
    EXPECT_EQ(kept->walletBalance, walked.total);
    EXPECT_EQ(kept->walletSpendable, walked.spendable);
    EXPECT_EQ(kept->blockHeight, node->height());
    const NodeStatus status = node->status();
    EXPECT_EQ(status.walletBalance, walked.total);
    EXPECT_EQ(status.walletSpendable, walked.spendable);
  };

  mineBlocks(3);
  EXPECT_EQ(node->status().blockHeight, 3);  // the first status walks the outputs

  // Mined elsewhere: a payment to them with change, and in the same block a second
  // payment from that change, half of it back to this wallet.
  Transaction pay = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{100000000, them}, {149999000, me}});
  Transaction fromChange =
      signedTransfer(node->wallet(), {{transactionID(pay), 1}}, {{74999000, them}, {74999000, me}});
  ASSERT_FALSE(node->receiveBlock(nextBlock(node->currentBlocks(), kOtherAddress, {pay, fromChange})));
  expectSummaryAtTip("payments and a change spent in its own block");

  // Mined here: they pay back, and this wallet's new coinbase is immature.
  ASSERT_FALSE(node->admitTx(signedTransfer(other.value, {{transactionID(pay), 0}}, {{99999000, me}})));
  mineBlocks(1);
  expectSummaryAtTip("paid back, coinbase immature");
  mineBlocks(1);
  expectSummaryAtTip("the coinbase matured");

  // An output of this wallet made and spent in one block that pays this wallet.
  Transaction split = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{124999000, me}, {125000000, me}});
  Transaction spent = signedTransfer(node->wallet(), {{transactionID(split), 0}}, {{124998000, them}});
  ASSERT_FALSE(node->receiveBlock(nextBlock(node->currentBlocks(), me, {split, spent})));
  expectSummaryAtTip("an output made and spent in one block");

  // Peer forks from the checkpoint, mined by them (this wallet's later coins go) and by
  // this wallet, adopted whole and in pieces: the summary comes with the adopted chain.
  for (const std::string& miner : {them, me}) {
    for (bool inPieces : {false, true}) {
      const std::vector<BlockPtr> ours = node->currentBlocks();
      const auto keep = static_cast<size_t>(node->status().lockedHeight);
      const std::vector<BlockPtr> fork =
          test::extend({ours.begin(), ours.begin() + static_cast<long>(keep)}, miner, ours.size() - keep + 1);
      if (inPieces) {
        IncomingChain incoming(*node);
        incoming.allowOne();
        WireMessage part;
        part.Kind = "part";
        part.Height = static_cast<int64_t>(fork.size());
        part.Tip = blockHash(*fork.back());
        part.Blocks.assign(fork.begin() + static_cast<long>(keep), fork.end());
        Result<IncomingChain::Step> step = incoming.take(part);
        ASSERT_FALSE(step.err) << step.err.message();
        ASSERT_TRUE(step.value.adopted) << step.value.refused.message();
      } else {
        Result<bool> adopted = node->receiveChain(fork);
        ASSERT_FALSE(adopted.err) << adopted.err.message();
        ASSERT_TRUE(adopted.value);
      }
      expectSummaryAtTip(std::string("a fork mined by ") + (miner == me ? "this wallet" : "them") +
                         (inPieces ? ", in pieces" : ", whole"));
    }
  }
}

TEST_F(IntakeTest, RefusedBlocksChangeNothing) {
  mineBlocks(2);
  const std::vector<BlockPtr> local = node->currentBlocks();
  const std::string fileBefore = chainFileText();

  std::vector<BlockPtr> one(local.begin(), local.begin() + 1);
  BlockPtr competitor = nextBlock(one, kOtherAddress);  // another block at height 2
  BlockPtr next = nextBlock(local, kOtherAddress);
  BlockPtr gapped = nextBlock(test::extend(local, kOtherAddress, 1), kOtherAddress);
  Block badWork = *next;
  while (validWork(badWork)) ++badWork.Nonce;

  struct Case {
    const char* name;
    BlockPtr block;
    const char* error;
  };
  const Case cases[] = {
      {"tip again", local[1], "stale block"},
      {"below the tip", local[0], "stale block"},
      {"competing tip", competitor, "conflicting tip: request peer chain"},
      {"two above", gapped, "wrong parent or block height"},
      {"bad work", std::make_shared<const Block>(badWork), "invalid proof of work"},
  };
  log.clear();
  for (const Case& c : cases) {
    EXPECT_EQ(node->receiveBlock(c.block).message(), c.error) << c.name;
  }
  EXPECT_EQ(node->currentBlocks(), local);
  EXPECT_EQ(chainFileText(), fileBefore);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(IntakeTest, UnwritableChainFile) {
  // Background retries are kept out of this test's log.
  NodeTestAccess::persister(*node).setRetryDelay(std::chrono::hours(1));
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  test::writeAll(dir / "blocker", "a file where a directory should be");
  const std::string goodPath = node->chainFile();
  NodeTestAccess::chainFile(*node) = dir / "blocker/chain.TESTNET.json";

  // A pending transfer that the block confirms is still pruned.
  Transaction tx = test::signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, kOtherAddress}});
  ASSERT_FALSE(node->admitTx(tx));
  log.clear();
  BlockPtr b4 = nextBlock(node->currentBlocks(), kOtherAddress, {tx});
  Error err = node->receiveBlock(b4);
  EXPECT_TRUE(err);
  EXPECT_EQ(height(), 4);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_EQ(log.count("Accepted digibyte block #4 "), 1u);

  // A stronger chain is adopted in memory, reported as not adopted, and the mempool is
  // not pruned: a transfer the new chain conflicts with blocks admissions.
  Transaction pendingTx = test::signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  ASSERT_FALSE(node->admitTx(pendingTx));
  std::vector<BlockPtr> fork = node->currentBlocks();
  fork.resize(2);
  Transaction respend = test::signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, me}});
  for (int i = 0; i < 3; ++i) {
    fork.push_back(
        nextBlock(fork, kOtherAddress, i == 1 ? std::vector<Transaction>{respend} : std::vector<Transaction>{}));
  }
  log.clear();
  Result<bool> adopted = node->receiveChain(fork);
  EXPECT_TRUE(adopted.err);
  EXPECT_FALSE(adopted.value);
  EXPECT_EQ(tip(), blockHash(*fork.back()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(pendingCount(), 1u);
  Transaction another = test::signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, kOtherAddress}});
  EXPECT_EQ(node->admitTx(another).message(), "mempool contains invalid transaction: UTXO missing or already spent");

  // The next write puts the whole chain in place and the prune restores the mempool.
  NodeTestAccess::chainFile(*node) = goodPath;
  ASSERT_FALSE(node->receiveBlock(nextBlock(fork, kOtherAddress)));
  EXPECT_EQ(pendingCount(), 0u);
  Result<Chain> loaded = loadChain(goodPath, test::wallClock());
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.value.height(), 6);
}

// The chain file is written after the lock is released: while a write waits, the node
// answers and shows the new block, and the block is reported only once it is on disk.
TEST_F(IntakeTest, TheChainFileIsWrittenWithoutTheNodeLock) {
  mineBlocks(1);
  std::mutex m;
  std::condition_variable cv;
  bool writing = false, release = false;
  node->setWriteGuard([&] {
    std::unique_lock<std::mutex> lock(m);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Error();
  });
  BlockPtr b2 = nextBlock(node->currentBlocks(), kOtherAddress);
  std::atomic<bool> returned{false};
  std::thread intake([&] {
    EXPECT_FALSE(node->receiveBlock(b2));
    returned = true;
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return writing; }));
  }
  // Readers take the lock: they would wait for the write if it were held across it.
  std::atomic<int64_t> seen{-1};
  std::thread reader([&] { seen = node->status().blockHeight; });
  EXPECT_TRUE(test::waitUntil([&] { return seen.load() == 2; }, 10s));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(log.count("Accepted digibyte block #2"), 0u);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  intake.join();
  reader.join();
  EXPECT_EQ(log.count("Accepted digibyte block #2"), 1u);
  EXPECT_EQ(chainFileText(), json::indent(encodeChainFile(node->currentBlocks())));
}

TEST_F(IntakeTest, AFailedChainFileWriteIsRetriedUntilItSucceeds) {
  NodeTestAccess::persister(*node).setRetryDelay(20ms);
  mineBlocks(1);
  // A directory in the temporary file's place fails every write until it goes.
  const std::string blocker = node->chainFile() + ".new";
  std::filesystem::create_directory(blocker);
  test::writeAll(std::filesystem::path(blocker) / "keep", "x");
  EXPECT_TRUE(node->receiveBlock(nextBlock(node->currentBlocks(), kOtherAddress)));
  EXPECT_EQ(height(), 2);
  ASSERT_TRUE(test::waitUntil([&] { return log.count("Chain file not written (") > 0; }, 10s));
  EXPECT_EQ(log.count("Chain file written again"), 0u);
  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(test::waitUntil([&] { return log.count("Chain file written again at height 2") == 1; }, 10s));
  EXPECT_EQ(chainFileText(), json::indent(encodeChainFile(node->currentBlocks())));
}

TEST_F(IntakeTest, ChainsThatAreNotStrongerAreIgnoredSilently) {
  mineBlocks(3);
  const std::vector<BlockPtr> local = node->currentBlocks();
  const std::string fileBefore = chainFileText();
  log.clear();
  const std::vector<std::vector<BlockPtr>> candidates = {
      {},
      {local.begin(), local.begin() + 2},
      local,
  };
  for (const auto& c : candidates) {
    Result<bool> r = node->receiveChain(c);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.value) << c.size();
  }
  EXPECT_EQ(node->currentBlocks(), local);
  EXPECT_EQ(chainFileText(), fileBefore);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(IntakeTest, StrongerChainIsAdoptedAndLogged) {
  mineBlocks(2);
  const std::vector<BlockPtr> snapshot = node->currentBlocks();
  const std::string oldTip = tip();
  // Checkpoint 0: a chain sharing nothing with the local one is adopted when longer.
  std::vector<BlockPtr> other = test::extend({}, kOtherAddress, 3);
  log.clear();
  Result<bool> r = node->receiveChain(other);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Adopted authenticated peer chain height 3"});
  EXPECT_EQ(node->currentBlocks(), other);
  EXPECT_EQ(chainFileText(), json::indent(encodeChainFile(other)));
  // A copy handed out earlier stays as it was.
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(blockHash(*snapshot[1]), oldTip);

  // A longer chain that differs at the checkpoint replaces it too (the fork is far
  // shallower than kMaxReorgDepth).
  std::vector<BlockPtr> rival = test::extend({}, node->wallet().Address, 4);
  Result<bool> replaced = node->receiveChain(rival);
  ASSERT_FALSE(replaced.err) << replaced.err.message();
  EXPECT_TRUE(replaced.value);
  EXPECT_EQ(node->currentBlocks(), rival);
}

TEST_F(IntakeTest, CurrentBlocksIsACopy) {
  EXPECT_TRUE(node->currentBlocks().empty());
  mineBlocks(1);
  std::vector<BlockPtr> copy = node->currentBlocks();
  mineBlocks(1);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(node->currentBlocks().size(), 2u);
}

// The candidate is replayed without the lock: blocks accepted meanwhile move the tip, and
// the choice is then made again on the chain as it has become, never on the old one.
TEST_F(IntakeTest, AChainOutgrownDuringItsReplayIsNotAdopted) {
  mineBlocks(2);
  const std::vector<BlockPtr> local = node->currentBlocks();
  const std::vector<BlockPtr> candidate = test::extend(local, kOtherAddress, 1);
  int replays = 0;  // progress reports of a whole candidate: one per replay
  bool mined = false;
  node->setAdoptionProgress([&](size_t done, size_t total) {
    if (done == total) ++replays;
    if (mined) return;
    mined = true;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(Miner(*node).mineOne());
  });
  log.clear();
  Result<bool> r = node->receiveChain(candidate);
  node->setAdoptionProgress(nullptr);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.value);
  EXPECT_EQ(replays, 1);
  EXPECT_EQ(height(), 4);
  const std::vector<BlockPtr> now = node->currentBlocks();
  EXPECT_EQ(std::vector<BlockPtr>(now.begin(), now.begin() + 2), local);
  EXPECT_EQ(chainFileText(), json::indent(encodeChainFile(now)));
}

TEST_F(IntakeTest, AChainStillStrongerAfterTheTipMovedIsReplayedAgainAndAdopted) {
  mineBlocks(2);
  const std::vector<BlockPtr> candidate = test::extend(node->currentBlocks(), kOtherAddress, 3);
  int replays = 0;  // progress reports of a whole candidate: one per replay
  bool mined = false;
  node->setAdoptionProgress([&](size_t done, size_t total) {
    if (done == total) ++replays;
    if (mined) return;
    mined = true;
    EXPECT_FALSE(Miner(*node).mineOne());
  });
  log.clear();
  Result<bool> r = node->receiveChain(candidate);
  node->setAdoptionProgress(nullptr);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(replays, 2);
  EXPECT_EQ(node->currentBlocks(), candidate);
  Result<Chain> full = replay(candidate, test::wallClock());
  ASSERT_FALSE(full.err);
  EXPECT_EQ(NodeTestAccess::chain(*node).state(), full.value.state());
  EXPECT_EQ(tip(), full.value.tip());
  EXPECT_EQ(chainFileText(), json::indent(encodeChainFile(candidate)));
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Adopted authenticated peer chain height 5"), 1);
}

}  // namespace
}  // namespace kestrel
