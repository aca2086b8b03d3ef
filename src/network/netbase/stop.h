// A stop signal shared by every long-running task of a node: closed at most once, never
// "sent on"; any number of threads may wait on it. Thread-safe.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace kestrel {

class StopSignal {
 public:
  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool close();
  bool closed() const;
  // Waits until closed or the timeout passes; true when closed.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;
  void wait() const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrel
