#include "network/node/token_pool.h"

namespace kestrel {

bool TokenPool::tryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void TokenPool::give() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ < capacity_) ++free_;
}

int TokenPool::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

}  // namespace kestrel
