#include "network/transport/message_budget.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrel {

MessageBudget::MessageBudget(size_t limit, std::chrono::steady_clock::duration wait) : limit_(limit), wait_(wait) {}

Error MessageBudget::reserve(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool room = n <= limit_ && room_.wait_for(lock, wait_, [&] {
    return closed_ || (held_ <= limit_ && n <= limit_ - held_);
  });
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

void MessageBudget::release(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= std::min(n, held_);
  }
  room_.notify_all();
}

void MessageBudget::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

size_t MessageBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

}  // namespace kestrel
