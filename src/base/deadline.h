// Deadlines on the monotonic clock and bounded polling: the pieces of every "wait until
// something happens or the time is up" loop, written once.
//
// A deadline is a point on std::chrono::steady_clock (wall-clock changes never move it).
//
//   // Look every 100 ms, for at most 5 s, until the agent is gone:
//   bool gone = pollUntil([&] { return agentsUnder(dir).empty(); },
//                         deadlineAfter(std::chrono::seconds(5)), std::chrono::milliseconds(100));
//
//   // A poll(2) timeout that never sleeps past the deadline, nor longer than a slice
//   // (so a deadline moved by another thread is noticed within the slice):
//   const SteadyTime deadline = deadlineAfter(handshakeTimeout);
//   while (!deadlinePassed(deadline)) {
//     int n = ::poll(&p, 1, millisUntil(deadline, std::chrono::milliseconds(250)));
//     ...
//   }
//
// All functions are thread-safe; pollUntil calls its condition on the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace kestrel {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The deadline `timeout` from now.
inline SteadyTime deadlineAfter(SteadyClock::duration timeout) { return SteadyClock::now() + timeout; }

// True once the deadline has come (now >= deadline).
inline bool deadlinePassed(SteadyTime deadline) { return SteadyClock::now() >= deadline; }

// The time left until the deadline in whole milliseconds, rounded up, clamped to
// [0, cap]: 0 once the deadline has come. Suits the timeout argument of poll(2).
int millisUntil(SteadyTime deadline, std::chrono::milliseconds cap);

// Calls `done` until it returns true or the deadline passes, sleeping `interval` after
// each false answer. `done` is always called at least once, and it is not called again
// once the deadline has passed. Returns true as soon as `done` does, false when the
// deadline passed first.
bool pollUntil(const std::function<bool()>& done, SteadyTime deadline, SteadyClock::duration interval);

}  // namespace kestrel
