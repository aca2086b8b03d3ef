/*
 * Holds back repeated log lines: StateLog compares each state with the last one, and LogLimiter
 * counts lines per kind in time windows. Both decide under their mutex and write after releasing
 * it, so log output does not hold up other callers. A window starts with a kind's first line and
 * has no timer: it is closed when a later log() of that kind, or flush(), finds it over.
 */
#include "base/state_log.h"

#include <vector>

#include "base/strings.h"

namespace kestrel {

bool StateLog::log(const std::string& state, LogLevel level, std::string_view line) {
  {
    MutexLock lock(mu_);
    // active_ tells "cleared" apart from an empty state, so log("") after clear() still writes.
    if (active_ && state_ == state) return false;
    active_ = true;
    state_ = state;
  }
  logAt(level, line);
  return true;
}

void StateLog::clear() {
  MutexLock lock(mu_);
  active_ = false;
  state_.clear();
}

void LogLimiter::closeIfOver(const std::string& kind, Window& w, Clock::time_point now, std::string* said,
                             LogLevel* level) {
  if (w.written == 0 || now - w.start < options_.window) return;
  if (w.suppressed > 0) {
    *said = strprintf("%llu similar lines suppressed: %s", static_cast<unsigned long long>(w.suppressed), kind.c_str());
    *level = w.level;
  }
  // Back at written == 0, the kind has no open window, and log() stamps a new start.
  w = Window{};
}

bool LogLimiter::log(std::string_view kind, LogLevel level, std::string_view line) {
  if (!logEnabled(level)) return false;
  std::string said;
  LogLevel saidLevel = level;
  bool write = false;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = options_.now();
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Window{}).first;
    Window& w = it->second;
    closeIfOver(it->first, w, now, &said, &saidLevel);
    if (w.written == 0) w.start = now;
    // With perWindow at 10, twelve quick lines give ten written and suppressed == 2.
    if (w.written < options_.perWindow) {
      ++w.written;
      write = true;
    } else {
      ++w.suppressed;
      ++suppressedTotal_;
      // The suppression line takes the most important level among the lines it stands for.
      if (w.suppressed == 1 || static_cast<int>(level) < static_cast<int>(w.level)) w.level = level;
    }
  }
  if (!said.empty()) logAt(saidLevel, said);
  if (write) logAt(level, line);
  return write;
}

void LogLimiter::flush() {
  std::vector<std::pair<LogLevel, std::string>> lines;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = options_.now();
    for (auto& [kind, w] : kinds_) {
      std::string said;
      LogLevel level = LogLevel::kInfo;
      closeIfOver(kind, w, now, &said, &level);
      if (!said.empty()) lines.emplace_back(level, std::move(said));
    }
  }
  for (const auto& [level, text] : lines) logAt(level, text);
}

uint64_t LogLimiter::suppressed() const {
  MutexLock lock(mu_);
  return suppressedTotal_;
}

}  // namespace kestrel
