// A bounded memory of verified Ed25519 signatures, put in front of the ledger's signature
// checks: mempool admission, pruning and block templates re-validate the same pending
// transfers again and again, and a block mostly carries transfers the mempool has already
// checked.
//
// An entry is the SHA-256 of (message digest, public key, signature), stored only after
// Ed25519 accepted that signature for those exact bytes; a look-up that finds it answers
// true without verifying again. A refusal is never stored, so the cache can only save work,
// never change an answer. At most `capacity` entries are kept; the oldest goes first.
//
// Ownership: the node makes one and shares it with its chain and mempool (shared_ptr).
// Thread-safe: one mutex guards the entries and is never held while verifying.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consensus/hash.h"
#include "consensus/verifier.h"

namespace kestrel {

class SignatureCache : public SignatureVerifier {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  explicit SignatureCache(size_t capacity = kDefaultCapacity);

  // A remembered success, or Ed25519 on the bytes of `message` (remembered when it holds).
  bool verify(std::string_view pub32, std::string_view sig64, const Digest& messageDigest,
              const std::function<std::string()>& message) const override;

  size_t capacity() const { return capacity_; }
  size_t size() const;
  // Calls answered from memory, and calls that ran Ed25519.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    uint64_t k0, k1;  // random per cache, so that entries cannot be aimed at one bucket
    size_t operator()(const Digest& d) const;
  };

  bool remembered(const Digest& key) const EXCLUDES(mu_);
  void remember(const Digest& key) const EXCLUDES(mu_);

  const size_t capacity_;
  mutable Mutex mu_;
  mutable std::unordered_set<Digest, KeyHash> entries_ GUARDED_BY(mu_);
  mutable std::vector<Digest> order_ GUARDED_BY(mu_);  // insertion ring
  mutable size_t next_ GUARDED_BY(mu_) = 0;            // oldest slot once full
  mutable std::atomic<uint64_t> hits_{0}, misses_{0};
};

}  // namespace kestrel
