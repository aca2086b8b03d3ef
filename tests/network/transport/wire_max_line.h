// The longest line a peer may send, written out as a number for the wire tests, which
// build lines just under, at and just over it.
//
// Example:
//   ASSERT_LT(line.size(), kMaxLine);
//
// Ownership and thread-safety: a compile-time constant.
#pragma once

#include <cstddef>

namespace kestrel {

inline constexpr size_t kMaxLine = 12582912;

}  // namespace kestrel
