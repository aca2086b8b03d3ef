// The time a peer's long line may take and the pace it must keep, so that a peer cannot
// hold room in the node's budget for long messages (message_budget.h) by sending slowly.
//
// A line counts as long once it outgrows the reader's first buffer. From then on it must
// be whole within `lineTime`, and the reader looks at it every `checkEvery`: a line that
// brought no byte since the last look has stalled, and one whose pace since the last look
// would not fill the room its buffer holds before its time is up is too slow. Both end
// long before the line's time. The line's length is not known before its end, so the room
// (less than twice what has arrived when the buffer last grew) stands in for it.
//
//   LongLinePace pace(LongLineRules{}, now, received);
//   conn.setReadDeadline(pace.nextLook());
//   ... read ...
//   if (pace.due(now)) {
//     if (Error err = pace.look(now, received, room)) return err;   // kTimeout: stalled, too slow, late
//   }
//
// Not thread-safe: one per line, used by its reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/deadline.h"
#include "base/error.h"

namespace kestrel {

struct LongLineRules {
  // A long line must be whole within this time.
  SteadyClock::duration lineTime = std::chrono::seconds(60);
  // How often its pace is looked at.
  SteadyClock::duration checkEvery = std::chrono::seconds(5);
};

class LongLinePace {
 public:
  // A long line found at `start`, with `received` bytes of it read.
  LongLinePace(const LongLineRules& rules, SteadyTime start, size_t received);

  // When the reader must look next: the next look, or the line's end if that is sooner.
  SteadyTime nextLook() const;
  bool due(SteadyTime now) const { return now >= nextLook(); }
  // A look at `now` with `received` bytes of the line read and `room` bytes held for it
  // (its buffer). Fails with kTimeout when the line's time is up, when it stalled, or
  // when it is too slow; does nothing before the look is due.
  Error look(SteadyTime now, size_t received, size_t room);
  // The reader did not read for `d` (it waited for room): the line's time and the
  // current look's span are moved on by d, so the peer is not blamed for it.
  void pause(SteadyClock::duration d);

 private:
  const LongLineRules rules_;
  SteadyTime deadline_;
  SteadyTime lastLook_;
  size_t receivedAtLastLook_;
};

// A byte count for people: "900 bytes", "64 KiB", "12 MiB" (rounded down).
std::string sizeText(size_t bytes);
// A duration for people, to a tenth of a second: "5 s", "0.2 s".
std::string secondsText(SteadyClock::duration d);

}  // namespace kestrel
