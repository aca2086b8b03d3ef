#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread_pool.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "network/node/node.h"

namespace kestrel {

namespace {

// What a block template's encoding may still grow by: the nonce (at most 20 digits
// instead of 1) and the coinbase's amount (at most 19 digits, the fees added).
constexpr size_t kTemplateSlack = 64;

}  // namespace

Error Node::receiveBlock(const BlockPtr& block, BlockSource source) {
  NodeMetrics& metrics = nodeMetrics();
  MutexLock lock(mu_);
  const int64_t n = chain_.height();
  if (block->Height > n) {
    const SummaryStep step = beginSummaryStepLocked(*block);
    if (Error err = chain_.appendBlock(block, now())) {
      lock.unlock();
      metrics.blocksRefused.with({"invalid"}).inc();
      logRefusedBlock(*block, "invalid", err);
      return err;
    }
    // The block stays accepted even when the file cannot be written; the next
    // successful write puts the whole chain in place. The file is written once the lock
    // is released, before the block is reported.
    finishSummaryStepLocked(step, *block);
    const uint64_t version = offerChainLocked();
    pruneMempoolLocked();
    const int64_t height = chain_.height();
    const std::string hash = chain_.tip();
    lock.unlock();
    Error written = persister_.flush(version);
    metrics.blocksAccepted.with({block->Engine, blockSourceName(source)}).inc();
    logf("Accepted %s block #%lld %s", block->Engine.c_str(), static_cast<long long>(height),
         hash.substr(0, 12).c_str());
    return written;
  }
  if (block->Height < n) {
    lock.unlock();
    metrics.blocksRefused.with({"stale"}).inc();
    Error stale(ErrorCode::kStale, "stale block");
    logRefusedBlock(*block, "stale", stale);
    return stale;
  }
  const std::string tip = chain_.tip();
  lock.unlock();
  Error err =
      blockHash(*block) != tip ? Error("conflicting tip: request peer chain") : Error(ErrorCode::kStale, "stale block");
  const char* label = blockHash(*block) != tip ? "conflicting_tip" : "stale";
  metrics.blocksRefused.with({label}).inc();
  logRefusedBlock(*block, label, err);
  return err;
}

void Node::logRefusedBlock(const Block& block, const char* label, const Error& err) const {
  if (!logEnabled(LogLevel::kDebug)) return;
  remoteLog_.log("block refused", LogLevel::kDebug,
                 strprintf("%s block #%lld %s refused (%s): %s", block.Engine.c_str(),
                           static_cast<long long>(block.Height), blockHash(block).substr(0, 12).c_str(), label,
                           err.message().c_str()));
}

Result<Block> Node::blockTemplate() const {
  // Candidate only reads the chain, so it runs on the live chain under the read lock.
  ReaderLock lock(mu_);
  const int64_t now = this->now();
  // The block must fit every line that carries it (kMaxBlockJSON): the transfers get what
  // the block without them leaves, less room for the nonce's and the coinbase's digits,
  // which grow once the nonce is found and the fees are added.
  Result<Block> bare = chain_.candidate(wallet_.Address, {}, now);
  if (bare.err) return bare;
  const size_t taken = encode(bare.value).size() + kTemplateSlack;
  const size_t room = taken < maxBlockBytes_ ? maxBlockBytes_ - taken : 0;
  std::vector<Transaction> kept = mempool_.select(chain_.state(), chain_.height() + 1, room);
  return chain_.candidate(wallet_.Address, kept, now);
}

Result<bool> Node::receiveChain(const std::vector<BlockPtr>& blocks) {
  // One adoption at a time: a second peer sending the same chain meanwhile then finds it
  // adopted and costs a fork-choice test only. Not the node lock: everything else goes on.
  MutexLock adopting(adoptMu_);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Fork choice on the chain as it is now (two block hashes): most chains peers send are
    // not stronger, and they cost no copy. A stronger one is replayed over a copy of the
    // chain (blocks and state shared or copied, never changed by the adoption's work),
    // without any lock; the blocks shared with that basis are not checked again.
    Chain base;
    {
      ReaderLock lock(mu_);
      Result<bool> preferred = chain_.prefers(blocks);
      if (preferred.err) return Result<bool>(false, preferred.err);
      if (!preferred.value) return false;
      base = chain_;
    }
    Result<Chain> replayed;
    {
      ReplayOptions options;
      options.pool = &ThreadPool::shared();
      options.progress = adoptionProgress_;
      options.verifier = base.sharedVerifier();  // the node's signature cache
      replayed = replayOver(&base, blocks, now(), options);
    }

    std::shared_ptr<const TipSummary> summary;
    if (!replayed.err) summary = summaryOf(replayed.value, wallet_.Address);
    Swapped swapped;
    {
      MutexLock lock(mu_);
      // Blocks are linked by hashes: the same tip is the same chain. When it moved, the
      // answer is worked out again on the chain as it is now.
      if (chain_.height() != base.height() || chain_.tip() != base.tip()) continue;
      if (replayed.err) return Result<bool>(false, replayed.err);
      swapped = swapChainLocked(std::move(replayed.value), std::move(summary));
    }
    return finishAdoption(swapped, started);
  }
}

Result<bool> Node::adoptChain(Chain candidate, std::chrono::steady_clock::time_point started) {
  MutexLock adopting(adoptMu_);
  std::shared_ptr<const TipSummary> summary = summaryOf(candidate, wallet_.Address);
  Swapped swapped;
  {
    // The candidate is replayed already: the fork choice and the swap take one hold of
    // the lock.
    MutexLock lock(mu_);
    Result<bool> preferred = chain_.prefers(candidate.blocks());
    if (preferred.err) return Result<bool>(false, preferred.err);
    if (!preferred.value) return false;
    swapped = swapChainLocked(std::move(candidate), std::move(summary));
  }
  return finishAdoption(swapped, started);
}

Node::Swapped Node::swapChainLocked(Chain replayed, std::shared_ptr<const TipSummary> summary) {
  Swapped swapped;
  const std::vector<BlockPtr> before = chain_.blocks();
  chain_ = std::move(replayed);
  {
    MutexLock summaryLock(summaryMu_);
    summary_ = std::move(summary);
  }
  // The transfers of the blocks the new chain does not share go back to the mempool
  // once the chain is written.
  // Both chains are linked by hashes, so once a block is the same in both, every block
  // below it is too: the shared prefix is found from the top.
  const std::vector<BlockPtr>& after = chain_.blocks();
  size_t shared = std::min(before.size(), after.size());
  while (shared > 0 && !(*before[shared - 1] == *after[shared - 1])) --shared;
  for (size_t i = shared; i < before.size(); ++i)
    if (before[i]->Transactions)
      swapped.dropped.insert(swapped.dropped.end(), before[i]->Transactions->begin(), before[i]->Transactions->end());
  // The mempool is taken over to the new chain once the chain is written; until then
  // (and for good when it cannot be written: the next accepted block prunes it) it is
  // re-validated in full at each admission. The file is written without the lock.
  mempool_.keepOverChangedState();
  swapped.version = offerChainLocked();
  swapped.height = chain_.height();
  return swapped;
}

Result<bool> Node::finishAdoption(const Swapped& swapped, std::chrono::steady_clock::time_point started) {
  if (Error err = persister_.flush(swapped.version)) return Result<bool>(false, err);
  {
    MutexLock lock(mu_);
    mempool_.restore(chain_.state(), chain_.height() + 1, swapped.dropped, now_());  // prunes as well
  }
  logf("Adopted authenticated peer chain height %lld", static_cast<long long>(swapped.height));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  nodeMetrics().adoptions.with({}).observe(took.count());
  return true;
}

}  // namespace kestrel
