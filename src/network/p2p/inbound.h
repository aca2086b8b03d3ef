// The inbound sessions that hold the peer listener's admission tokens (the node's authSem),
// and which of them gives its token up when all are taken and another peer knocks: the
// authenticated peer that has been silent longest (nothing new from it since it
// authenticated: no admitted transfer, accepted block or adopted chain), once it has been
// silent for a minimum time. Lines that bring nothing new (pings, repeats, requests) do not
// count, so a peer cannot hold its slot with cheap messages.
// Without this, peers that authenticate and then say nothing would hold every inbound
// slot for ever. Peers still in their handshake are never chosen: the handshake deadline
// ends them.
//
// Ownership and lifetime: the listener makes one InboundSlots (shared) and opens a slot for
// each admitted connection; the session marks it when its peer authenticates and at each
// line received; the connection's task closes it when the session has returned and gives
// the token back only when the slot still holds it. An evicted slot's token passes
// straight to the newcomer, so the count of tokens never changes; the evicted session
// ends a moment later, when its closed connection fails its read.
//
// Thread-safety: every method may be called from any thread. One mutex of its own guards
// the set; it is never taken together with the node lock, and nothing is closed or sent
// while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/deadline.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "network/transport/wire.h"

namespace kestrel {

class InboundSlot;

class InboundSlots : public std::enable_shared_from_this<InboundSlots> {
 public:
  // Made only as a shared object (the slots refer back to it).
  static std::shared_ptr<InboundSlots> make() { return std::shared_ptr<InboundSlots>(new InboundSlots()); }

  // A slot for a connection just admitted with a token (taken from the pool, or passed on
  // by evictSilent).
  std::shared_ptr<InboundSlot> open();
  // Ends a slot once its session has returned: true when it still holds its token, which
  // the caller then gives back; false when it was evicted (its token went to a newcomer).
  bool close(const std::shared_ptr<InboundSlot>& slot);

  struct Evicted {
    std::shared_ptr<Conn> conn;  // to be closed by the caller, outside any lock
    std::string addr;
    SteadyClock::duration silence;  // since the last news (or the authentication)
  };
  // Takes the token of the authenticated peer that has been silent longest, provided it has
  // been silent for at least minSilence: that slot leaves the set and its token passes to
  // the caller, who closes the returned connection and opens a slot for the newcomer.
  // Nothing when no authenticated peer has been silent that long.
  std::optional<Evicted> evictSilent(SteadyClock::duration minSilence);

  // Slots open (holding a token).
  size_t size() const;

 private:
  friend class InboundSlot;
  InboundSlots() = default;

  mutable Mutex mu_;
  std::set<std::shared_ptr<InboundSlot>> open_ GUARDED_BY(mu_);
};

// One admitted inbound connection.
class InboundSlot {
 public:
  // The peer authenticated on conn (registered as addr): from now on the slot counts its
  // silence and may be given up for it.
  void authenticated(std::shared_ptr<Conn> conn, std::string addr);
  // The peer brought something new. Lock-free.
  void heard() { heardAt_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // True once evictSilent gave this slot's token to a newcomer.
  bool evicted() const { return evicted_.load(std::memory_order_acquire); }

 private:
  friend class InboundSlots;
  explicit InboundSlot(std::shared_ptr<InboundSlots> owner) : owner_(std::move(owner)) {}

  const std::shared_ptr<InboundSlots> owner_;
  std::atomic<SteadyClock::rep> heardAt_{0};
  std::atomic<bool> evicted_{false};
  std::shared_ptr<Conn> conn_ GUARDED_BY(owner_->mu_);  // set once authenticated
  std::string addr_ GUARDED_BY(owner_->mu_);
};

}  // namespace kestrel
