// Part of the node library.
//
// The miner of a node: asks the node for a block template (Node::blockTemplate), searches
// a nonce for it without any lock, and hands the solved block to Node::acceptBlock, which
// appends it, writes the chain file and relays it to every peer. run() does that on a
// cadence of the node's mine interval until a stop signal closes.
//
//   Miner miner(*node);
//   if (Error err = miner.mineOne()) ...              // one block, now
//   std::thread([node, stop] { Miner(*node).run(*stop); }).detach();
//
// Ownership and lifetime: a Miner refers to its node, which must outlive it. Cheap to
// make; several miners of one node may run (the node orders their blocks).
//
// Thread-safety: one thread uses a Miner at a time; the hooks are set only while it does
// not mine.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "network/netbase/stop.h"
#include "network/node/node.h"

namespace kestrel {

class Miner {
 public:
  // The nonces one attempt tries before it gives up.
  static constexpr uint64_t kNonceLimit = 4000000;

  explicit Miner(Node& node) : node_(node) {}
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // Builds a template (Node::blockTemplate), searches a nonce without any lock and hands
  // the block to Node::acceptBlock (appended, then relayed to every peer), unless the node
  // may no longer write its data directory: then mayWrite's refusal is returned.
  Error mineOne();
  // Calls mineOne every mine interval of the node (first one period after the start;
  // missed ticks do not pile up), logging "mining aborted: %v"; a full chain is said once
  // and mined no more until it has room again, and a node that may no longer write its
  // data directory (Node::mayWrite) mines no more at all. Returns once stop is closed.
  void run(const StopSignal& stop);

  // Tests only: called by mineOne after the template is built, without any lock held.
  void setBeforeNonceSearch(std::function<void()> hook) { beforeNonceSearch_ = std::move(hook); }
  // Tests only: called by run at the end of every tick, on the loop's thread.
  void setAfterMiningTick(std::function<void()> hook) { afterMiningTick_ = std::move(hook); }

 private:
  Node& node_;
  std::function<void()> beforeNonceSearch_;
  std::function<void()> afterMiningTick_;
};

}  // namespace kestrel
