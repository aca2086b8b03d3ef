/*
 * Decides by one process-wide flag whether a handed-over object is released or parked in a list
 * that is never emptied, where the extra reference keeps its destructor from running.
 */
#include "base/exit.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace kestrel {

namespace {

std::atomic<bool> exitingWithoutFreeing{false};

// Never destroyed: the process ends without running destructors anyway.
struct Kept {
  Mutex mu;
  std::vector<std::shared_ptr<const void>> objects GUARDED_BY(mu);
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

void exitWithoutFreeing() { exitingWithoutFreeing.store(true, std::memory_order_release); }

void leaveForExit(std::shared_ptr<const void> object) {
  // Returning here destroys the by-value parameter and so drops its share; a null pointer never
  // reaches the list.
  if (!object || !exitingWithoutFreeing.load(std::memory_order_acquire)) return;
  Kept& k = kept();
  MutexLock lock(k.mu);
  k.objects.push_back(std::move(object));
}

}  // namespace kestrel
