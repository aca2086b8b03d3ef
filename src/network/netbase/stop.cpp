#include "network/netbase/stop.h"

namespace kestrel {

bool StopSignal::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool StopSignal::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

void StopSignal::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

}  // namespace kestrel
