#include "network/p2p/inbound.h"

namespace kestrel {

void InboundSlot::authenticated(std::shared_ptr<Conn> conn, std::string addr) {
  heard();
  std::lock_guard<std::mutex> lock(owner_->mu_);
  conn_ = std::move(conn);
  addr_ = std::move(addr);
}

std::shared_ptr<InboundSlot> InboundSlots::open() {
  std::shared_ptr<InboundSlot> slot(new InboundSlot(shared_from_this()));
  std::lock_guard<std::mutex> lock(mu_);
  open_.insert(slot);
  return slot;
}

bool InboundSlots::close(const std::shared_ptr<InboundSlot>& slot) {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.erase(slot) == 1;
}

std::optional<InboundSlots::Evicted> InboundSlots::evictSilent(SteadyClock::duration minSilence) {
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<InboundSlot> victim;
  SteadyClock::rep oldest = 0;
  for (const auto& slot : open_) {
    if (!slot->conn_) continue;   // still in its handshake
    const SteadyClock::rep heard = slot->heardAt_.load(std::memory_order_relaxed);
    if (!victim || heard < oldest) {
      victim = slot;
      oldest = heard;
    }
  }
  if (!victim) return std::nullopt;
  const SteadyClock::duration silence(now - oldest);
  if (silence < minSilence) return std::nullopt;
  open_.erase(victim);
  victim->evicted_.store(true, std::memory_order_release);
  return Evicted{victim->conn_, victim->addr_, silence};
}

size_t InboundSlots::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

}  // namespace kestrel
