#include "network/node/miner.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "consensus/chain.h"
#include "consensus/pow.h"
#include "network/node/node_metrics.h"

namespace kestrel {

Error Miner::mineOne() {
  Result<Block> candidate = node_.blockTemplate();
  if (candidate.err) return candidate.err;
  if (beforeNonceSearch_) beforeNonceSearch_();

  const std::string engine = candidate.value.Engine;
  Result<Block> found = mine(std::move(candidate.value), kNonceLimit);
  // The search tries nonces from 0 up: the one found and all below it, or every one.
  nodeMetrics().noncesTried.with({engine}).inc(found.err ? kNonceLimit : found.value.Nonce + 1);
  if (found.err) return found.err;
  // A block that could not be saved is neither added nor relayed: the data directory's
  // lock may have been lost during the search.
  if (Error err = node_.mayWrite()) return err;
  return node_.acceptBlock(std::make_shared<const Block>(std::move(found.value)), "", BlockSource::kMined);
}

void Miner::run(const StopSignal& stop) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds interval = node_.mineInterval();
  const Clock::duration period = interval > std::chrono::nanoseconds::zero() ? Clock::duration(interval)
                                                                             : Clock::duration(std::chrono::seconds(1));
  // A ticker on the grid start + k*period that holds at most one undelivered tick.
  const Clock::time_point start = Clock::now();
  Clock::time_point consumed = start;
  Clock::time_point next = start + period;
  bool reportedFull = false;
  bool reportedUnwritable = false;
  for (;;) {
    for (;;) {
      const Clock::time_point t = Clock::now();
      if (t >= next) break;
      if (stop.waitFor(next - t)) return;
    }
    if (stop.closed()) return;
    consumed = next;
    // A full chain takes no more blocks: say so once and search no more until the chain
    // is replaced by one with room again.
    const bool full = node_.height() >= kMaxReplayBlocks;
    if (full && !reportedFull) {
      logf("chain is full at %lld blocks (testnet max): mining stopped", static_cast<long long>(kMaxReplayBlocks));
    }
    reportedFull = full;
    // A node that can no longer write its data directory mines nothing it could not keep
    // (the refusal is for good, and said once by the node).
    const bool unwritable = !node_.mayWrite().ok();
    if (unwritable && !reportedUnwritable)
      logAtf(LogLevel::kWarn, "mining stopped: the data directory cannot be written");
    reportedUnwritable = unwritable;
    if (!full && !unwritable) {
      if (Error err = mineOne()) logf("mining aborted: %s", err.message().c_str());
    }
    if (afterMiningTick_) afterMiningTick_();
    const Clock::time_point t = Clock::now();
    const Clock::time_point lastTick = start + ((t - start) / period) * period;
    next = lastTick > consumed ? lastTick : consumed + period;
  }
}

}  // namespace kestrel
