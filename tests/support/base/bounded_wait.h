// Bounded waits for tests: for a condition that another thread or process brings about,
// and for another thread of this process to block (for tests that check that a blocked
// call, such as a read, an accept or a timed wait, is ended by something else), instead
// of guessing with a fixed pause. Header-only.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/deadline.h"

namespace kestrel::test {

// Polls until pred holds; false after the limit (a generous bound, not a measurement).
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return pollUntil(pred, deadlineAfter(limit), std::chrono::milliseconds(10));
}

// The kernel's id of the calling thread.
inline pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler state of thread `tid` of this process ('R' running, 'S' sleeping, ...),
// or 0 when it cannot be read.
inline char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Waits until the thread whose id `tid` publishes (0 until it does) sleeps in the kernel,
// for at most `limit`. A thread that publishes its id right before a blocking call is
// then inside that call. False when the limit passes first.
inline bool waitUntilBlocked(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // Two looks in a row, a little apart, so a thread merely preempted between its steps
  // is not taken for a blocked one.
  const auto blocked = [&tid] {
    const pid_t t = tid.load();
    if (t == 0 || threadState(t) != 'S') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return threadState(t) == 'S';
  };
  return pollUntil(blocked, deadlineAfter(limit), std::chrono::milliseconds(5));
}

}  // namespace kestrel::test
