// A counting semaphore whose tokens are taken without waiting: the admission tokens of the
// peer listener.
#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kestrel {

// Thread-safe.
class TokenPool {
 public:
  explicit TokenPool(int capacity) : capacity_(capacity), free_(capacity) {}
  // Takes a token when one is free; false otherwise.
  bool tryTake();
  // Returns a token taken earlier (never more than the capacity).
  void give();
  int available() const;

 private:
  mutable Mutex mu_;
  const int capacity_;
  int free_ GUARDED_BY(mu_);
};

}  // namespace kestrel
