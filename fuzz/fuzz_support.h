// Shared by the libFuzzer targets under fuzz/: a property check that aborts with a
// message (libFuzzer then saves the input as a crash), and a small reader of the bytes
// that steer a target (mode bytes, chunk sizes) before the payload it feeds the code.
// Header-only; single-threaded use within one target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrel::fuzz {

// Aborts when a property does not hold: the run counts as a finding.
inline void require(bool holds, const char* what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "FUZZ PROPERTY VIOLATED: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): %.*s\n", detail.size(),
                 static_cast<int>(std::min<size_t>(detail.size(), 2000)), detail.data());
  }
  std::abort();
}

// Takes steering bytes off the front of the input; the rest is the payload.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  // The next byte, or 0 when the input is used up.
  uint8_t byte() {
    if (pos_ >= size_) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  // Everything not taken yet.
  std::string_view rest() const { return std::string_view(data_ + pos_, size_ - pos_); }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A small deterministic generator (xorshift) for chunk sizes derived from one seed byte.
class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(seed * 2654435761u + 0x9e3779b9u) {
    if (state_ == 0) state_ = 1;
  }
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

}  // namespace kestrel::fuzz
