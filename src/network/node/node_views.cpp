// Node::pendingTransaction, Node::pendingSummaries and Node::peerViews: what the dashboard
// and the transaction route list of the mempool and the peers.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "consensus/hash.h"
#include "network/node/node.h"

namespace kestrel {

namespace {

// Keeps the order of first appearance. The linear search suits the short owner lists of one
// transfer.
void addOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// Returns a copy, so the caller can use it after the lock is released, even if the transfer leaves
// the mempool.
std::optional<Transaction> Node::pendingTransaction(const std::string& id) const {
  ReaderLock lock(mu_);
  auto it = mempool_.transactions().find(id);
  if (it == mempool_.transactions().end()) return std::nullopt;
  return it->second;
}

std::vector<PendingSummary> Node::pendingSummaries() const {
  std::vector<std::pair<uint64_t, PendingSummary>> ordered;
  {
    ReaderLock lock(mu_);
    const std::map<std::string, Transaction>& pending = mempool_.transactions();
    // The outputs of pending transfers, which other pending transfers may spend.
    std::unordered_map<std::string, const Output*> pendingOutputs;
    // The map holds pointers into the mempool's own transactions, so it may be used only while the
    // read lock is held.
    for (const auto& [id, tx] : pending) {
      if (!tx.Outputs) continue;
      for (size_t j = 0; j < tx.Outputs->size(); ++j)
        pendingOutputs[outpointKey(id, static_cast<int64_t>(j))] = &(*tx.Outputs)[j];
    }
    const State& state = chain_.state();
    for (const auto& [id, tx] : pending) {
      PendingSummary p;
      p.txid = id;
      p.admitted = mempool_.admittedAt(id);
      int64_t inSum = 0;
      bool known = true;
      if (tx.Inputs) {
        p.inputs = static_cast<int64_t>(tx.Inputs->size());
        for (const Input& in : *tx.Inputs) {
          const std::string key = outpointKey(in.TxID, in.Index);
          // An input is looked up among the chain's unspent outputs first, then among outputs of
          // other pending transfers. If neither has it, its amount is unknown and so is the fee.
          if (auto u = state.UTXOs.find(key); u != state.UTXOs.end()) {
            inSum += u->second.Amount;
            addOnce(p.senders, u->second.Owner);
          } else if (auto o = pendingOutputs.find(key); o != pendingOutputs.end()) {
            inSum += o->second->Amount;
            addOnce(p.senders, o->second->Owner);
          } else {
            known = false;
          }
        }
      }
      int64_t outSum = 0, toSenders = 0;
      if (tx.Outputs) {
        for (const Output& o : *tx.Outputs) {
          outSum += o.Amount;
          // The inputs were walked first, so the senders found are complete here and an output
          // back to one of them counts as change, not as a payment.
          if (std::find(p.senders.begin(), p.senders.end(), o.Owner) != p.senders.end()) {
            toSenders += o.Amount;
          } else {
            addOnce(p.recipients, o.Owner);
          }
        }
      }
      // With one input of 100 from A and outputs of 70 to B and 25 to A, outSum is 95 and
      // toSenders 25, so the amount is 70 and the fee 5. If each output goes back to A there is no
      // recipient, and the whole outSum is shown instead of zero.
      p.amount = p.recipients.empty() ? outSum : outSum - toSenders;
      // -1 marks an unknown fee, since inSum lacks at least one input.
      p.fee = known ? inSum - outSum : -1;
      ordered.emplace_back(mempool_.admissionOrder(id), std::move(p));
    }
  }
  // The mempool map iterates by transaction id, so admission order has to be restored here. This
  // needs no lock, as the summaries are copies.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PendingSummary> out;
  for (auto& [order, p] : ordered) out.push_back(std::move(p));
  return out;
}

std::vector<PeerView> Node::peerViews() const {
  std::vector<PeerView> out;
  const auto now = std::chrono::steady_clock::now();
  ReaderLock lock(mu_);
  const std::vector<std::string>& hashes = chain_.hashes();
  for (const auto& [fingerprint, peer] : peers_) {
    PeerView v;
    v.fingerprint = fingerprint;
    // An entry without a peer object is still listed, with its fingerprint and default values.
    if (peer) {
      v.addr = peer->addr;
      v.dialled = peer->dialled;
      v.connectedFor = now - peer->connectedAt;
      v.received = peer->received();
      v.sent = peer->sent();
      v.traffic = peer->traffic();
    }
    const int64_t h = v.received.height;
    // The hash list starts at height 1, so height 3 is compared with hashes[2]; genesis is not in
    // it and is compared on its own. The range check comes before the indexing because the peer
    // may report a height above this chain's.
    v.receivedTipInChain =
        (h == 0 && v.received.tip == genesisHash()) ||
        (h > 0 && h <= static_cast<int64_t>(hashes.size()) && hashes[static_cast<size_t>(h - 1)] == v.received.tip);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kestrel
