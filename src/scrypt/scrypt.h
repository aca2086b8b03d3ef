// The scrypt key-derivation function (RFC 7914) with PBKDF2-HMAC-SHA-256 (RFC 8018), and the
// "digibyte" header hash, one header at a time or several at once in the lanes of vector
// registers.
// Pure functions, thread-safe: each call allocates its own working memory, except the header
// hashes, which keep their tables per calling thread (freed when the thread ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// PBKDF2-HMAC-SHA-256: exactly `length` bytes; an iteration count below 2 gives U1 alone.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length);
// The Salsa20/8 core, in place on 64 bytes.
void salsa208(unsigned char block[64]);
// scryptBlockMix over 128*r bytes; empty when r is 0 or b is not 128*r bytes long.
std::string blockMixSalsa8(std::string_view b, uint32_t r);
// "invalid scrypt parameters" unless N is a power of two in [2, 262144], r >= 1, p >= 1,
// r*p <= 1024 and 1 <= length <= 1024 (tested in that order); "scrypt: out of memory" when
// the N*128*r byte table cannot be allocated.
Result<std::string> scryptHash(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                               size_t length);
// The "digibyte" engine: scrypt(header, header, 1024, 1, 1, 32) into out. Keeps one 128 KiB
// table per calling thread, reused by later calls on that thread.
void scryptHeader32(std::string_view header, unsigned char out[32]);

// How many independent headers one pass of the batched hash works on: kScalar is the code
// above, one at a time; kSSE2, kAVX2 and kAVX512 hash 4, 8 and 16 headers at once, one per
// 32-bit lane of a 128-, 256- or 512-bit register. The wide widths exist on x86-64 only.
enum class ScryptLanes { kScalar, kSSE2, kAVX2, kAVX512 };
// 1, 4, 8 or 16.
size_t scryptLaneCount(ScryptLanes lanes);
// "scalar", "sse2", "avx2" or "avx512".
const char* scryptLanesName(ScryptLanes lanes);
// Whether this build and this CPU can run the width (kScalar always).
bool scryptLanesSupported(ScryptLanes lanes);
// The widest supported width; decided once per process.
ScryptLanes scryptBestLanes();

// out[i] = scryptHeader32(headers[i]) for i < count; any count (0 allowed). Uses the widest
// lane width the CPU supports. Thread-safe; per-thread working memory reused across calls.
void scryptHeader32Batch(const std::string_view* headers, size_t count, unsigned char (*out)[32]);
// The same with one given width for every header (a last partial group fills its spare lanes
// with copies of its last header); false, with nothing written, when the width is not
// supported. For tests and benchmarks.
bool scryptHeader32BatchWith(ScryptLanes lanes, const std::string_view* headers, size_t count,
                             unsigned char (*out)[32]);

}  // namespace kestrel
