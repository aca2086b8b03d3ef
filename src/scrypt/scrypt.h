// The scrypt key-derivation function (RFC 7914) with PBKDF2-HMAC-SHA-256 (RFC 8018).
// Pure functions; each call allocates its own working memory, any number may run at once.
#pragma once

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
Result<std::string> scryptHash(std::string_view password, std::string_view salt, uint64_t N, uint64_t r,
                               uint64_t p, size_t length);
// The "digibyte" engine: scrypt(header, header, 1024, 1, 1, 32) into out. Keeps one 128 KiB
// table per calling thread, reused by later calls on that thread.
void scryptHeader32(std::string_view header, unsigned char out[32]);

}  // namespace kestrel
