#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "consensus/codec.h"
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
  std::string allLog() const {
    std::string s;
    for (const auto& l : log.lines()) s += l + "\n";
    return s;
  }
};

TEST_F(MiningTest, EmptyMempoolBlockPaysTheWalletAndIsWritten) {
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

TEST_F(MiningTest, BlockArrivingDuringTheSearchWinsAndTheNextAttemptBuildsOnIt) {
  mineBlocks(1);
  struct Case {
    int arriving;
    const char* error;
  };
  for (const Case& c : {Case{1, "conflicting tip: request peer chain"}, Case{2, "stale block"}}) {
    const std::vector<BlockPtr> before = node->currentBlocks();
    std::vector<BlockPtr> peerChain = test::extend(before, kOtherAddress, c.arriving);
    Miner miner(*node);
    miner.setBeforeNonceSearch([&] {
      for (size_t i = before.size(); i < peerChain.size(); ++i) {
        Error err = node->receiveBlock(peerChain[i]);
        ASSERT_FALSE(err) << err.message();
      }
    });
    EXPECT_EQ(miner.mineOne().message(), c.error);
    EXPECT_EQ(node->currentBlocks(), peerChain);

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
  node->setClock([now] { return now; });
  std::vector<BlockPtr> peerChain = {nextBlock({}, kOtherAddress, {}, now)};
  peerChain.push_back(nextBlock(peerChain, kOtherAddress, {}, now + 7000));
  ASSERT_EQ(peerChain.back()->Timestamp, now + 7000);
  Result<bool> adopted = node->receiveChain(peerChain);
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  ASSERT_TRUE(adopted.value);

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

TEST_F(MiningTest, NonceSearchFailureIsReturned) {
  NodeTestAccess::wallet(*node).Address = "not an address";
  EXPECT_EQ(Miner(*node).mineOne().message(), "invalid miner address");
  EXPECT_TRUE(node->currentBlocks().empty());
}

TEST_F(MiningTest, LoopMinesOnItsCadenceAndLogsFailures) {
  NodeTestAccess::mineInterval(*node) = std::chrono::milliseconds(20);
  StopSignal stop;
  std::thread loop([&] { Miner(*node).run(stop); });
  EXPECT_TRUE(test::waitUntil([&] { return node->currentBlocks().size() >= 2; })) << allLog();
  stop.close();
  loop.join();
  EXPECT_GE(node->currentBlocks().size(), 2u);

  // Failed attempts are logged and the loop keeps going.
  log.clear();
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
  std::atomic<pid_t> looping{0};
  std::thread loop([&] {
    looping = test::currentTid();
    Miner(*node).run(stop);
  });
  // Once the loop sleeps in its wait for the first period, nothing has been tried yet.
  EXPECT_TRUE(test::waitUntilBlocked(looping));
  stop.close();
  loop.join();
  EXPECT_TRUE(node->currentBlocks().empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestrel
