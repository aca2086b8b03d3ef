// Part of the node library.
//
// A peer's chain received piece by piece: the "part" messages of one transfer (p2p/session.h),
// checked as they arrive and adopted through the node's adoption path once complete.
//
// A transfer names where it ends (height and tip) in every piece, and begins where its
// first block's height says: the candidate is the node's own blocks below that height,
// then the transfer's blocks. The candidate gets the fork choice, the checkpoint rule, the
// replay and the error texts a whole "chain" message gets from Node::receiveChain:
//   - a transfer whose end would not replace the node's chain is not checked at all (its
//     pieces are dropped, as a weaker chain is);
//   - the candidate must keep the node's blocks up to keptHeight (consensus/chain.h):
//     up to the checkpoint for an equally long chain ("locked dual-confirmation
//     checkpoint differs"), all but the newest kMaxReorgDepth for a longer one ("fork
//     too deep: ...");
//   - the pieces are replayed onto the candidate in batches as they arrive (kBatchBlocks
//     blocks, or as constructed) and what is left once the last piece is in ("replay block
//     %d: %w", counted from block 1 of the whole candidate; "testnet max 30000 blocks"):
//     the proof of work of several pieces runs across the shared thread pool at once,
//     beside the rules on the session's thread, in whole batches of the vector hash;
//   - once complete, Node::adoptChain takes it (fork choice on the chain as it is then).
// The first refusal drops the transfer; its remaining pieces are dropped unchecked. Memory
// is one candidate chain (with at most a batch of it not yet checked), CPU the replay of
// the pieces received up to the refusal and of at most a batch after it.
//
//   IncomingChain incoming(node);
//   incoming.allowOne();                                  // after asking the peer
//   Result<IncomingChain::Step> step = incoming.take(part);
//   if (step.err) ...                                     // the peer broke the protocol
//   if (step.value.refused) log(..."chain rejected"...);
//   if (step.value.adopted) node.gossipChain(peer);
//
// Not thread-safe: one per session, used by its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/node/node.h"
#include "network/transport/wire.h"

namespace kestrel {

class IncomingChain {
 public:
  // Blocks received and kept unchecked until this many are in, or the last piece.
  static constexpr size_t kBatchBlocks = 2048;

  explicit IncomingChain(Node& node, size_t batchBlocks = kBatchBlocks)
      : node_(node), batchBlocks_(batchBlocks < 1 ? 1 : batchBlocks) {}

  // What one piece did.
  struct Step {
    bool adopted = false;  // the transfer completed and its chain replaced the node's
    Error refused;         // the transfer was refused (the receiveChain error texts)
  };

  // One more transfer may begin: the session asked the peer for blocks.
  void allowOne() { ++allowed_; }
  // Takes one "part" message. An error (kInvalid) means the peer broke the protocol: a
  // piece without blocks, height or tip, a transfer nobody asked for, or one that does
  // not end at the height and tip it announced.
  Result<Step> take(const WireMessage& part);
  // True while a transfer is being received (neither complete nor dropped).
  bool receiving() const { return state_ == State::kReceiving; }

 private:
  enum class State { kIdle, kReceiving, kDropping };
  // Starts a transfer at the piece's first block; refusals as Step, protocol faults as errors.
  Result<Step> begin(const WireMessage& part);
  Step refuse(Error err);
  // How many blocks the candidate shares with the node's chain, given that it leaves it
  // below keptHeight (at a block of the candidate, of those pending or of `part`, the
  // piece being taken).
  int64_t sharedBlocks(const WireMessage& part) const;
  // The height a piece of the current transfer begins at: after the candidate, or after
  // the last block pending (as its height says: pending blocks are not checked yet).
  int64_t continuesAt() const;

  Node& node_;
  const size_t batchBlocks_;
  size_t allowed_ = 0;
  State state_ = State::kIdle;
  int64_t height_ = 0;  // where the current (or dropped) transfer ends
  std::string tip_;
  std::optional<ChainBase> base_;  // the candidate while receiving
  std::vector<BlockPtr> pending_;  // received after it, not yet checked
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace kestrel
