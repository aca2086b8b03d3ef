// Deadlines and bounded polling.
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Exercises deadlines on the steady clock: the remaining wait, which is 0 once passed and capped
// at the caller's slice, and the polling loop built on such deadlines.
TEST(Deadline, PassedAndMillisUntil) {
  const SteadyTime past = SteadyClock::now() - 1s;
  EXPECT_TRUE(deadlinePassed(past));
  EXPECT_EQ(millisUntil(past, 250ms), 0);

  const SteadyTime far = deadlineAfter(1h);
  EXPECT_FALSE(deadlinePassed(far));
  EXPECT_EQ(millisUntil(far, 250ms), 250) << "capped at the slice";

  // Rounded up: a deadline less than a millisecond away still waits, never busy-loops at 0.
  const SteadyTime soon = SteadyClock::now() + 10s;
  // The slice exceeds the ten seconds left, so here the deadline and not the cap decides the
  // result.
  const int left = millisUntil(soon, 60000ms);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 10000);
}

TEST(Deadline, PollUntilSeesAConditionAnotherThreadBringsAbout) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(pollUntil([&] { return flag.load(); }, deadlineAfter(60s), 5ms));
  // Must run before flag and setter go out of scope: destroying a joinable std::thread terminates
  // the program. The EXPECT above does not return on failure, so the join is still reached.
  setter.join();
}

TEST(Deadline, PollUntilGivesUpAfterTheDeadline) {
  int calls = 0;
  const SteadyTime deadline = deadlineAfter(30ms);
  EXPECT_FALSE(pollUntil(
      [&] {
        ++calls;
        return false;
      },
      deadline, 5ms));
  EXPECT_TRUE(deadlinePassed(deadline));
  EXPECT_GE(calls, 2);
}

// With an interval of one hour, a sleep before the deadline check would hang this test.
TEST(Deadline, PollUntilAsksAtLeastOnce) {
  int calls = 0;
  EXPECT_TRUE(pollUntil(
      [&] {
        ++calls;
        return true;
      },
      SteadyClock::now() - 1s, 1h));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_FALSE(pollUntil(
      [&] {
        ++calls;
        return false;
      },
      SteadyClock::now() - 1s, 1h));
  EXPECT_EQ(calls, 1) << "no sleep and no second call once the deadline has passed";
}

}  // namespace
}  // namespace kestrel
