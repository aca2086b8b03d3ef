/*
 * Answers repeated signature checks from a bounded set of keys. verify hashes its inputs into a
 * key, looks it up, and on a miss runs Ed25519 and remembers a success. A hash set gives the
 * look-up and a ring of the same keys gives the eviction order; both change together under the
 * mutex.
 */
#include "network/node/signature_cache.h"

#include <cstring>
#include <random>

#include "consensus/ed25519.h"

namespace kestrel {

namespace {

uint64_t word(const Digest& d, size_t at) {
  uint64_t w;
  std::memcpy(&w, d.data() + at, sizeof w);
  return w;
}

// An odd factor makes multiplication modulo 2^64 one-to-one, so no input bits are lost.
uint64_t randomOdd() {
  std::random_device rd;
  return ((static_cast<uint64_t>(rd()) << 32) ^ rd()) | 1;
}

}  // namespace

size_t SignatureCache::KeyHash::operator()(const Digest& d) const {
  const uint64_t a = word(d, 0) * k0, b = word(d, 8) * k1;
  return static_cast<size_t>((a ^ (a >> 29)) + (b ^ (b >> 31)));
}

// A capacity of 0 becomes 1, because remember takes a remainder by it and needs a slot to replace.
SignatureCache::SignatureCache(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), entries_(0, KeyHash{randomOdd(), randomOdd()}) {
  entries_.reserve(capacity_);
  order_.reserve(capacity_);
}

size_t SignatureCache::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

bool SignatureCache::remembered(const Digest& key) const {
  MutexLock lock(mu_);
  return entries_.count(key) != 0;
}

void SignatureCache::remember(const Digest& key) const {
  MutexLock lock(mu_);
  // Two threads may miss on the same key and both verify it; the second stops here, so a key never
  // takes two ring slots.
  if (!entries_.insert(key).second) return;
  if (order_.size() < capacity_) {
    order_.push_back(key);
    return;
  }
  // With capacity 3, the fourth key replaces slot 0 and next_ becomes 1, now the oldest.
  entries_.erase(order_[next_]);
  order_[next_] = key;
  next_ = (next_ + 1) % capacity_;
}

bool SignatureCache::verify(std::string_view pub32, std::string_view sig64, const Digest& messageDigest,
                            const std::function<std::string()>& message) const {
  // Fixed lengths keep the concatenation below one-to-one; anything else is refused by
  // Ed25519 itself and never remembered.
  if (pub32.size() != 32 || sig64.size() != 64) return ed25519Verify(pub32, sig64, message());
  char keyed[32 + 32 + 64];
  std::memcpy(keyed, messageDigest.data(), 32);
  std::memcpy(keyed + 32, pub32.data(), 32);
  std::memcpy(keyed + 64, sig64.data(), 64);
  const Digest key = sha256(std::string_view(keyed, sizeof keyed));
  if (remembered(key)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (!ed25519Verify(pub32, sig64, message())) return false;
  remember(key);
  return true;
}

}  // namespace kestrel
