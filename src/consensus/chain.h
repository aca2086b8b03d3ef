// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The chain: accepted blocks and the state after them. Block acceptance, the candidate of
// the next block, an owner's spendable outputs and sums, replay from scratch, fork choice,
// and the bytes of the chain file. The clock is only a parameter (`now`, whole seconds
// since the epoch).
//
//   Chain chain;
//   Result<Block> next = chain.candidate(minerAddress, transfers, now);
//   Result<Block> found = mine(std::move(next.value), limit);          // pow.h
//   if (Error err = chain.appendBlock(found.value, now)) ...           // kInvalid refusals
//   std::string file = encodeChainFile(chain.blocks());                // indent before writing
//
// A Chain is not thread-safe: callers provide exclusion (the node holds its lock around
// every call that changes a chain). Replaying is slow; never do it under such a lock.
// A replay may spread its proof-of-work checks over a ThreadPool that the caller passes
// in; the rules themselves run on the calling thread, block by block, so the result and
// the error are those of a plain serial replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_pool.h"
#include "consensus/json.h"
#include "consensus/records.h"
#include "consensus/state.h"
#include "consensus/verifier.h"

namespace kestrel {

inline constexpr int64_t kBaseSubsidy = 250000000;
inline constexpr int64_t kHalvingInterval = 4200000;
inline constexpr int64_t kEngineSupplyCap = 2100000000000000;
// The most blocks a testnet chain holds: appendBlock refuses block 30,001, candidate
// makes none past it and replay refuses a longer list, each with kInvalid "testnet max
// 30000 blocks".
inline constexpr int64_t kMaxReplayBlocks = 30000;
inline constexpr const char* kChainFullText = "testnet max 30000 blocks";

// Fork choice. A candidate replaces a chain when it is longer, or as long with a tip hash
// that sorts first, and keeps the chain's older blocks: an equally long one keeps every
// block up to the checkpoint (lockedHeight(), two below the tip); a longer one may replace
// at most the newest kMaxReorgDepth blocks (two hours of blocks at one every ten seconds),
// so that a network split for a while, whose halves mined apart, joins on the longer side.
inline constexpr int64_t kMaxReorgDepth = 720;
inline constexpr const char* kCheckpointDiffersText = "locked dual-confirmation checkpoint differs";
// The height of the newest block of a chain of `ownHeight` blocks that a candidate of
// `candidateHeight` blocks (at least as many) must hold to replace it; 0 when it need hold
// none.
int64_t keptHeight(int64_t ownHeight, int64_t candidateHeight);
// The refusal (kInvalid) of such a candidate that does not hold that block and shares
// only the first `shared` blocks: kCheckpointDiffersText for an equally long one, else a
// text with the depth of the fork and the limit.
Error forkRefusal(int64_t ownHeight, int64_t candidateHeight, int64_t shared);

// The subsidy of the block at `height` (from 1): the engines take turns by height, so the
// block's engine has (height - 1) / 2 blocks before it.
int64_t blockSubsidy(int64_t height);

namespace ledger {
struct BlockWork;
}  // namespace ledger

class Chain;

// Where a streamed replay takes its blocks from, as they are read. Implementations are
// called from the replay's threads: next() one call at a time, the others at any time.
class BlockFeed {
 public:
  virtual ~BlockFeed() = default;
  // Appends the next blocks (at least one, at most `max`) to `out`; false when there are
  // none left, or when the source gave up (givenUp()).
  virtual bool next(size_t max, std::vector<BlockPtr>& out) = 0;
  // True once the source gave up: the replay stops where it is, and its result means
  // nothing (the caller takes its answer elsewhere).
  virtual bool givenUp() const = 0;
  // The number of blocks the source holds, once it has given them all; 0 before.
  virtual size_t total() const = 0;
};

// The steps of a replay, as ReplayOptions::observe names them.
enum class ReplayStep {
  kFeed,   // taking the next blocks from the feed (a streamed replay)
  kWork,   // working out blocks ahead: IDs, proof of work, signatures ahead
  kRules,  // the rules, block after block in order
};

// How a replay runs. Without a pool every step runs on the calling thread.
struct ReplayOptions {
  ThreadPool* pool = nullptr;  // works out the proof of work of blocks ahead
  // Called on the replaying thread after each stretch: blocks accepted so far, of total.
  std::function<void(size_t done, size_t total)> progress;
  // Told as each step of a chunk of blocks starts (true) and ends (false), on the thread that
  // runs it: for measurements. The steps one thread runs never overlap.
  std::function<void(ReplayStep step, bool starting)> observe;
  // Blocks per pool task (about half of them "digibyte" headers, hashed as one batch) and
  // per stretch (how far the work may run ahead of the rules, which take the blocks in
  // order on the replaying thread meanwhile: bounds memory and the work wasted behind an
  // early refusal). Both at least 1.
  size_t blocksPerTask = 128;
  size_t blocksPerStretch = 2048;
  // Checks the input signatures along with the proof of work, ahead of the rules (with a
  // pool: on its threads). Only for chains whose content no peer chooses, such as the
  // node's own chain file: behind a block that the rules refuse, the signatures of the
  // blocks worked out ahead are then checked for nothing, which a peer could use to make
  // the node verify a message full of signatures.
  bool signaturesAhead = false;
  // Checks the signatures of the blocks not shared with a base (null: directVerifier());
  // the replayed chain keeps it as its setting.
  std::shared_ptr<const SignatureVerifier> verifier;
};

// The accepted blocks and their state. Not thread-safe; see the file comment.
class Chain {
 public:
  Chain();  // fresh chain: no blocks, empty state with both engine keys at 0

  int64_t height() const { return static_cast<int64_t>(blocks_.size()); }
  // True when the chain holds kMaxReplayBlocks blocks and takes no more.
  bool full() const { return height() >= kMaxReplayBlocks; }
  int64_t lockedHeight() const { return height() >= 3 ? height() - 2 : 0; }
  // Hash of the last block (cached), or genesisHash() for an empty chain.
  const std::string& tip() const;
  const std::vector<BlockPtr>& blocks() const { return blocks_; }
  // Hash of each block, in block order (computed once, when the block was accepted).
  const std::vector<std::string>& hashes() const { return hashes_; }
  // The state after the last block; the reference stays valid, its content changes with
  // the chain.
  const State& state() const { return state_; }

  // The verifier of input signatures for appendBlock, candidate and the replay of
  // replaceIfStronger (null: directVerifier()). Shared, so it must be thread-safe; it stays
  // with the chain when the chain is moved or replaced.
  void setVerifier(std::shared_ptr<const SignatureVerifier> verifier) { verifier_ = std::move(verifier); }
  const SignatureVerifier& verifier() const { return verifier_ ? *verifier_ : directVerifier(); }
  const std::shared_ptr<const SignatureVerifier>& sharedVerifier() const { return verifier_; }

  // Block acceptance with every rule, all or nothing; `now` is the local clock. A refused
  // block (kInvalid) leaves blocks, hashes and state untouched. The block is kept, not
  // copied. A full chain (kMaxReplayBlocks) refuses its next block.
  Error appendBlock(BlockPtr block, int64_t now);
  Error appendBlock(const Block& block, int64_t now);

  // The next block for `miner` with the given transfers (never modifies the chain). It is
  // stamped with the later of `now` and the last block's timestamp minus 300 s, so that
  // it always meets the rule on its parent's time.
  Result<Block> candidate(const std::string& miner, const std::vector<Transaction>& transfers, int64_t now) const;
  // Spendable outputs of `owner` at the next height, sorted by txid text then index.
  std::vector<AvailableUTXO> spendable(const std::string& owner) const;
  // Sums over the outputs of `owner` in one pass, without listing them: `total` counts every
  // output, `spendable` exactly those that spendable() would list. Sums wrap like plain
  // 64-bit additions (no reachable state can overflow them).
  struct OwnerSums {
    int64_t total = 0;
    int64_t spendable = 0;
  };
  OwnerSums sums(const std::string& owner) const;
  // Appends blocks that continue this chain, with the checks and the work of a replay
  // (options as for replayOver; the progress counts these blocks only): "testnet max
  // 30000 blocks" when they would take the chain past kMaxReplayBlocks (nothing appended),
  // else "replay block %d: %w" for the first one refused, counted from block 1 of the
  // whole chain. The blocks before the refused one stay appended.
  Error appendBlocks(const std::vector<BlockPtr>& blocks, int64_t now, const ReplayOptions& options);
  // Fork choice (see kMaxReorgDepth); replaces blocks and state in place only when it
  // returns true. Replays the candidate.
  Result<bool> replaceIfStronger(const std::vector<BlockPtr>& candidate, int64_t now);
  // The fork choice of replaceIfStronger without the replay: true when the candidate is to
  // be replayed and, if valid, replaces this chain; false when this chain stays; the
  // refusal of forkRefusal when it does not keep the blocks it must.
  Result<bool> prefers(const std::vector<BlockPtr>& candidate) const;

 private:
  friend struct ChainTestAccess;  // tests and benchmarks only: reach the private state
  friend Result<Chain> replayOver(const Chain* base, const std::vector<BlockPtr>& blocks, int64_t now,
                                  const ReplayOptions& options);

  friend Result<Chain> replayFrom(BlockFeed& source, int64_t now, const ReplayOptions& options);

  // appendBlock with the IDs and work a replay computed ahead (null: computes its own).
  Error appendWith(BlockPtr block, int64_t now, const ledger::BlockWork* pre);
  // Replays the blocks of `source` onto this chain, which holds the first `before` blocks of
  // the list (their positions count in errors and progress). The refusal of replay().
  Error replayMore(BlockFeed& source, size_t before, int64_t now, const ReplayOptions& options);

  std::vector<BlockPtr> blocks_;
  std::vector<std::string> hashes_;
  State state_;
  std::shared_ptr<const SignatureVerifier> verifier_;
};

// Rebuilds a chain from scratch (kInvalid: "testnet max 30000 blocks", "replay block %d:
// %w"), checking signatures through options.verifier (null: directVerifier()), which the
// chain keeps as its setting.
Result<Chain> replay(const std::vector<BlockPtr>& blocks, int64_t now);
Result<Chain> replay(const std::vector<BlockPtr>& blocks, int64_t now, const ReplayOptions& options);
// The same replay, reusing `base` (may be null: none): the leading blocks equal to base's
// own are not checked for work or signatures again (base accepted exactly those bytes),
// and when the candidate holds all of base, base's state is the starting point. Gives the
// chain and the error replay(blocks, now) gives.
Result<Chain> replayOver(const Chain* base, const std::vector<BlockPtr>& blocks, int64_t now,
                         const ReplayOptions& options);

// The replay of the blocks a source gives, while it gives them: the blocks are worked out
// over options.pool as they come, and the rules take them in order meanwhile. Gives the
// chain and the error replay() gives for the same list; a source of more than
// kMaxReplayBlocks blocks is refused with "testnet max 30000 blocks" once it gave one
// more, without taking the rest. options.progress gets the source's total (0 while it is
// not known).
Result<Chain> replayFrom(BlockFeed& source, int64_t now, const ReplayOptions& options);

// ---- chain-file bytes
// Canonical chain-file record {"network":..., "blocks":[...]} (indent before writing).
std::string encodeChainFile(const std::vector<BlockPtr>& blocks);
// Reads a block list straight into shared blocks: null gives no blocks; blocks already in
// `out` are decoded over, as for any list field. Returns the first type error.
Error decodeBlocks(const json::Value& v, std::vector<BlockPtr>& out);
// Reads chain-file bytes: "network" into `network`, "blocks" into `blocks` (pass both empty).
// A file in the layout this program writes is read by ChainScanner (chain_scan.h); any other
// has its blocks decoded one at a time, so memory is the records plus one block's JSON
// tree; a file that is not plain (any error, a repeated field) is read as
// decodeChainFileFromTree reads it, with the same result and error.
Error decodeChainFile(std::string_view bytes, std::string& network, std::vector<BlockPtr>& blocks);
// The same decoding from the JSON tree of the whole file.
Error decodeChainFileFromTree(std::string_view bytes, std::string& network, std::vector<BlockPtr>& blocks);

}  // namespace kestrel
