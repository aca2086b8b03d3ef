/*
 * Counts free tokens under one mutex: taking fails at zero, and giving at full capacity changes
 * nothing.
 */
#include "network/node/token_pool.h"

namespace kestrel {

bool TokenPool::tryTake() {
  MutexLock lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void TokenPool::give() {
  MutexLock lock(mu_);
  if (free_ < capacity_) ++free_;
}

int TokenPool::available() const {
  MutexLock lock(mu_);
  return free_;
}

}  // namespace kestrel
