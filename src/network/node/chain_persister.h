// Part of the node library.
//
// Keeps a running node's chain file up to date without the node lock: each chain change
// is offered under the lock (cheap: the block list is shared), and written afterwards by
// the thread that made the change, one write at a time and newest first, so the file is
// always a whole chain and never older than the one before the latest change. Several
// changes offered while a write runs are covered by the next single write. A failed write
// is returned to the thread that made the change, and tried again in the background
// (after 1 s, then doubling up to 30 s) until a write succeeds; failed retries are logged,
// and so is the first success after a failure.
//
//   // under the node's write lock, right after the chain changed:
//   const uint64_t version = persister.offer(chainFile, chain.blocks());
//   // after releasing it:
//   if (Error err = persister.flush(version)) ...   // the write failed; retried later
//
// Thread-safe. The guard (the data directory's write guard) is asked before every write;
// its refusal is returned and ends the retries. The destructor makes one last attempt
// when the newest chain is not on disk, then stops the retry thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consensus/records.h"
#include "store/chain_writer.h"

namespace kestrel {

class ChainPersister {
 public:
  explicit ChainPersister(std::function<Error()> guard);
  ~ChainPersister();
  ChainPersister(const ChainPersister&) = delete;
  ChainPersister& operator=(const ChainPersister&) = delete;

  // Makes `blocks` the chain to write at `path`; returns its version (versions grow).
  uint64_t offer(const std::string& path, std::vector<BlockPtr> blocks);
  // Returns once the chain of `version`, or a newer one, is on disk (no error), or once the
  // write that was to cover it failed (that write's error). Writes on the calling thread
  // when no other write covers it.
  Error flush(uint64_t version);

  // The first retry comes this long after a failure; tests shorten it. Only before use.
  void setRetryDelay(std::chrono::milliseconds first) { firstRetry_ = first; }

 private:
  // Writes the newest offered chain unless it is on disk. Requires writeMu_.
  Error writeNewest() REQUIRES(writeMu_) EXCLUDES(mu_);
  void retryLoop() EXCLUDES(writeMu_, mu_);

  const std::function<Error()> guard_;
  std::chrono::milliseconds firstRetry_{1000};

  // Taken before mu_; held across a write.
  Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<ChainFileWriter> writer_ GUARDED_BY(writeMu_);
  bool behind_ GUARDED_BY(writeMu_) = false;  // a write failed since the last success

  // Taken after the node lock when offering; never held across a write.
  Mutex mu_;
  CondVar changed_;
  uint64_t offered_ GUARDED_BY(mu_) = 0;
  std::string path_ GUARDED_BY(mu_);
  std::vector<BlockPtr> blocks_ GUARDED_BY(mu_);  // the newest offered chain
  uint64_t written_ GUARDED_BY(mu_) = 0;
  uint64_t failed_ GUARDED_BY(mu_) = 0;   // the newest version whose write failed
  Error failure_ GUARDED_BY(mu_);         // that write's error
  bool refused_ GUARDED_BY(mu_) = false;  // the guard refused: no more writes
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread retrier_ GUARDED_BY(mu_);  // started at the first failure
};

}  // namespace kestrel
