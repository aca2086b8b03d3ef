#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "consensus/pow.h"
#include "network/node/node.h"

namespace kestrel {

Error Node::receiveBlock(const BlockPtr& block) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  const int64_t n = chain_.height();
  if (block->Height > n) {
    if (Error err = chain_.appendBlock(block, now())) return err;
    // The block stays accepted even when the file cannot be written; the next
    // successful write puts the whole chain in place.
    Error written = persistLocked();
    pruneMempoolLocked();
    const int64_t height = chain_.height();
    const std::string hash = chain_.tip();
    lock.unlock();
    logf("Accepted %s block #%lld %s", block->Engine.c_str(), static_cast<long long>(height),
         hash.substr(0, 12).c_str());
    return written;
  }
  if (block->Height < n) return Error(ErrorCode::kStale, "stale block");
  const std::string tip = chain_.tip();
  lock.unlock();
  if (blockHash(*block) != tip) return Error("conflicting tip: request peer chain");
  return Error(ErrorCode::kStale, "stale block");
}

Result<bool> Node::receiveChain(const std::vector<BlockPtr>& blocks) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  const std::vector<BlockPtr> before = chain_.blocks();
  Result<bool> replaced = chain_.replaceIfStronger(blocks, now());
  if (replaced.err) return Result<bool>(false, replaced.err);
  if (!replaced.value) return false;
  // The transfers of the blocks the new chain does not share go back to the mempool
  // once the chain is written.
  // Both chains are linked by hashes, so once a block is the same in both, every block
  // below it is too: the shared prefix is found from the top.
  const std::vector<BlockPtr>& after = chain_.blocks();
  size_t shared = std::min(before.size(), after.size());
  while (shared > 0 && !(*before[shared - 1] == *after[shared - 1])) --shared;
  std::vector<Transaction> dropped;
  for (size_t i = shared; i < before.size(); ++i)
    if (before[i]->Transactions) dropped.insert(dropped.end(), before[i]->Transactions->begin(), before[i]->Transactions->end());
  // The new chain stays in memory even when it cannot be written; the mempool is then
  // left for the next accepted block to prune.
  if (Error err = persistLocked()) return Result<bool>(false, err);
  mempool_.restore(chain_.state(), chain_.height() + 1, dropped);   // prunes as well
  logf("Adopted authenticated peer chain height %lld", static_cast<long long>(chain_.height()));
  return true;
}

}  // namespace kestrel
