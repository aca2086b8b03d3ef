/*
 * Computes bounded waits from a steady-clock deadline and repeats a caller's condition with sleeps
 * in between, keeping no state between calls.
 */
#include "base/deadline.h"

#include <algorithm>
#include <thread>

namespace kestrel {

int millisUntil(SteadyTime deadline, std::chrono::milliseconds cap) {
  // Rounding up matters: 0.3 ms left gives 1, not 0, so a poll loop does not spin through the last
  // millisecond.
  const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap.count()));
}

bool pollUntil(const std::function<bool()>& done, SteadyTime deadline, SteadyClock::duration interval) {
  while (!done()) {
    if (deadlinePassed(deadline)) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace kestrel
