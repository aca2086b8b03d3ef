// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Ed25519 signatures (pure RFC 8032, cofactorless) over OpenSSL.
//
//   Result<std::string> sig = ed25519Sign(priv64, message);
//   bool good = ed25519Verify(pub32, sig.value, message);
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// Cofactorless: valid exactly when the encoding of [S]B - [k]A equals the signature's
// first 32 bytes. Refuses a signature whose last byte has any of its top three bits set or
// whose scalar is not below the group order, and public key bytes that decode to no curve
// point. The key is read by the common decoding (OpenSSL's and the other nodes'): y is
// taken modulo p, so y >= p is accepted, and x = 0 with the sign bit set is accepted.
bool ed25519Verify(std::string_view pub32, std::string_view sig64, std::string_view message);
// 64-byte signature with a 64-byte private key (seed followed by public key; the public
// half is derived again from the seed). kInvalid "wallet private key damaged" for another
// length; OpenSSL failures otherwise.
Result<std::string> ed25519Sign(std::string_view priv64, std::string_view message);

}  // namespace kestrel
