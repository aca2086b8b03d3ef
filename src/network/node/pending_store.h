// Pending transfers that outlive a restart: at start the node takes up again the transfers
// saved in its data directory's mempool file (store/mempool_file.h); while it runs a saver
// writes the file within a second or so of every change of the mempool, and once more
// when the node stops cleanly, after its sessions have ended. A damaged or unreadable file is moved aside with a warning
// and never keeps the node from starting.
//
// The file is written without the node lock (the transfers are copied under the read lock
// first) and only by the one saver, so writes never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/netbase/stop.h"
#include "network/node/node.h"

namespace kestrel {

// What restorePending found and did.
struct PendingRestore {
  size_t saved = 0;        // transfers the file held
  size_t readmitted = 0;   // admitted again
  size_t dropped = 0;      // no longer valid (confirmed meanwhile, spent, ...): left out
  std::string movedAside;  // where a damaged file went; empty otherwise
  Error failure;           // why the file could not be used; success otherwise
};

// Reads the mempool file at path and admits each transfer again over the node's chain
// (transfers that spend each other are taken in whatever order lets them in), relaying it
// to the peers registered by then (Node::submitTransaction); those that no longer apply
// are dropped. Logs one line when the file held transfers ("Pending payments: N of M taken
// up again from PATH (K no longer valid, dropped)"), and a warning when the file was
// damaged, unreadable or not a file at all (store/mempool_file.h) and has been moved
// aside. May run while the node serves.
PendingRestore restorePending(Node& node, const std::string& path);

// Keeps the mempool file up to date while the node runs. One saver per file.
class PendingSaver {
 public:
  // `restored`: what restorePending did at start; the file is rewritten at the first look
  // unless it holds exactly the node's pending transfers.
  PendingSaver(std::shared_ptr<const Node> node, std::string path, const PendingRestore& restored);

  // Looks every `period` and writes the file when the mempool changed since the last
  // write, until `stop` is closed; each look asks Node::mayWrite, so a lost lock of the
  // data directory is noticed within a period. A failed write is logged as a warning (once until a
  // write succeeds again) and tried again at the next look.
  void run(const StopSignal& stop, std::chrono::steady_clock::duration period = std::chrono::seconds(1));
  // Writes the file now if the mempool changed since the last write (always when
  // `force`); returns the number of transfers written, or the write's error.
  Result<size_t> save(bool force);
  // The write of a clean stop, once run() has returned and nothing admits transfers any
  // more: always writes, and logs "Saved N pending payments to PATH".
  void saveAtStop();

 private:
  const std::shared_ptr<const Node> node_;
  const std::string path_;
  std::optional<uint64_t> written_;  // mempool version last written
  // The kind of the failure logged last, kOk while the last write succeeded: a run of
  // failures of one kind is logged once.
  ErrorCode lastFailure_ = ErrorCode::kOk;
};

}  // namespace kestrel
