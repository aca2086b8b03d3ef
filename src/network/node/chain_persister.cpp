/*
 * Writes the newest offered chain, either on the thread that calls flush or on a retry thread
 * started by a failure. Offers are numbered, and comparing written_ and failed_ with those numbers
 * tells whether a chain still needs writing. writeMu_ admits one write at a time and is taken
 * before mu_, which guards the bookkeeping and is released while the guard and the writer run.
 */
#include "network/node/chain_persister.h"

#include <algorithm>

#include "base/log.h"

namespace kestrel {

namespace {

constexpr std::chrono::milliseconds kLongestRetry{30000};

}  // namespace

ChainPersister::ChainPersister(std::function<Error()> guard) : guard_(std::move(guard)) {}

ChainPersister::~ChainPersister() {
  std::thread retrier;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Moved out under the lock but joined without it, because retryLoop needs mu_ to see stopping_
    // and return.
    retrier = std::move(retrier_);
  }
  changed_.notifyAll();
  if (retrier.joinable()) retrier.join();
  // A chain accepted while its write was failing gets one more attempt.
  MutexLock writing(writeMu_);
  {
    MutexLock lock(mu_);
    if (refused_ || written_ >= offered_) return;
  }
  if (Error err = writeNewest()) logAtf(LogLevel::kWarn, "Chain file not written (%s)", err.message().c_str());
}

uint64_t ChainPersister::offer(const std::string& path, std::vector<BlockPtr> blocks) {
  MutexLock lock(mu_);
  path_ = path;
  blocks_ = std::move(blocks);
  return ++offered_;
}

Error ChainPersister::flush(uint64_t version) {
  MutexLock writing(writeMu_);
  {
    MutexLock lock(mu_);
    // If versions 1 and 2 are offered and 2 is written first, flush(1) returns here without
    // writing. Success is tested before failure, so a version that failed but was covered later
    // counts as written.
    if (written_ >= version) return Error();
    if (failed_ >= version) return failure_;
  }
  return writeNewest();
}

Error ChainPersister::writeNewest() {
  std::string path;
  std::vector<BlockPtr> blocks;
  uint64_t version;
  {
    MutexLock lock(mu_);
    if (refused_) return failure_;
    path = path_;
    // Copies the pointers, not the blocks. The version is read under the same lock, so a chain
    // offered during the write still counts as unwritten.
    blocks = blocks_;
    version = offered_;
  }
  Error err = guard_ ? guard_() : Error();
  const bool refused = static_cast<bool>(err);
  if (!err) {
    if (!writer_ || writer_->path() != path) writer_ = std::make_unique<ChainFileWriter>(path);
    err = writer_->write(blocks);
  }
  const long long height = static_cast<long long>(blocks.size());
  blocks.clear();  // the node holds them; the writer keeps what it needs
  if (!err) {
    if (behind_) logf("Chain file written again at height %lld", height);
    behind_ = false;
    {
      MutexLock lock(mu_);
      written_ = std::max(written_, version);
    }
    changed_.notifyAll();
    return Error();
  }
  behind_ = true;
  {
    MutexLock lock(mu_);
    failed_ = std::max(failed_, version);
    failure_ = err;
    refused_ = refused_ || refused;
    // One retry thread serves all later failures; it sleeps between them and is not started after
    // a refusal or during destruction.
    if (!refused_ && !stopping_ && !retrier_.joinable()) retrier_ = std::thread([this] { retryLoop(); });
  }
  changed_.notifyAll();
  return err;
}

void ChainPersister::retryLoop() {
  std::chrono::milliseconds delay = firstRetry_;
  MutexLock lock(mu_);
  for (;;) {
    // Asleep until a write fails (a failure newer than the last success).
    while (!(stopping_ || refused_ || failed_ > written_)) changed_.wait(lock);
    if (stopping_ || refused_) return;
    // Waits before trying again, unless a write of a newer chain succeeds meanwhile.
    const auto retryAt = std::chrono::steady_clock::now() + delay;
    bool settled = false;
    for (;;) {
      settled = stopping_ || refused_ || written_ >= failed_;
      if (settled || std::chrono::steady_clock::now() >= retryAt) break;
      changed_.waitUntil(lock, retryAt);
    }
    if (settled) {
      delay = firstRetry_;
      continue;
    }
    // mu_ must be released before writeMu_ is taken: a flush holds writeMu_ while it waits for
    // mu_, and the opposite order could deadlock.
    lock.unlock();
    Error err;
    {
      MutexLock writing(writeMu_);
      err = writeNewest();
    }
    lock.lock();
    if (!err) {
      delay = firstRetry_;
    } else if (!refused_) {
      // From 1 s the waits grow to 2, 4, 8 and 16 s, then stay at 30 s.
      delay = std::min(delay * 2, kLongestRetry);
      // The delay is rounded up to whole seconds: 1500 ms is logged as 2 s.
      logAtf(LogLevel::kWarn, "Chain file not written (%s); trying again in %lld s", err.message().c_str(),
             static_cast<long long>((delay.count() + 999) / 1000));
    }
  }
}

}  // namespace kestrel
