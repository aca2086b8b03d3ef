#include "network/node/pending_store.h"

#include <vector>

#include "base/log.h"
#include "store/mempool_file.h"

namespace kestrel {

PendingRestore restorePending(Node& node, const std::string& path) {
  PendingRestore r;
  Result<std::vector<Transaction>> saved = readMempoolFile(path);
  if (saved.err) {
    r.failure = saved.err;
    Result<std::string> moved = moveAside(path, node.now());
    if (moved.ok()) {
      r.movedAside = moved.value;
      logAtf(LogLevel::kWarn, "Pending payments file %s is damaged (%s): moved aside to %s; starting with none",
             path.c_str(), saved.err.message().c_str(), moved.value.c_str());
    } else {
      logAtf(LogLevel::kWarn, "Pending payments file %s cannot be used (%s) nor moved aside (%s); starting with none",
             path.c_str(), saved.err.message().c_str(), moved.err.message().c_str());
    }
    return r;
  }
  r.saved = saved.value.size();
  // A transfer that spends another one's output is admitted only after it: rounds over
  // those still left until a round admits nothing more.
  std::vector<Transaction> left = std::move(saved.value);
  for (bool progress = true; progress && !left.empty();) {
    progress = false;
    std::vector<Transaction> next;
    for (Transaction& tx : left) {
      if (node.submitTransaction(tx, "").ok()) {
        ++r.readmitted;
        progress = true;
      } else {
        next.push_back(std::move(tx));
      }
    }
    left = std::move(next);
  }
  r.dropped = left.size();
  if (r.saved > 0) {
    if (r.dropped > 0) {
      logf("Pending payments: %zu of %zu taken up again from %s (%zu no longer valid, dropped)", r.readmitted, r.saved,
           path.c_str(), r.dropped);
    } else {
      logf("Pending payments: %zu of %zu taken up again from %s", r.readmitted, r.saved, path.c_str());
    }
  }
  return r;
}

PendingSaver::PendingSaver(std::shared_ptr<const Node> node, std::string path, const PendingRestore& restored)
    : node_(std::move(node)), path_(std::move(path)) {
  // The file matches the mempool when every saved transfer came back and nothing else came
  // in meanwhile (the API serves while they are taken up); otherwise the first look writes it.
  const PendingSnapshot now = node_->pendingSnapshot();
  if (restored.failure.ok() && restored.dropped == 0 && restored.saved > 0 &&
      now.transactions.size() == restored.saved) {
    written_ = now.version;
  }
}

Result<size_t> PendingSaver::save(bool force) {
  // The version alone first: an unchanged mempool is not copied.
  if (!force && written_ && *written_ == node_->viewStamp().mempoolVersion) return node_->pendingCount();
  PendingSnapshot snapshot = node_->pendingSnapshot();
  Error err = node_->mayWrite();
  if (!err) err = saveMempoolFile(path_, snapshot.transactions);
  if (err) {
    if (err.code() != lastFailure_) {
      logAtf(LogLevel::kWarn, "Saving pending payments to %s failed: %s", path_.c_str(), err.message().c_str());
      lastFailure_ = err.code();
    }
    return err;
  }
  lastFailure_ = ErrorCode::kOk;
  written_ = snapshot.version;
  return snapshot.transactions.size();
}

void PendingSaver::run(const StopSignal& stop, std::chrono::steady_clock::duration period) {
  // An empty mempool and no file: nothing to write until something is admitted.
  if (!written_) {
    const PendingSnapshot now = node_->pendingSnapshot();
    if (now.transactions.empty()) {
      Result<std::vector<Transaction>> current = readMempoolFile(path_);
      if (current.ok() && current.value.empty()) written_ = now.version;
    }
  }
  // Each look also asks whether the data directory may still be written, so that a lost
  // lock is noticed (and shown on /readyz) within a period even while nothing changes.
  while (!stop.waitFor(period)) {
    (void)node_->mayWrite();
    (void)save(false);
  }
}

void PendingSaver::saveAtStop() {
  Result<size_t> last = save(true);
  if (last.ok()) logf("Saved %zu pending payments to %s", last.value, path_.c_str());
}

}  // namespace kestrel
