// The part of a session that starts from the tips (the protocol is told in session.h):
// the first "tips", the answers to "tips", "getblocks" and "getchain", the request after a
// refused block, and the "part" messages of the transfers this node asked for.
//
//   TipsSync sync(node, peer);
//   if (Error err = sync.start()) ...;            // after authentication
//   TipsSync::Outcome o = sync.handle(message);   // "tips", "getblocks", "part"
//   if (!o.endReason.empty()) ...;                // the peer broke the protocol
//
// Not thread-safe: owned and used by its session's thread. Sends through the peer's queue
// only, so it never waits on the network and holds no lock while sending.
#pragma once

#include <memory>
#include <string>

#include "network/node/incoming_chain.h"
#include "network/node/node.h"
#include "network/transport/peer.h"

namespace kestrel {

class TipsSync {
 public:
  TipsSync(Node& node, const std::shared_ptr<Peer>& peer) : node_(node), peer_(peer), incoming_(node) {}

  // Sends this node's "tips": the first message after authentication.
  Error start();

  struct Outcome {
    std::string endReason;    // not empty: the session ends, for this reason
    bool sendFailed = false;  // it ends because the peer's queue refused a transfer
    std::string rejected;     // not empty: the peer's chain was refused, with this error text
    bool adopted = false;     // the peer's chain replaced this node's
  };
  // Handles a "tips", "getblocks" or "part" message.
  Outcome handle(const WireMessage& m);
  // A block of the peer was refused for another reason than staleness: this node asks
  // for the blocks it lacks (its locator) instead of the whole chain.
  void blockRefused();

 private:
  // Asks for the blocks above the highest common block ("getblocks"), unless already
  // asked for this very claim, or refused it from this peer (Node::claimRefused), while
  // this node's tip stayed the same.
  void ask(const ChainTips& claim);
  Outcome answer(const ChainTips& theirs);

  Node& node_;
  const std::shared_ptr<Peer> peer_;
  IncomingChain incoming_;
  // The last request made: the claim it answered and this node's tip then.
  ChainTips askedFor_;
  std::string askedAt_;
  // The last request answered, this node's tip then, and the repeats ignored since.
  ChainTips answered_;
  std::string answeredAt_;
  int ignored_ = 0;
};

}  // namespace kestrel
