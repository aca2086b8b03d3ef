#include "network/node/mempool.h"

#include <utility>

#include "consensus/codec.h"
#include "consensus/hash.h"

namespace kestrel {

Error Mempool::admit(const State& state, int64_t height, const std::string& id, const Transaction& tx, int64_t now,
                     Refusal* why) {
  Refusal unused;
  Refusal& reason = why ? *why : unused;
  // The tests that need no ledger state first; their answer waits for its turn.
  TransferPrecheck pre;
  if (state.Seen.count(id) == 0 && pending_.count(id) == 0 && (stale_ || !invalid_)) pre = precheck(id, tx);
  return admit(state, height, id, tx, pre, now, &reason);
}

TransferPrecheck Mempool::precheck(const std::string& id, const Transaction& tx) const {
  return precheckTransfer(tx, id, verifier());
}

Error Mempool::admit(const State& state, int64_t height, const std::string& id, const Transaction& tx,
                     const TransferPrecheck& pre, int64_t now, Refusal* why) {
  Refusal unused;
  Refusal& reason = why ? *why : unused;
  reason = Refusal::kConfirmed;
  if (state.Seen.count(id) != 0) return Error("transaction already confirmed");
  reason = Refusal::kDuplicate;
  if (pending_.count(id) != 0) return Error("transaction already in mempool");
  reason = Refusal::kMempoolInvalid;
  if (stale_) return admitOverChangedState(state, height, id, tx, pre, now, reason);
  if (invalid_) return invalid_;

  // tx over chain plus mempool.
  reason = Refusal::kInvalid;
  StateView view(state, effect_);
  Result<int64_t> applied = applyPrecheckedTransfer(view, height, tx, pre);
  if (applied.err) return applied.err;
  reason = Refusal::kFull;
  if (pending_.size() >= kLimit) return Error("testnet mempool full");
  reason = Refusal::kNone;

  // tx spends only outputs that no pending transfer spends, and nothing pending spends
  // its outputs: the pending set still applies in ID order unless tx spends an output of a
  // pending transfer that sorts after it.
  bool spendsLaterParent = false;
  for (const Input& in : *tx.Inputs) {
    if (in.TxID > id && pending_.count(in.TxID) != 0) spendsLaterParent = true;
  }
  pending_.emplace(id, tx);
  std::move(view).moveUTXOChangesTo(effect_);
  noteAdmission(id, tx, now);
  ++version_;
  if (spendsLaterParent) invalid_ = firstInvalid(state, height);
  return Error();
}

Error Mempool::admitOverChangedState(const State& state, int64_t height, const std::string& id, const Transaction& tx,
                                     const TransferPrecheck& pre, int64_t now, Refusal& reason) {
  StateView view(state);
  for (const auto& [pendingID, pendingTx] : pending_) {
    Result<int64_t> applied = applyTransfer(view, height, pendingTx, pendingID, verifier());
    if (applied.err) return Error::wrap("mempool contains invalid transaction: " + applied.err.message(), applied.err);
  }
  reason = Refusal::kInvalid;
  Result<int64_t> applied = applyPrecheckedTransfer(view, height, tx, pre);
  if (applied.err) return applied.err;
  reason = Refusal::kFull;
  if (pending_.size() >= kLimit) return Error("testnet mempool full");
  reason = Refusal::kNone;
  pending_.emplace(id, tx);
  noteAdmission(id, tx, now);
  ++version_;
  return Error();
}

Error Mempool::firstInvalid(const State& state, int64_t height) const {
  StateView view(state);
  for (const auto& [pendingID, pendingTx] : pending_) {
    Result<int64_t> applied = applyTransfer(view, height, pendingTx, pendingID, verifier());
    if (applied.err) return Error::wrap("mempool contains invalid transaction: " + applied.err.message(), applied.err);
  }
  return Error();
}

void Mempool::noteAdmission(const std::string& id, const Transaction& tx, int64_t now) {
  // Encoded once here, so that the size of the pending set costs nothing to read.
  const size_t size = encode(tx).size();
  Admission& entry = admitted_[id];
  bytes_ -= entry.bytes;
  entry = Admission{now, ++admissions_, size};
  bytes_ += size;
}

int64_t Mempool::admittedAt(const std::string& id) const {
  auto it = admitted_.find(id);
  return it == admitted_.end() ? 0 : it->second.time;
}

uint64_t Mempool::admissionOrder(const std::string& id) const {
  auto it = admitted_.find(id);
  return it == admitted_.end() ? 0 : it->second.order;
}

void Mempool::forgetTimes() {
  for (auto it = admitted_.begin(); it != admitted_.end();) {
    if (pending_.count(it->first)) {
      ++it;
    } else {
      bytes_ -= it->second.bytes;
      it = admitted_.erase(it);
    }
  }
}

void Mempool::prune(const State& state, int64_t height) {
  std::map<std::string, Transaction> kept;
  StateView view(state);
  for (auto& [id, tx] : pending_) {
    if (state.Seen.count(id) != 0) continue;
    if (applyTransfer(view, height, tx, id, verifier()).err) continue;
    kept.emplace(id, std::move(tx));
  }
  // Pruning only removes: the same size is the same set.
  if (kept.size() != pending_.size()) ++version_;
  pending_ = std::move(kept);
  // The kept transfers all applied in ID order: their effect is the view's.
  effect_.clear();
  std::move(view).moveUTXOChangesTo(effect_);
  invalid_ = Error();
  stale_ = false;
  forgetTimes();
}

void Mempool::restore(const State& state, int64_t height, const std::vector<Transaction>& dropped, int64_t now) {
  if (dropped.empty()) return prune(state, height);
  StateView view(state);
  for (const auto& [id, tx] : pending_) (void)applyTransfer(view, height, tx, id, verifier());
  for (const Transaction& tx : dropped) {
    if (pending_.size() >= kLimit) break;
    if (tx.Kind != "transfer") continue;
    std::string id = transactionID(tx);
    if (state.Seen.count(id) != 0 || pending_.count(id) != 0) continue;
    if (applyTransfer(view, height, tx, id, verifier()).err) continue;
    noteAdmission(id, tx, now);
    pending_.emplace(std::move(id), tx);
    ++version_;
  }
  // Restored transfers may depend on each other in an order that ID order does not keep.
  prune(state, height);
}

std::vector<Transaction> Mempool::select(const State& state, int64_t height, size_t maxBytes) const {
  StateView view(state);
  std::vector<Transaction> kept;
  kept.reserve(pending_.size());
  size_t bytes = 0;
  for (const auto& [id, tx] : pending_) {
    // Sized before it is applied: one that does not fit must leave no effect behind.
    const size_t size = maxBytes == SIZE_MAX ? 0 : encode(tx).size() + 1;
    if (size > maxBytes - bytes) continue;
    if (applyTransfer(view, height, tx, id, verifier()).ok()) {
      kept.push_back(tx);
      bytes += size;
    }
  }
  return kept;
}

}  // namespace kestrel
