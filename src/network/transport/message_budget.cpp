#include "network/transport/message_budget.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrel {

MessageBudget::MessageBudget(size_t limit, std::chrono::steady_clock::duration wait) : limit_(limit), wait_(wait) {}

Error MessageBudget::reserve(size_t n) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  bool room = false;
  if (n <= limit_) {
    while (!(room = fitsLocked(n)) && room_.waitUntil(lock, deadline)) {
    }
    if (!room) room = fitsLocked(n);  // timed out: the condition decides once more
  }
  if (closed_) return Error(ErrorCode::kClosed, "closed by this node");
  if (!room) {
    return Error(ErrorCode::kBusy,
                 strprintf("no room for a long message within the node's budget for peers' messages "
                           "(%zu MiB held of %zu MiB, waited %lld s)",
                           held_ >> 20, limit_ >> 20,
                           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait_).count())));
  }
  held_ += n;
  return Error();
}

bool MessageBudget::fitsLocked(size_t n) const { return closed_ || (held_ <= limit_ && n <= limit_ - held_); }

void MessageBudget::release(size_t n) {
  {
    MutexLock lock(mu_);
    held_ -= std::min(n, held_);
  }
  room_.notifyAll();
}

void MessageBudget::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  room_.notifyAll();
}

size_t MessageBudget::held() const {
  MutexLock lock(mu_);
  return held_;
}

}  // namespace kestrel
