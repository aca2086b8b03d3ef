// Warnings said once per state instead of once per occurrence: a condition that repeats
// (a bootstrap peer that stays unreachable, payments admitted while the node has no peer)
// gives one line when it begins and one more each time it changes, not one per attempt.
//
//   StateLog unreachable;                            // one per dialler
//   unreachable.log(err.message(), LogLevel::kWarn, "bootstrap peer " + ep + " unreachable: " + err.message());
//   ...
//   unreachable.clear();                             // connected: the next failure is said again
//
// Thread-safe. The state is any text that tells the conditions apart (an error's text, a
// mode); the line is what is written when it changes.
#pragma once

#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kestrel {

class StateLog {
 public:
  // Writes `line` at `level` when `state` differs from the state of the last call (or of
  // the last clear()); returns whether it did. The state is remembered even while the
  // level is below the process's, so raising the level later does not repeat it.
  bool log(const std::string& state, LogLevel level, std::string_view line);
  // The condition is over: its next occurrence is said again.
  void clear();

 private:
  Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::string state_ GUARDED_BY(mu_);
};

}  // namespace kestrel
