// Replay with its proof of work and signatures worked out ahead (over a pool, or not),
// and replay over a chain it shares blocks with: each must give exactly the chain and the
// error of taking the blocks one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/transfer.h"
#include "consensus/verifier.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

// A 60-block chain with a signed transfer in every third block from block 3 on, each
// spending the coinbase two blocks below. The replays under test cut it into tasks of 8
// blocks and stretches of 24, so every case crosses task and stretch borders.
const Chain& fundedChain() {
  static const Chain chain = [] {
    const WalletFile w = walletFromSeed(31), r = walletFromSeed(32);
    Chain c;
    for (int i = 0; i < 60; ++i) {
      std::vector<Transaction> txs;
      const int64_t next = c.height() + 1;
      if (next >= 3 && next % 3 == 0) {
        const std::string cb = transactionID((*c.blocks()[static_cast<size_t>(next - 3)]->Transactions)[0]);
        txs.push_back(transfer(w, {{cb, 0}}, {{1000, r.Address}, {kBaseSubsidy - 1000, w.Address}}));
      }
      if (Error err = extend(c, w.Address, txs, kNow + i)) {
        ADD_FAILURE() << "block " << next << ": " << err.message();
        return Chain();
      }
    }
    return c;
  }();
  return chain;
}

BlockPtr changed(const BlockPtr& b, const std::function<void(Block&)>& edit) {
  Block copy = *b;
  edit(copy);
  return std::make_shared<const Block>(std::move(copy));
}

// The block with its proof of work broken (the next nonce that fails its target).
BlockPtr badWork(const BlockPtr& b) {
  return changed(b, [](Block& x) {
    do ++x.Nonce;
    while (validWork(x));
  });
}

// The block with one signature character changed, mined again so that its work holds.
BlockPtr badSignature(const BlockPtr& b) {
  return changed(b, [](Block& x) {
    auto txs = *x.Transactions;
    std::string& sig = (*txs[1].Inputs)[0].Sig;
    sig[5] = sig[5] == '0' ? '1' : '0';
    x.Transactions = txs;
    x = mined(x);
  });
}

// The blocks of a list as a streamed replay takes them: in pieces of 1 to 5 blocks (never
// more than asked for), its total known only once every block was given. It gives up at
// block `giveUpAt` (from 0) when that is within the list.
class UnevenFeed : public BlockFeed {
 public:
  explicit UnevenFeed(const std::vector<BlockPtr>& blocks, size_t giveUpAt = SIZE_MAX)
      : blocks_(blocks), giveUpAt_(giveUpAt) {}
  bool next(size_t max, std::vector<BlockPtr>& out) override {
    if (next_ >= giveUpAt_) givenUp_ = true;
    if (givenUp_ || next_ == blocks_.size()) return false;
    const size_t n = std::min({max, pieces_++ % 5 + 1, blocks_.size() - next_});
    out.insert(out.end(), blocks_.begin() + static_cast<long>(next_), blocks_.begin() + static_cast<long>(next_ + n));
    next_ += n;
    if (next_ == blocks_.size()) total_ = next_;
    return true;
  }
  bool givenUp() const override { return givenUp_.load(); }
  size_t total() const override { return total_.load(); }

 private:
  const std::vector<BlockPtr>& blocks_;
  const size_t giveUpAt_;
  size_t next_ = 0;
  size_t pieces_ = 0;
  std::atomic<bool> givenUp_{false};
  std::atomic<size_t> total_{0};
};

// Serial and pooled replay of the same blocks: the same error, or the same chain.
ReplayOptions pooled(ThreadPool& pool) {
  ReplayOptions options;
  options.pool = &pool;
  options.blocksPerTask = 8;
  options.blocksPerStretch = 24;
  options.signaturesAhead = true;
  return options;
}

// The reference: each block taken by appendBlock, which works out everything itself.
std::string blockByBlock(const std::vector<BlockPtr>& blocks, Chain& chain) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (Error err = chain.appendBlock(blocks[i], kNow + 1000)) {
      return "replay block " + std::to_string(i + 1) + ": " + err.message();
    }
  }
  return "";
}

void expectSameAsSerial(const std::vector<BlockPtr>& blocks, const std::string& expected, const char* name) {
  ThreadPool pool(4);
  const ReplayOptions options = pooled(pool);
  Chain reference;
  EXPECT_EQ(blockByBlock(blocks, reference), expected) << name;
  Result<Chain> serial = replay(blocks, kNow + 1000);
  Result<Chain> pooled = replay(blocks, kNow + 1000, options);
  EXPECT_EQ(serial.err.message(), expected) << name;
  if (!serial.err) {
    EXPECT_EQ(serial.value.hashes(), reference.hashes()) << name;
    EXPECT_EQ(serial.value.state(), reference.state()) << name;
  }
  EXPECT_EQ(pooled.err.message(), serial.err.message()) << name;
  if (!serial.err && !pooled.err) {
    EXPECT_EQ(pooled.value.hashes(), serial.value.hashes()) << name;
    EXPECT_EQ(pooled.value.state(), serial.value.state()) << name;
  }
  // Streamed, over the pool and on the calling thread alone.
  for (const ReplayOptions& o : {options, ReplayOptions{}}) {
    UnevenFeed feed(blocks);
    Result<Chain> streamed = replayFrom(feed, kNow + 1000, o);
    EXPECT_EQ(streamed.err.message(), serial.err.message())
        << name << (o.pool ? ", streamed over a pool" : ", streamed");
    if (!serial.err && !streamed.err) {
      EXPECT_EQ(streamed.value.hashes(), serial.value.hashes()) << name;
      EXPECT_EQ(streamed.value.state(), serial.value.state()) << name;
    }
  }
}

TEST(ParallelReplay, RefusalsMatchTheSerialOrder) {
  const std::vector<BlockPtr>& good = fundedChain().blocks();
  ASSERT_EQ(good.size(), 60u);
  ASSERT_EQ(good[29]->Transactions->size(), 2u) << "block 30 carries a transfer";
  const std::string work = "invalid proof of work";
  const std::string sig = "transaction 1 rejected: invalid input signature";

  struct Case {
    const char* name;
    std::vector<std::pair<size_t, BlockPtr>> edits;  // index -> replacement
    std::string error;
  };
  const Case cases[] = {
      {"valid", {}, ""},
      {"bad work first", {{0, badWork(good[0])}}, "replay block 1: " + work},
      {"bad work middle", {{30, badWork(good[30])}}, "replay block 31: " + work},
      {"bad work last", {{59, badWork(good[59])}}, "replay block 60: " + work},
      {"bad signature middle", {{29, badSignature(good[29])}}, "replay block 30: " + sig},
      {"bad signature last", {{59, badSignature(good[59])}}, "replay block 60: " + sig},
      {"two bad works", {{10, badWork(good[10])}, {50, badWork(good[50])}}, "replay block 11: " + work},
      {"bad signature before bad work",
       {{5, badSignature(good[5])}, {40, badWork(good[40])}},
       "replay block 6: " + sig},
      {"bad work before bad signature", {{7, badWork(good[7])}, {8, badSignature(good[8])}}, "replay block 8: " + work},
      {"wrong bits before its work and a later bad work",
       {{20, changed(good[20], [](Block& x) { x.Bits = 9; })}, {21, badWork(good[21])}},
       "replay block 21: incorrect engine or target bits"},
      {"missing block before a bad work",
       {{25, nullptr}, {55, badWork(good[55])}},
       "replay block 26: wrong parent or block height"},
  };
  for (const Case& c : cases) {
    std::vector<BlockPtr> blocks = good;
    for (const auto& [i, b] : c.edits) blocks[i] = b;
    expectSameAsSerial(blocks, c.error, c.name);
  }
}

// A verifier that counts its calls.
class CountingVerifier : public SignatureVerifier {
 public:
  bool verify(std::string_view pub32, std::string_view sig64, const Digest& digest,
              const std::function<std::string()>& message) const override {
    calls.fetch_add(1);
    return directVerifier().verify(pub32, sig64, digest, message);
  }
  mutable std::atomic<int> calls{0};
};

// Replays the blocks over a pool of two, signatures ahead or not: the error and the
// number of signature checks.
std::pair<std::string, int> replayCountingChecks(const std::vector<BlockPtr>& blocks, bool ahead) {
  ThreadPool pool(2);
  ReplayOptions options = pooled(pool);
  options.signaturesAhead = ahead;
  auto counting = std::make_shared<CountingVerifier>();
  options.verifier = counting;
  const std::string err = replay(blocks, kNow + 1000, options).err.message();
  return {err, counting->calls.load()};
}

// Signatures are checked ahead of the rules only when asked for: a chain from a peer whose
// second block is refused costs no signature check at all.
TEST(ParallelReplay, SignaturesAreCheckedAheadOnlyWhenAskedFor) {
  std::vector<BlockPtr> blocks = fundedChain().blocks();
  blocks[1] = badWork(blocks[1]);
  for (bool ahead : {false, true}) {
    const auto [err, calls] = replayCountingChecks(blocks, ahead);
    EXPECT_EQ(err, "replay block 2: invalid proof of work");
    if (ahead) {
      EXPECT_GT(calls, 0);
    } else {
      EXPECT_EQ(calls, 0);
    }
  }
  // A valid chain checks each signature once either way.
  for (bool ahead : {false, true}) {
    const auto [err, calls] = replayCountingChecks(fundedChain().blocks(), ahead);
    EXPECT_EQ(err, "");
    EXPECT_EQ(calls, 20) << "one input in each of blocks 3, 6, ..., 60";
  }
}

TEST(ParallelReplay, ReportsProgressUpToTheWholeChain) {
  const std::vector<BlockPtr>& good = fundedChain().blocks();
  ThreadPool pool(2);
  ReplayOptions options = pooled(pool);
  std::vector<size_t> seen;
  options.progress = [&](size_t done, size_t total) {
    EXPECT_EQ(total, good.size());
    seen.push_back(done);
  };
  ASSERT_FALSE(replay(good, kNow + 1000, options).err);
  EXPECT_EQ(seen, (std::vector<size_t>{24, 48, 60}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A streamed list of more than 30,000 blocks is refused for its length, also when a block
// before the limit is refused first; a feed that gives up ends the replay as given up.
TEST(StreamedReplay, TooManyBlocksAndAFeedThatGivesUp) {
  ThreadPool pool(2);
  const ReplayOptions options = pooled(pool);
  std::vector<BlockPtr> tooMany = fundedChain().blocks();
  tooMany.resize(static_cast<size_t>(kMaxReplayBlocks) + 1, nullptr);
  std::vector<BlockPtr> atLimit = tooMany;
  atLimit.pop_back();
  struct Case {
    const char* name;
    const std::vector<BlockPtr>& blocks;
    size_t giveUpAt;
    std::string error;
  };
  const Case cases[] = {
      {"30,001 blocks, block 61 missing", tooMany, SIZE_MAX, kChainFullText},
      {"30,000 blocks, block 61 missing", atLimit, SIZE_MAX, "replay block 61: wrong parent or block height"},
      {"gives up at block 30", fundedChain().blocks(), 30, "replay: the block source gave up"},
      {"gives up after a refusal", atLimit, 20000, "replay: the block source gave up"},
  };
  for (const Case& c : cases) {
    for (const ReplayOptions& o : {options, ReplayOptions{}}) {
      UnevenFeed feed(c.blocks, c.giveUpAt);
      Result<Chain> r = replayFrom(feed, kNow + 1000, o);
      EXPECT_EQ(r.err.message(), c.error) << c.name;
      EXPECT_EQ(feed.givenUp(), c.giveUpAt != SIZE_MAX) << c.name;
    }
  }
}

TEST(HashDigibyteHeaders, EqualsTheEngineHashOfEachHeader) {
  const std::vector<std::string> headers = {"", "a", std::string(300, 'x'), "{\"height\":2}"};
  std::vector<std::string_view> views(headers.begin(), headers.end());
  unsigned char out[4][32];
  hashDigibyteHeaders(views.data(), views.size(), out);
  for (size_t i = 0; i < headers.size(); ++i) {
    Result<Digest> one = engineHash(kEngineDigibyte, headers[i]);
    ASSERT_FALSE(one.err);
    EXPECT_EQ(Digest(std::to_array(out[i])), one.value) << i;
  }
}

// A chain that leaves `base` at block `at` (from 0) and continues with `extra` blocks of
// another miner.
std::vector<BlockPtr> forkOf(const Chain& base, size_t at, int extra, int64_t skew) {
  std::vector<BlockPtr> keep(base.blocks().begin(), base.blocks().begin() + static_cast<long>(at));
  Result<Chain> c = replay(keep, kNow + 1000);
  EXPECT_FALSE(c.err);
  const std::string other = walletFromSeed(33).Address;
  for (int i = 0; i < extra; ++i) EXPECT_FALSE(extend(c.value, other, {}, kNow + 400 + skew + i));
  return c.value.blocks();
}

TEST(ReplayOver, SharedBlocksGiveTheChainAndErrorOfAFullReplay) {
  const Chain& base = fundedChain();
  const std::vector<BlockPtr>& good = base.blocks();
  std::vector<BlockPtr> lastNonce = good;
  lastNonce.back() = changed(good.back(), [](Block& x) {
    do ++x.Nonce;
    while (!validWork(x));
  });
  std::vector<BlockPtr> lastBad = good;
  lastBad.back() = badWork(good.back());
  std::vector<BlockPtr> forkBadSig = forkOf(base, 30, 3, 0);
  forkBadSig.push_back(nullptr);
  std::vector<BlockPtr> longerOwn = good;
  {
    Chain c = base;
    ASSERT_FALSE(extend(c, walletFromSeed(31).Address, {}, kNow + 500));
    longerOwn.push_back(c.blocks().back());
  }
  std::vector<BlockPtr> changedShared = good;
  changedShared[20] = badSignature(good[20]);

  struct Case {
    const char* name;
    std::vector<BlockPtr> candidate;
    std::string error;
  };
  const Case cases[] = {
      {"identical chain", good, ""},
      {"last nonce changed", lastNonce, ""},
      {"last nonce changed to a failing one", lastBad, "replay block 60: invalid proof of work"},
      {"fork in the middle", forkOf(base, 30, 40, 0), ""},
      {"fork in the middle, then a gap", forkBadSig, "replay block 34: wrong parent or block height"},
      {"longer chain extending ours", forkOf(base, 60, 5, 0), ""},
      {"one block of our own miner on top", longerOwn, ""},
      {"an early block changed", changedShared, "replay block 21: transaction 1 rejected: invalid input signature"},
      {"nothing shared", forkOf(base, 0, 4, 0), ""},
  };
  ThreadPool pool(2);
  const ReplayOptions options = pooled(pool);
  for (const Case& c : cases) {
    Result<Chain> full = replay(c.candidate, kNow + 1000);
    Result<Chain> over = replayOver(&base, c.candidate, kNow + 1000, options);
    EXPECT_EQ(full.err.message(), c.error) << c.name;
    EXPECT_EQ(over.err.message(), full.err.message()) << c.name;
    if (full.err || over.err) continue;
    EXPECT_EQ(over.value.hashes(), full.value.hashes()) << c.name;
    EXPECT_EQ(over.value.state(), full.value.state()) << c.name;
    EXPECT_EQ(over.value.blocks().size(), c.candidate.size()) << c.name;
  }
}

// A chain received in pieces, each appended to the chain of the pieces before: the chain
// and the error of one replay of the whole list, positions counted from block 1 of the
// whole chain, wherever the cuts fall.
TEST(AppendBlocks, PiecesGiveTheChainAndErrorOfAWholeReplay) {
  const std::vector<BlockPtr>& good = fundedChain().blocks();
  std::vector<BlockPtr> valid = good, lateBadWork = good, earlyBadSig = good, gap = good;
  lateBadWork[47] = badWork(good[47]);
  earlyBadSig[14] = badSignature(good[14]);
  gap[33] = nullptr;
  ThreadPool pool(2);
  const ReplayOptions options = pooled(pool);
  for (const std::vector<BlockPtr>* blocks : {&valid, &lateBadWork, &earlyBadSig, &gap}) {
    const Result<Chain> whole = replay(*blocks, kNow + 1000);
    for (size_t held : {size_t{0}, size_t{10}, size_t{40}}) {
      for (size_t piece : {size_t{1}, size_t{7}, size_t{60}}) {
        SCOPED_TRACE("held " + std::to_string(held) + ", pieces of " + std::to_string(piece));
        Result<Chain> chain =
            replay(std::vector<BlockPtr>(blocks->begin(), blocks->begin() + static_cast<long>(held)), kNow + 1000);
        Error err = chain.err;  // a fault among the blocks held already
        for (size_t from = held; from < blocks->size() && !err; from += piece) {
          const size_t to = std::min(blocks->size(), from + piece);
          err = chain.value.appendBlocks(std::vector<BlockPtr>(blocks->begin() + static_cast<long>(from),
                                                               blocks->begin() + static_cast<long>(to)),
                                         kNow + 1000, options);
        }
        EXPECT_EQ(err.message(), whole.err.message());
        if (!err) {
          EXPECT_EQ(chain.value.hashes(), whole.value.hashes());
          EXPECT_EQ(chain.value.state(), whole.value.state());
        }
      }
    }
  }
  // More blocks than a chain may hold are refused before any is looked at.
  Chain empty;
  Error over = empty.appendBlocks(std::vector<BlockPtr>(kMaxReplayBlocks + 1), kNow, options);
  EXPECT_EQ(over.message(), kChainFullText);
  EXPECT_EQ(empty.height(), 0);
}

}  // namespace
}  // namespace kestrel
