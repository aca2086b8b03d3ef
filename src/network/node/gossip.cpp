#include <mutex>

#include "consensus/pow.h"
#include "network/node/node.h"

namespace kestrel {

namespace {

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

void Node::gossip(const std::string& excludedFingerprint, const WireMessage& m) {
  std::vector<std::shared_ptr<Peer>> targets;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    targets = targetsBut(peers_, excludedFingerprint);
  }
  if (targets.empty()) return;
  const SharedLine line = encodeLine(m);
  // A block sent is noted as the peer's newest known tip unless it says otherwise.
  const std::string hash = m.Kind == "block" && m.Blk ? blockHash(*m.Blk) : std::string();
  // A refusal means the peer failed (logged once, by the peer) or its session is ending.
  for (const auto& peer : targets) {
    if (!peer->sendLine(line) && !hash.empty()) peer->noteSent(m.Blk->Height, hash);
  }
}

void Node::gossipChain(const std::string& excludedFingerprint) {
  std::vector<std::shared_ptr<Peer>> targets;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    targets = targetsBut(peers_, excludedFingerprint);
  }
  if (targets.empty()) return;
  const ChainLine chain = chainLine();
  for (const auto& peer : targets) (void)peer->sendChain(chain.line, chain.tip, chain.height);
}

}  // namespace kestrel
