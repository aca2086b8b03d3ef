// Log lines that would repeat, said in bounded number.
//
// StateLog: a warning said once per state instead of once per occurrence: a condition that
// repeats (a bootstrap peer that stays unreachable, payments admitted while the node has no
// peer) gives one line when it begins and one more each time it changes, not one per
// attempt.
//
//   StateLog unreachable;                            // one per dialler
//   unreachable.log(err.message(), LogLevel::kWarn, "bootstrap peer " + ep + " unreachable: " + err.message());
//   ...
//   unreachable.clear();                             // connected: the next failure is said again
//
// LogLimiter: lines that a remote party can cause (a refused handshake, a session's end, a
// refused block or transfer), limited per kind: at most `perWindow` lines of one kind in
// each window (10 a minute by default); those beyond are counted, and once the window is
// over the next line of the kind, or flush(), says "N similar lines suppressed: KIND" first.
// So in any window a kind writes at most perWindow + 1 lines, however fast it is caused.
//
//   LogLimiter remote;                               // one per node
//   remote.log("TLS failure", LogLevel::kInfo, "TLS failure: " + err.message());
//   remote.flush();                                  // now and then: the counts of ended windows
//
// Both are thread-safe. A line below the process's log level is neither written nor counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t perWindow = 10;
    Clock::duration window = std::chrono::minutes(1);
    // The time; tests replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  LogLimiter() : LogLimiter(Options()) {}
  explicit LogLimiter(Options options) : options_(std::move(options)) {}
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes `line` at `level` unless `kind` (a fixed text of the program, never one a peer
  // chose, so the kinds stay few) has written perWindow lines in its current window;
  // returns whether it did.
  bool log(std::string_view kind, LogLevel level, std::string_view line);
  // Says the suppressed count of every kind whose window is over.
  void flush();
  // Lines suppressed so far, all kinds.
  uint64_t suppressed() const;

 private:
  struct Window {
    Clock::time_point start{};
    size_t written = 0;
    uint64_t suppressed = 0;
    LogLevel level = LogLevel::kInfo;  // of the suppressed lines
  };
  // Ends the window of `kind` if it is over: the suppression line, when any, into *said.
  void closeIfOver(const std::string& kind, Window& w, Clock::time_point now, std::string* said, LogLevel* level)
      REQUIRES(mu_);

  const Options options_;
  mutable Mutex mu_;
  std::map<std::string, Window, std::less<>> kinds_ GUARDED_BY(mu_);
  uint64_t suppressedTotal_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestrel
