// Node::walletView: an address's outputs and pending transfers, for the wallet routes of
// the control API.
#include "network/node/node.h"

#include <shared_mutex>

namespace kestrel {

WalletView Node::walletView(const std::string& address) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  WalletView v;
  v.height = chain_.height();
  v.tip = chain_.tip();
  v.balance = chain_.sums(address).total;
  v.spendable = chain_.spendable(address);
  v.pending = pendingActivity(chain_.state(), mempool_.transactions(), address);
  v.mempool = static_cast<int64_t>(mempool_.size());
  return v;
}

}  // namespace kestrel
