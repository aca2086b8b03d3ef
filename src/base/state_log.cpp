#include "base/state_log.h"

namespace kestrel {

bool StateLog::log(const std::string& state, LogLevel level, std::string_view line) {
  {
    MutexLock lock(mu_);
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

}  // namespace kestrel
