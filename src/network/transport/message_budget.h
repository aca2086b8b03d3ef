// The memory that peers' long messages may hold at once, across all sessions of a node.
//
// A session reading a line longer than its first buffer reserves room for the longest line
// it accepts before the buffer grows, and keeps it until it asks for the next line: the
// line's bytes and what decoding them builds are then gone. Reservations are all or
// nothing, so a holder never waits for more and readers cannot starve each other halfway.
// A reader that finds no room waits, bounded; when the wait ends without room, its
// session ends.
//
//   MessageBudget budget(size_t{64} << 20, std::chrono::seconds(30));   // wait at most 30 s
//   reader.setBudget(&budget, std::chrono::seconds(60));   // after the peer is authenticated
//
// Thread-safe. Outlives every reader that uses it.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/error.h"
#include "base/mutex.h"

namespace kestrel {

class MessageBudget {
 public:
  // `limit` bytes may be reserved at once; a reservation waits at most `wait` for room.
  MessageBudget(size_t limit, std::chrono::steady_clock::duration wait);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Reserves n bytes, waiting for room at most the configured wait. Fails with kBusy when
  // there was no room in time (or n is over the limit).
  Error reserve(size_t n);
  // Gives back n bytes of an earlier reservation.
  void release(size_t n);
  // Wakes every waiting reservation and fails it and every later one with kClosed (the
  // node is shutting down).
  void close();

  size_t held() const;
  size_t limit() const { return limit_; }

 private:
  // Whether n bytes fit now (or the budget is closed, which ends every wait).
  bool fitsLocked(size_t n) const REQUIRES(mu_);

  const size_t limit_;
  const std::chrono::steady_clock::duration wait_;
  mutable Mutex mu_;
  CondVar room_;
  size_t held_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrel
