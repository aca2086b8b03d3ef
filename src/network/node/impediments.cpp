/*
 * Holds the current reasons in an ordered map keyed by cause, behind one mutex; any() and
 * summary() lock separately, so a cause may come or go between the two calls.
 */
#include "network/node/impediments.h"

#include <utility>

namespace kestrel {

void Impediments::set(const std::string& cause, std::string reason) {
  MutexLock lock(mu_);
  reasons_[cause] = std::move(reason);
}

void Impediments::clear(const std::string& cause) {
  MutexLock lock(mu_);
  reasons_.erase(cause);
}

bool Impediments::any() const {
  MutexLock lock(mu_);
  return !reasons_.empty();
}

std::string Impediments::summary() const {
  MutexLock lock(mu_);
  std::string out;
  for (const auto& [cause, reason] : reasons_) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out;
}

}  // namespace kestrel
