#include <mutex>

#include "consensus/hash.h"
#include "consensus/transfer.h"
#include "network/node.h"

namespace kestrel {

namespace {
constexpr size_t kMempoolLimit = 200;
}  // namespace

Error Node::admitTx(const Transaction& tx) {
  const std::string id = ID(tx);
  std::unique_lock<std::shared_mutex> lock(mu);
  if (chain.state().Seen.count(id) != 0) return Error("transaction already confirmed");
  if (pending.count(id) != 0) return Error("transaction already in mempool");

  // The pending transfers, in ID order, must still apply on top of the chain; the
  // view keeps their effects so that tx is checked against chain plus mempool.
  StateView view(chain.state());
  const int64_t height = chain.Height() + 1;
  for (const auto& [pendingID, pendingTx] : pending) {
    Result<int64_t> applied = applyTransfer(view, height, pendingTx);
    if (applied.err) return Error::wrap("mempool contains invalid transaction: " + applied.err.message(), applied.err);
  }
  Result<int64_t> applied = applyTransfer(view, height, tx);
  if (applied.err) return applied.err;
  if (pending.size() >= kMempoolLimit) return Error("testnet mempool full");
  pending.emplace(id, tx);
  return Error();
}

void Node::pruneMempoolLocked() {
  std::map<std::string, Transaction> kept;
  StateView view(chain.state());
  const int64_t height = chain.Height() + 1;
  for (auto& [id, tx] : pending) {
    if (chain.state().Seen.count(id) != 0) continue;
    if (applyTransfer(view, height, tx).err) continue;
    kept.emplace(id, std::move(tx));
  }
  pending = std::move(kept);
}

}  // namespace kestrel
