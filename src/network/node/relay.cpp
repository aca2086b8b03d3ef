/*
 * Admits transfers and blocks, then passes them on to the registered peers. Each submit or accept
 * method first has the node check and take the item, and gossips only on success, so a refused
 * item goes no further. Both gossip methods copy the peer list under the read lock and send after
 * releasing it, so a slow peer does not hold up the node's state.
 */
#include <memory>
#include <string>
#include <vector>

#include "consensus/pow.h"
#include "network/node/node.h"

namespace kestrel {

namespace {

// The shared pointers keep each peer alive after the lock is released, even if it is unregistered
// meanwhile. An empty fingerprint excludes nobody.
std::vector<std::shared_ptr<Peer>> targetsBut(const std::map<std::string, std::shared_ptr<Peer>>& peers,
                                              const std::string& excluded) {
  std::vector<std::shared_ptr<Peer>> targets;
  targets.reserve(peers.size());
  for (const auto& [fingerprint, peer] : peers) {
    if (excluded.empty() || fingerprint != excluded) targets.push_back(peer);
  }
  return targets;
}

}  // namespace

Error Node::submitTransaction(const Transaction& tx, const std::string& from) {
  if (Error err = admitTx(tx)) return err;
  WireMessage m;
  m.Kind = "tx";
  m.Tx = tx;
  gossip(from, m);
  return Error();
}

Error Node::submitTransaction(const WireMessage& received, const std::string& from) {
  if (!received.Tx) return Error(ErrorCode::kInvalid, "a \"tx\" message without a transaction");
  if (Error err = admitTx(*received.Tx)) return err;
  // The received message is forwarded as it came, not rebuilt from the transaction.
  gossip(from, received);
  return Error();
}

Error Node::acceptBlock(const BlockPtr& block, const std::string& from, BlockSource source) {
  if (Error err = receiveBlock(block, source)) return err;
  WireMessage m;
  m.Kind = "block";
  m.Blk = *block;
  gossip(from, m);
  return Error();
}

Error Node::acceptBlock(const WireMessage& received, const std::string& from) {
  if (!received.Blk) return Error(ErrorCode::kInvalid, "a \"block\" message without a block");
  if (Error err = receiveBlock(std::make_shared<const Block>(*received.Blk), BlockSource::kPeer)) return err;
  gossip(from, received);
  return Error();
}

void Node::gossip(const std::string& excludedFingerprint, const WireMessage& m) {
  std::vector<std::shared_ptr<Peer>> targets;
  {
    ReaderLock lock(mu_);
    targets = targetsBut(peers_, excludedFingerprint);
  }
  if (targets.empty()) return;
  // Encoded once and shared by the targets, after the early return so that no work is done without
  // peers.
  const SharedLine line = encodeLine(m);
  // A block sent is noted as the peer's newest known tip unless it says otherwise.
  const std::string hash = m.Kind == "block" && m.Blk ? blockHash(*m.Blk) : std::string();
  // A refusal means the peer failed (logged once, by the peer) or its session is ending.
  for (const auto& peer : targets) {
    // The hash is non-empty only for a block message that carries a block, so m.Blk can be
    // dereferenced here.
    if (!peer->sendLine(line) && !hash.empty()) peer->noteSent(m.Blk->Height, hash);
  }
}

void Node::gossipChain(const std::string& excludedFingerprint) {
  std::vector<std::shared_ptr<Peer>> targets;
  {
    ReaderLock lock(mu_);
    targets = targetsBut(peers_, excludedFingerprint);
  }
  SharedLine tips;
  for (const auto& peer : targets) {
    // Peers without fromTips are sent the chain through sendChainTo; the others get just a tips
    // message.
    if (!peer->fromTips) {
      (void)sendChainTo(peer);  // a failure is the peer's or logged there
      continue;
    }
    // Built when the first such peer is met, then reused for the rest.
    if (!tips) tips = encodeLine(tipsMessage("tips", chainTips()));
    (void)peer->sendLine(tips);
  }
}

}  // namespace kestrel
