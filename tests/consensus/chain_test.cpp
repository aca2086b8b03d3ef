// Replay and fork choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/pow.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "support/consensus/chain_test.h"
#include "support/consensus/ledger_builder.h"
#include "support/consensus/small_order_keys.h"

namespace kestrel {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::vector<BlockPtr> blocksOf(const Chain& c) { return c.blocks(); }

std::vector<BlockPtr> prefix(const std::vector<BlockPtr>& blocks, size_t n) {
  return std::vector<BlockPtr>(blocks.begin(), blocks.begin() + static_cast<long>(n));
}

TEST_F(ChainTest, ReplayRebuildsTheSameChain) {
  Chain c = chainOf(5, minerA);
  ASSERT_EQ(c.height(), 5);
  auto r = replay(c.blocks(), kNow);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.tip(), c.tip());
  EXPECT_EQ(r.value.state(), c.state());
  EXPECT_EQ(r.value.hashes(), c.hashes());
  EXPECT_EQ(r.value.lockedHeight(), 3);
  EXPECT_EQ(c.hashes().back(), blockHash(*c.blocks().back()));
}

TEST_F(ChainTest, ReplayErrorsNameTheOneBasedPosition) {
  Chain c = chainOf(4, minerA);
  auto blocks = blocksOf(c);
  auto changed = blocks;
  Block third = *blocks[2];
  third.Bits = 9;
  changed[2] = std::make_shared<const Block>(third);
  auto r = replay(changed, kNow);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "replay block 3: incorrect engine or target bits");
  EXPECT_EQ(r.err.inner().message(), "incorrect engine or target bits");
  EXPECT_EQ(r.value.height(), 0) << "the partial chain is dropped";

  changed = blocks;
  Block first = *blocks[0];
  first.Previous = std::string(64, 'f');
  changed[0] = std::make_shared<const Block>(first);
  EXPECT_EQ(replay(changed, kNow).err.message(), "replay block 1: wrong parent or block height");

  // The clock is applied again: a block two hours and a second ahead of it is refused.
  auto early = replay(blocks, kNow - 7201);
  ASSERT_TRUE(early.err);
  EXPECT_EQ(early.err.message(), "replay block 1: block timestamp out of range");

  changed = blocks;
  changed[3] = nullptr;
  EXPECT_EQ(replay(changed, kNow).err.message(), "replay block 4: wrong parent or block height");
}

TEST_F(ChainTest, ReplayBoundCheckedBeforeAnyBlock) {
  // 30,001 copies of an invalid block: only the count can be what refuses them.
  std::vector<BlockPtr> blocks(30001, std::make_shared<const Block>());
  auto r = replay(blocks, kNow);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "testnet max 30000 blocks");
  blocks.pop_back();
  EXPECT_EQ(replay(blocks, kNow).err.message(), "replay block 1: wrong parent or block height");
  EXPECT_FALSE(replay({}, kNow).err);
}

TEST_F(ChainTest, DecodeBlocksRepeatedKeyDecodesOver) {
  std::string network;
  std::vector<BlockPtr> blocks;
  Error err =
      decodeChainFile(R"({"blocks":[{"height":1,"nonce":5},{"height":2}],"blocks":[{"height":7}]})", network, blocks);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->Height, 7);
  EXPECT_EQ(blocks[0]->Nonce, 5u) << "like any list field, the second list is read over the first";
  EXPECT_TRUE(decodeChainFile(R"({"blocks":{}})", network, blocks));
  EXPECT_TRUE(decodeChainFile(R"([])", network, blocks));
}

// An output paid to the address of a small-order key written non-canonically is spent
// with the keyless signature (no private key exists for it): the block is accepted, the
// chain replays to the same state, and the same transfer with a challenge that is not a
// multiple of the key's order is refused.
TEST_F(ChainTest, KeylessSpendOfASmallOrderKeyIsAcceptedAndReplays) {
  for (const auto& key : test::nonCanonicalSmallOrderKeys()) {
    SCOPED_TRACE(key.name);
    Chain c;
    ASSERT_FALSE(extend(c, test::keyAddress(key)));
    ASSERT_FALSE(extend(c, minerA));
    const std::string paid = transactionID(c.blocks()[0]->Transactions->at(0));
    Transaction spend;
    spend.Kind = "transfer";
    spend.Inputs = std::vector<Input>{Input{paid, 0, "", ""}};
    spend.Outputs = std::vector<Output>{Output{kBaseSubsidy, minerB}};
    ASSERT_TRUE(test::signWithoutKey(spend, key));

    if (key.order > 1) {
      Transaction wrong = spend;
      const std::string r = test::rawBytes(test::keylessSignatureHex()).substr(0, 32);
      do {
        wrong.Outputs->back().Amount -= 1;
      } while (test::challengeIsMultipleOf(r, test::rawBytes(key.hex), signingBytes(0, wrong), key.order));
      Block refused = c.candidate(minerA, {}, kNow).value;
      refused.Transactions->push_back(wrong);
      Error err = c.appendBlock(mined(refused), kNow);
      EXPECT_EQ(err.message(), "transaction 1 rejected: invalid input signature");
      EXPECT_EQ(c.height(), 2);
    }

    ASSERT_FALSE(extend(c, minerA, {spend}));
    EXPECT_EQ(c.state().UTXOs.count(paid + ":0"), 0u);
    ASSERT_EQ(c.state().UTXOs.count(transactionID(spend) + ":0"), 1u);
    EXPECT_EQ(c.state().UTXOs.at(transactionID(spend) + ":0").Owner, minerB);

    auto again = replay(c.blocks(), kNow);
    ASSERT_FALSE(again.err) << again.err.message();
    EXPECT_EQ(again.value.tip(), c.tip());
    EXPECT_EQ(again.value.state(), c.state());
  }
}

// Local chains and candidates for fork choice: a shared prefix and two endings.
class ForkTest : public ChainTest {
 protected:
  // `base` extended by n blocks mined to `miner` at later timestamps.
  Chain extended(const Chain& base, int n, const std::string& miner, int64_t start) {
    Chain c = base;
    for (int i = 0; i < n; ++i) EXPECT_FALSE(extend(c, miner, {}, start + i));
    return c;
  }
  void expectUntouched(Chain& local, const std::vector<BlockPtr>& candidate, bool expectError,
                       const std::string& message = "") {
    const std::string tip = local.tip();
    const auto blocks = local.blocks();
    const State state = local.state().clone();
    auto r = local.replaceIfStronger(candidate, kNow + 100);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(static_cast<bool>(r.err), expectError);
    if (expectError) {
      EXPECT_EQ(r.err.message(), message);
    }
    EXPECT_EQ(local.tip(), tip);
    EXPECT_EQ(local.blocks(), blocks);
    EXPECT_EQ(local.state(), state);
  }
};

TEST_F(ForkTest, LongerEqualAndShorterCandidates) {
  Chain shared = chainOf(3, minerA);
  Chain a = extended(shared, 2, minerA, kNow + 10);
  Chain b = extended(shared, 2, minerB, kNow + 10);
  ASSERT_EQ(a.height(), 5);
  ASSERT_NE(a.tip(), b.tip());
  Chain& smaller = a.tip() < b.tip() ? a : b;
  Chain& larger = a.tip() < b.tip() ? b : a;

  Chain local = larger;
  expectUntouched(local, prefix(smaller.blocks(), 4), false);  // shorter
  expectUntouched(local, larger.blocks(), false);              // the same chain
  expectUntouched(local, {}, false);                           // empty
  Chain otherLocal = smaller;
  expectUntouched(otherLocal, larger.blocks(), false);  // equal length, larger tip

  const Chain* identity = &local;
  auto r = local.replaceIfStronger(smaller.blocks(), kNow + 100);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(identity, &local);
  EXPECT_EQ(local.tip(), smaller.tip());
  EXPECT_EQ(local.state(), smaller.state());
  EXPECT_EQ(local.hashes(), smaller.hashes());

  Chain longer = extended(larger, 1, minerB, kNow + 20);
  ASSERT_TRUE(local.replaceIfStronger(longer.blocks(), kNow + 100).value);
  EXPECT_EQ(local.height(), 6);
}

// Blocks below the checkpoint change only for a longer chain: a chain that mined apart for
// a while gives way to the longer one.
TEST_F(ForkTest, OnlyALongerChainReplacesTheCheckpoint) {
  // Two five-block chains that share blocks 1-2: the one whose tip sorts first differs at
  // the other's checkpoint (block 3), so it is refused although its tip wins.
  Chain a = extended(chainOf(2, minerA), 3, minerA, kNow + 10);
  Chain b = extended(chainOf(2, minerA), 3, minerB, kNow + 10);
  Chain& smaller = a.tip() < b.tip() ? a : b;
  Chain local = a.tip() < b.tip() ? b : a;
  expectUntouched(local, smaller.blocks(), true, "locked dual-confirmation checkpoint differs");
  // One more block on the same fork, and it replaces blocks 3-5.
  Chain longer = extended(smaller, 1, minerB, kNow + 20);
  auto r = local.replaceIfStronger(longer.blocks(), kNow + 100);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(local.hashes(), longer.hashes());
  EXPECT_EQ(local.state(), longer.state());
}

// The fork choice on chains of made-up blocks (it looks at blocks and hashes only): where a
// candidate may leave the local chain, by its length, at the limits of both rules.
TEST_F(ForkTest, HowDeepACandidateMayFork) {
  // Blocks above `base` up to `height`, each naming its parent; `salt` tells branches apart.
  const auto grow = [](std::vector<BlockPtr> base, int64_t height, uint64_t salt) {
    while (static_cast<int64_t>(base.size()) < height) {
      auto b = std::make_shared<Block>();
      b->Height = static_cast<int64_t>(base.size()) + 1;
      b->Previous = base.empty() ? genesisHash() : blockHash(*base.back());
      b->Engine = kEngineBitcoin;  // cheap to hash; nothing here checks the engine's turn
      b->Timestamp = kNow + b->Height;
      b->Nonce = salt;
      base.push_back(std::move(b));
    }
    return base;
  };
  const struct {
    int64_t local;      // blocks of the local chain
    int64_t shared;     // blocks the candidate shares with it
    int64_t length;     // blocks of the candidate
    std::string error;  // empty: the candidate is to be replayed
  } cases[] = {
      // As long, with a tip that sorts first: only the two newest blocks may change.
      {1000, 999, 1000, ""},
      {1000, 998, 1000, ""},
      {1000, 997, 1000, "locked dual-confirmation checkpoint differs"},
      {1000, 0, 1000, "locked dual-confirmation checkpoint differs"},
      {2, 0, 2, ""},
      // Longer: the newest 720 blocks may change, not one more.
      {1000, 997, 1001, ""},
      {1000, 280, 1001, ""},
      {1000, 280, 3000, ""},
      {1000, 279, 1001, "fork too deep: the chain would replace the newest 721 blocks, more than the limit of 720"},
      {1000, 0, 5000, "fork too deep: the chain would replace the newest 1000 blocks, more than the limit of 720"},
      {720, 0, 721, ""},
      {721, 0, 722, "fork too deep: the chain would replace the newest 721 blocks, more than the limit of 720"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.local << " blocks, " << c.shared << " shared, candidate of " << c.length);
    const std::vector<BlockPtr> own = grow({}, c.local, 0);
    Chain local;
    ChainTestAccess::assumeBlocks(local, own);
    std::vector<BlockPtr> candidate;
    // An equally long candidate must win on its tip to reach the rule under test.
    for (uint64_t salt = 1; candidate.empty() || (c.length == c.local && !(blockHash(*candidate.back()) < local.tip()));
         ++salt)
      candidate = grow({own.begin(), own.begin() + c.shared}, c.length, salt);
    Result<bool> r = local.prefers(candidate);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.value, c.error.empty());
    if (r.err) {
      EXPECT_TRUE(r.err.is(ErrorCode::kInvalid));
    }
  }
}

TEST_F(ForkTest, BrokenAndOverlongCandidates) {
  Chain local = chainOf(5, minerA);
  // A candidate that fails replay is refused with the replay error.
  Chain good = extended(local, 1, minerB, kNow + 10);
  auto broken = good.blocks();
  Block last = *broken.back();
  last.Nonce += 1;
  while (validWork(last)) ++last.Nonce;
  broken.back() = std::make_shared<const Block>(last);
  expectUntouched(local, broken, true, "replay block 6: invalid proof of work");
  std::vector<BlockPtr> tooMany(30001, broken[0]);
  std::copy(local.blocks().begin(), local.blocks().end(), tooMany.begin());
  expectUntouched(local, tooMany, true, "testnet max 30000 blocks");
}

TEST_F(ForkTest, NoCheckpointBelowThreeBlocks) {
  Chain empty;
  Chain any = chainOf(2, minerB, 3);
  ASSERT_TRUE(empty.replaceIfStronger(any.blocks(), kNow + 100).value);
  EXPECT_EQ(empty.tip(), any.tip());

  Chain two = chainOf(2, minerA);
  Chain unrelated = chainOf(3, minerB, 2);
  ASSERT_NE(two.hashes()[0], unrelated.hashes()[0]);
  auto r = two.replaceIfStronger(unrelated.blocks(), kNow + 100);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(two.tip(), unrelated.tip());
}

// The fixture: 30,000 blocks by two wallets, transfers in the last thousand.
}  // namespace
}  // namespace kestrel
