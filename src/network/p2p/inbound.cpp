/*
 * A slot leaves the set once, through close() or evictSilent() under one mutex, so its token is
 * never both given back and passed on.
 */
#include "network/p2p/inbound.h"

namespace kestrel {

void InboundSlot::authenticated(std::shared_ptr<Conn> conn, std::string addr) {
  // Stamped before conn_ is set: evictSilent() skips slots without a connection, and a heardAt_
  // still at zero would pass for the longest silence.
  heard();
  MutexLock lock(owner_->mu_);
  conn_ = std::move(conn);
  addr_ = std::move(addr);
}

std::shared_ptr<InboundSlot> InboundSlots::open() {
  std::shared_ptr<InboundSlot> slot(new InboundSlot(shared_from_this()));
  MutexLock lock(mu_);
  open_.insert(slot);
  return slot;
}

bool InboundSlots::close(const std::shared_ptr<InboundSlot>& slot) {
  MutexLock lock(mu_);
  return open_.erase(slot) == 1;
}

std::optional<InboundSlots::Evicted> InboundSlots::evictSilent(SteadyClock::duration minSilence) {
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  MutexLock lock(mu_);
  std::shared_ptr<InboundSlot> victim;
  SteadyClock::rep oldest = 0;
  for (const auto& slot : open_) {
    slot->owner_->mu_.assertHeld();  // every slot in open_ is this set's: mu_ is held
    if (!slot->conn_) continue;      // still in its handshake
    const SteadyClock::rep heard = slot->heardAt_.load(std::memory_order_relaxed);
    if (!victim || heard < oldest) {
      victim = slot;
      oldest = heard;
    }
  }
  if (!victim) return std::nullopt;
  const SteadyClock::duration silence(now - oldest);
  // The longest silence decides for all: with a minimum of 300 s, 200 s here means nobody is
  // evicted.
  if (silence < minSilence) return std::nullopt;
  victim->owner_->mu_.assertHeld();
  open_.erase(victim);
  // Set before the caller can close the connection, so the session whose read then fails finds
  // evicted() true.
  victim->evicted_.store(true, std::memory_order_release);
  return Evicted{victim->conn_, victim->addr_, silence};
}

size_t InboundSlots::size() const {
  MutexLock lock(mu_);
  return open_.size();
}

}  // namespace kestrel
