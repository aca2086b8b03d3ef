#include <mutex>

#include "base/log.h"
#include "network/node/node.h"

namespace kestrel {

void Node::gossip(const std::string& excludedFingerprint, const WireMessage& m) {
  std::vector<std::shared_ptr<Peer>> targets;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    targets.reserve(peers_.size());
    for (const auto& [fingerprint, peer] : peers_) {
      if (excludedFingerprint.empty() || fingerprint != excludedFingerprint) targets.push_back(peer);
    }
  }
  if (targets.empty()) return;
  const std::string encoded = encodeWire(m);
  for (const auto& peer : targets) {
    if (Error err = peer->sendEncoded(encoded)) {
      logf("peer send error %s: %s", peer->addr.c_str(), err.message().c_str());
    }
  }
}

}  // namespace kestrel
