// What a node offers sessions that start from the tips: its locator, the common height of
// a peer's claim, the blocks a peer lacks, and a chain received piece by piece, which gets
// the fork choice, checkpoint, replay and error texts of a whole chain.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/pow.h"
#include "network/node/incoming_chain.h"
#include "network/node/node_fixture.h"
#include "support/network/node/tips_of.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::tipsOf;

TEST(LocatorHeights, HalveTheDistanceDownToBlockOne) {
  const struct {
    int64_t height;
    std::vector<int64_t> heights;
  } cases[] = {
      {0, {}}, {1, {}}, {2, {1}}, {3, {2, 1}}, {5, {4, 3, 1}}, {9, {8, 7, 5, 1}}, {10, {9, 8, 6, 2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(locatorHeights(c.height), c.heights) << c.height;
  const std::vector<int64_t> full = locatorHeights(30000);
  ASSERT_EQ(full.size(), 16u);
  EXPECT_EQ(full.front(), 29999);
  EXPECT_EQ(full[14], 30000 - 16384);
  EXPECT_EQ(full.back(), 1);
}

// The "part" messages of a transfer of blocks[from..] ending at their last block, `per`
// blocks each.
std::vector<WireMessage> partsOf(const std::vector<BlockPtr>& blocks, size_t from, size_t per) {
  std::vector<WireMessage> parts;
  for (size_t i = from; i < blocks.size(); i += per) {
    WireMessage m;
    m.Kind = "part";
    m.Height = static_cast<int64_t>(blocks.size());
    m.Tip = blockHash(*blocks.back());
    m.Blocks.assign(blocks.begin() + static_cast<long>(i),
                    blocks.begin() + static_cast<long>(std::min(blocks.size(), i + per)));
    parts.push_back(std::move(m));
  }
  return parts;
}

std::vector<BlockPtr> prefix(const std::vector<BlockPtr>& blocks, size_t n) {
  return std::vector<BlockPtr>(blocks.begin(), blocks.begin() + static_cast<long>(n));
}

class ChainSyncTest : public test::NodeTest {};

TEST_F(ChainSyncTest, TheCommonHeightAndTheBlocksAPeerLacks) {
  mineBlocks(12);
  const std::vector<BlockPtr> ours = node->currentBlocks();
  EXPECT_EQ(node->chainTips(), tipsOf(ours));
  const std::vector<BlockPtr> forkAt5 = test::extend(prefix(ours, 5), kOtherAddress, 5);   // 10 blocks
  const std::vector<BlockPtr> longFork = test::extend(prefix(ours, 5), kOtherAddress, 9);  // 14 blocks
  const struct {
    const char* name;
    ChainTips theirs;
    int64_t common;
    std::optional<size_t> from;  // where the transfer for them starts; none: nothing to send
  } cases[] = {
      {"empty chain", tipsOf({}), 0, 0},
      {"our first 7 blocks", tipsOf(prefix(ours, 7)), 7, 7},
      // The locator of 10 blocks names heights 9, 8, 6, 2 and 1: 2 is the highest shared.
      {"a fork above block 5", tipsOf(forkAt5), 2, 2},
      {"our chain", tipsOf(ours), 12, std::nullopt},
      // Its locator names 13, 12, 10, 6 and 1: only block 1 is shared.
      {"a longer fork", tipsOf(longFork), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node->commonHeight(c.theirs), c.common);
    std::optional<ChainTransfer> t = node->transferFor(c.theirs);
    ASSERT_EQ(t.has_value(), c.from.has_value());
    if (!t) continue;
    EXPECT_EQ(t->from, *c.from);
    EXPECT_EQ(t->height, 12);
    EXPECT_EQ(t->tip, node->tip());
    EXPECT_EQ(*t->blocks, ours);
    EXPECT_FALSE(t->asBlocks);
  }
}

// A peer's longer fork arrives in pieces, from below the fork (a locator entry) to its tip:
// adopted with the log line of a whole chain, the dropped blocks' transfers restored.
TEST_F(ChainSyncTest, ATransferInPiecesIsAdoptedLikeAWholeChain) {
  mineBlocks(6);
  const std::vector<BlockPtr> ours = node->currentBlocks();
  const std::vector<BlockPtr> theirs = test::extend(prefix(ours, 4), kOtherAddress, 30);
  log.clear();
  IncomingChain incoming(*node, 5);  // batches that end inside pieces
  incoming.allowOne();
  const std::vector<WireMessage> parts = partsOf(theirs, 2, 7);
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    Result<IncomingChain::Step> step = incoming.take(parts[i]);
    ASSERT_FALSE(step.err) << step.err.message();
    EXPECT_FALSE(step.value.refused) << step.value.refused.message();
    EXPECT_EQ(step.value.adopted, i + 1 == parts.size());
    EXPECT_EQ(incoming.receiving(), i + 1 < parts.size());
    if (i + 1 < parts.size()) EXPECT_EQ(node->tip(), blockHash(*ours.back()));
  }
  EXPECT_EQ(node->tip(), blockHash(*theirs.back()));
  EXPECT_EQ(node->currentBlocks(), theirs);
  EXPECT_EQ(log.count("Adopted authenticated peer chain height 34"), 1u);
}

// Whatever refuses a whole chain refuses it in pieces, with the same text; the node keeps
// its chain, and the rest of the refused transfer is dropped unread.
TEST_F(ChainSyncTest, RefusedTransfersGiveTheErrorsOfAWholeChain) {
  mineBlocks(10);  // the checkpoint is block 8
  const std::vector<BlockPtr> ours = node->currentBlocks();
  std::vector<BlockPtr> badThirdPiece = test::extend(ours, kOtherAddress, 30);
  auto bad = std::make_shared<Block>(*badThirdPiece[27]);
  bad->Bits += 1;
  badThirdPiece[27] = bad;
  // As long as ours, from block 8 (the checkpoint) on, with a tip that sorts first.
  std::vector<BlockPtr> rival = test::extend(prefix(ours, 7), kOtherAddress, 2);
  for (int64_t later = 0; rival.size() == 9 || !(blockHash(*rival.back()) < node->tip()); ++later) {
    rival.resize(9);
    rival.push_back(test::nextBlock(rival, kOtherAddress, {}, test::wallClock() + later));
  }
  std::vector<BlockPtr> gap = test::extend(ours, kOtherAddress, 12);
  gap.erase(gap.begin() + 10);  // block 11 missing: the pieces start at block 12

  const struct {
    const char* name;
    std::vector<BlockPtr> candidate;
    size_t from;
    std::string error;
  } cases[] = {
      {"an equally long fork at the checkpoint", rival, 7, "locked dual-confirmation checkpoint differs"},
      {"a bad block in the third piece", badThirdPiece, 10, "replay block 28: incorrect engine or target bits"},
      {"a gap above the tip", gap, 10, "replay block 11: wrong parent or block height"},
  };
  // Checked a block at a time, in batches that end inside pieces, and all at the end.
  for (size_t batch : {size_t(1), size_t(5), IncomingChain::kBatchBlocks}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", batches of " << batch);
      IncomingChain incoming(*node, batch);
      incoming.allowOne();
      const std::vector<WireMessage> parts = partsOf(c.candidate, c.from, 8);
      std::string refused;
      for (const WireMessage& p : parts) {
        Result<IncomingChain::Step> step = incoming.take(p);
        ASSERT_FALSE(step.err) << step.err.message();
        EXPECT_FALSE(step.value.adopted);
        if (!step.value.refused) continue;
        EXPECT_TRUE(refused.empty()) << "refused twice";
        refused = step.value.refused.message();
      }
      EXPECT_EQ(refused, c.error);
      Result<bool> whole = node->receiveChain(c.candidate);
      EXPECT_EQ(whole.err.message(), refused);
      EXPECT_EQ(node->currentBlocks(), ours);
    }
  }
  EXPECT_EQ(log.count("Adopted"), 0u);

  // A claim past the longest chain is refused as a whole chain of that length would be.
  IncomingChain incoming(*node);
  incoming.allowOne();
  WireMessage part = partsOf(test::extend(ours, kOtherAddress, 1), 10, 1).front();
  part.Height = kMaxReplayBlocks + 1;
  Result<IncomingChain::Step> step = incoming.take(part);
  ASSERT_FALSE(step.err);
  EXPECT_EQ(step.value.refused.message(), kChainFullText);
}

// A transfer whose end would not replace the chain is dropped without a look, as a weaker
// whole chain is: no error, no log line, even for blocks that are not valid.
TEST_F(ChainSyncTest, AWeakerTransferIsDroppedUnchecked) {
  mineBlocks(6);
  const std::vector<BlockPtr> ours = node->currentBlocks();
  std::vector<BlockPtr> weaker = test::extend(prefix(ours, 3), kOtherAddress, 1);
  weaker.push_back(std::make_shared<Block>());  // junk, never looked at
  log.clear();
  IncomingChain incoming(*node);
  incoming.allowOne();
  for (WireMessage& p : partsOf(weaker, 3, 1)) {
    p.Tip = blockHash(*weaker[3]);
    Result<IncomingChain::Step> step = incoming.take(p);
    ASSERT_FALSE(step.err) << step.err.message();
    EXPECT_FALSE(step.value.refused);
    EXPECT_FALSE(step.value.adopted);
  }
  EXPECT_EQ(node->currentBlocks(), ours);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ChainSyncTest, PiecesThatBreakTheProtocol) {
  mineBlocks(3);
  const std::vector<BlockPtr> ours = node->currentBlocks();
  const std::vector<BlockPtr> longer = test::extend(ours, kOtherAddress, 4);
  const WireMessage good = partsOf(longer, 3, 4).front();
  WireMessage noHeight = good, noTip = good, nullBlock = good, wrongTip = good, pastHeight = good;
  noHeight.Height.reset();
  noTip.Tip.clear();
  nullBlock.Blocks[1] = nullptr;
  wrongTip.Tip = blockHash(*longer[5]);
  wrongTip.Height = 7;  // its blocks end at 7, with another tip
  pastHeight.Height = 6;
  pastHeight.Tip = blockHash(*longer[5]);
  const struct {
    const char* name;
    WireMessage part;
    bool asked;
    std::string error;
  } cases[] = {
      {"not asked for", good, false, "blocks that were not asked for"},
      {"no height", noHeight, true, "a \"part\" message without blocks, height or tip"},
      {"no tip", noTip, true, "a \"part\" message without blocks, height or tip"},
      {"a null block", nullBlock, true, "a \"part\" message with a null block"},
      {"another tip at its height", wrongTip, true, "a transfer that does not end at the height and tip it announced"},
      {"past its height", pastHeight, true, "a transfer that does not end at the height and tip it announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingChain incoming(*node);
    if (c.asked) incoming.allowOne();
    Result<IncomingChain::Step> step = incoming.take(c.part);
    EXPECT_EQ(step.err.message(), c.error);
    EXPECT_FALSE(incoming.receiving());
  }
  EXPECT_EQ(node->currentBlocks(), ours);
}

}  // namespace
}  // namespace kestrel
