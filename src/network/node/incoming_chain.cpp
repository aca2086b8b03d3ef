#include "network/node/incoming_chain.h"

#include <algorithm>
#include <utility>

#include "base/thread_pool.h"
#include "consensus/pow.h"

namespace kestrel {

Result<IncomingChain::Step> IncomingChain::take(const WireMessage& part) {
  if (part.Blocks.empty() || !part.Height || part.Tip.empty())
    return Error(ErrorCode::kInvalid, "a \"part\" message without blocks, height or tip");
  if (std::any_of(part.Blocks.begin(), part.Blocks.end(), [](const BlockPtr& b) { return !b; }))
    return Error(ErrorCode::kInvalid, "a \"part\" message with a null block");
  const bool sameTransfer = state_ != State::kIdle && *part.Height == height_ && part.Tip == tip_;
  if (sameTransfer && state_ == State::kDropping) return Step{};
  if (!sameTransfer || part.Blocks.front()->Height != continuesAt()) {
    Result<Step> begun = begin(part);
    if (begun.err || state_ != State::kReceiving) return begun;
  }

  // The candidate keeps the node's blocks up to keptHeight, or it is refused before its
  // blocks from there on are replayed.
  const int64_t kept = base_->keptHeight;
  const int64_t first = base_->chain.height() + static_cast<int64_t>(pending_.size()) + 1;  // list position
  if (kept >= first && kept < first + static_cast<int64_t>(part.Blocks.size()) &&
      !sameBlock(part.Blocks[static_cast<size_t>(kept - first)], base_->kept.back()))
    return refuse(forkRefusal(base_->ownHeight, height_, sharedBlocks(part)));
  if (first - 1 + static_cast<int64_t>(part.Blocks.size()) > height_) {
    state_ = State::kIdle;
    base_.reset();
    pending_.clear();
    return Error(ErrorCode::kInvalid, "a transfer that does not end at the height and tip it announced");
  }
  pending_.insert(pending_.end(), part.Blocks.begin(), part.Blocks.end());
  if (pending_.size() < batchBlocks_ && first - 1 + static_cast<int64_t>(part.Blocks.size()) < height_) return Step{};

  Chain& candidate = base_->chain;
  std::vector<BlockPtr> batch = std::move(pending_);
  pending_.clear();
  ReplayOptions options;
  options.pool = &ThreadPool::shared();
  options.verifier = candidate.sharedVerifier();
  if (Error err = candidate.appendBlocks(batch, node_.now(), options)) return refuse(err);
  if (candidate.height() < height_) return Step{};

  state_ = State::kIdle;
  if (candidate.tip() != tip_) {
    base_.reset();
    return Error(ErrorCode::kInvalid, "a transfer that does not end at the height and tip it announced");
  }
  Chain complete = std::move(candidate);
  base_.reset();
  Result<bool> adopted = node_.adoptChain(std::move(complete), started_);
  Step step;
  step.adopted = adopted.ok() && adopted.value;
  step.refused = adopted.err;
  return step;
}

int64_t IncomingChain::continuesAt() const {
  if (!base_) return 0;
  return (pending_.empty() ? base_->chain.height() : pending_.back()->Height) + 1;
}

Result<IncomingChain::Step> IncomingChain::begin(const WireMessage& part) {
  base_.reset();
  pending_.clear();
  if (allowed_ == 0) return Error(ErrorCode::kInvalid, "blocks that were not asked for");
  --allowed_;
  state_ = State::kDropping;
  height_ = *part.Height;
  tip_ = part.Tip;
  started_ = std::chrono::steady_clock::now();
  // A transfer that would not replace the chain is dropped unchecked, as a weaker chain is.
  if (!node_.claimPrefers(height_, tip_)) return Step{};
  if (height_ > kMaxReplayBlocks) return refuse(Error(ErrorCode::kInvalid, kChainFullText));
  Result<ChainBase> base = node_.chainBase(part.Blocks.front()->Height - 1, height_);
  if (base.err) return refuse(base.err);
  base_ = std::move(base.value);
  state_ = State::kReceiving;
  return Step{};
}

int64_t IncomingChain::sharedBlocks(const WireMessage& part) const {
  // The candidate's block at a height from the base's top up to keptHeight.
  // A block replayed already, one pending (received, not yet checked), or one of this piece.
  const Chain& candidate = base_->chain;
  const int64_t pendingFrom = candidate.height() + 1;
  const int64_t first = pendingFrom + static_cast<int64_t>(pending_.size());
  const auto theirs = [&](int64_t h) -> const BlockPtr& {
    if (h < pendingFrom) return candidate.blocks()[static_cast<size_t>(h - 1)];
    if (h < first) return pending_[static_cast<size_t>(h - pendingFrom)];
    return part.Blocks[static_cast<size_t>(h - first)];
  };
  const int64_t from = base_->keptHeight - static_cast<int64_t>(base_->kept.size()) + 1;
  const auto ours = [&](int64_t h) -> const BlockPtr& { return base_->kept[static_cast<size_t>(h - from)]; };
  // Linked by hashes, the blocks both hold are a prefix: the fork is found by halving
  // between the base's top (shared) and keptHeight (not).
  int64_t shared = from - 1, differs = base_->keptHeight;
  while (differs - shared > 1) {
    const int64_t mid = shared + (differs - shared) / 2;
    if (sameBlock(theirs(mid), ours(mid))) {
      shared = mid;
    } else {
      differs = mid;
    }
  }
  return shared;
}

IncomingChain::Step IncomingChain::refuse(Error err) {
  state_ = State::kDropping;
  base_.reset();
  pending_.clear();
  Step step;
  step.refused = std::move(err);
  return step;
}

}  // namespace kestrel
