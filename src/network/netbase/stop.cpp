/*
 * The flag goes from false to true once and is never reset, so a wait that begins after the close
 * returns at once.
 */
#include "network/netbase/stop.h"

namespace kestrel {

bool StopSignal::close() {
  MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notifyAll();
  return true;
}

bool StopSignal::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration timeout) const {
  // Fixed before the loop, so early wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (!closed_) {
    if (!cv_.waitUntil(lock, deadline)) return closed_;
  }
  return true;
}

void StopSignal::wait() const {
  MutexLock lock(mu_);
  while (!closed_) cv_.wait(lock);
}

}  // namespace kestrel
