// Node::walletView: an address's outputs and pending transfers, for the wallet routes of
// the control API.
#include "network/node/node.h"

#include <algorithm>
#include <utility>

namespace kestrel {

WalletView Node::walletView(const std::string& address) const {
  ReaderLock lock(mu_);
  WalletView v;
  v.height = chain_.height();
  v.tip = chain_.tip();
  v.balance = chain_.sums(address).total;
  v.spendable = chain_.spendable(address);
  v.pending = pendingActivity(chain_.state(), mempool_.transactions(), address);
  // In the order the node admitted them, the newest last.
  std::vector<std::pair<uint64_t, PendingActivity>> ordered;
  for (PendingActivity& a : v.pending) {
    a.admitted = mempool_.admittedAt(a.txid);
    ordered.emplace_back(mempool_.admissionOrder(a.txid), std::move(a));
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  v.pending.clear();
  for (auto& [order, a] : ordered) v.pending.push_back(std::move(a));
  v.mempool = static_cast<int64_t>(mempool_.size());
  v.mempoolVersion = mempool_.version();
  return v;
}

ViewStamp Node::viewStamp() const {
  ReaderLock lock(mu_);
  return ViewStamp{chain_.tip(), mempool_.version()};
}

}  // namespace kestrel
