// ROMix with r = 1 (the "digibyte" hash: N = 1024) for several independent states at once, one
// per 32-bit lane of a vector register. Internal to the scrypt unit: scrypt.cpp runs PBKDF2
// around these and chooses the width by what the CPU has.
//
// Stateless functions; the caller owns both buffers, so any number may run at once on
// different buffers. Each exists on x86-64 builds only and may be called only when the CPU
// supports its instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::romix_lanes {

// The largest N, and the table words per lane it needs: 1024 entries of 32 words (128 KiB).
constexpr uint32_t kMaxN = 1024;
constexpr size_t kTableWordsPerLane = kMaxN * 32;

#if defined(__x86_64__)
// x: `lanes` states of 32 words each, one after the other (state l at x + 32 * l), replaced
// by their ROMix with cost n (a power of two, 2 .. kMaxN); v: kTableWordsPerLane * lanes
// words of scratch. Both 64-byte aligned.
void roMixSSE2(uint32_t* x, uint32_t* v, uint32_t n);    // 4 lanes
void roMixAVX2(uint32_t* x, uint32_t* v, uint32_t n);    // 8 lanes
void roMixAVX512(uint32_t* x, uint32_t* v, uint32_t n);  // 16 lanes
#endif

}  // namespace kestrel::romix_lanes
