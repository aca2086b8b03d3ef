// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The check of one input signature as a replaceable object, so that a caller may put a
// memory of verified signatures in front of Ed25519 (the node's SignatureCache) without the
// ledger rules knowing about it. The rules take the verifier as a parameter or a Chain
// setting; the default is directVerifier(), which verifies every time.
//
//   SigningBytes signing(tx);
//   bool good = verifier.verify(pub32, sig64, signingName(txID, i),
//                               [&] { return signing.forInput(i); });   // transfer.h
//
// An implementation must answer exactly as ed25519Verify would for the message bytes: a
// verifier may remember a success, never invent one. Implementations are used by many
// threads at once when the caller shares them, so they must be thread-safe;
// directVerifier() is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "consensus/hash.h"

namespace kestrel {

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;

  // True when sig64 is a valid Ed25519 signature by pub32 (ed25519Verify's rules) of the
  // bytes that `message` returns. `messageDigest` names those bytes: two different messages
  // never get the same digest (for input signatures it is signingName, transfer.h).
  // `message` is called at most once, and only when the bytes are needed.
  virtual bool verify(std::string_view pub32, std::string_view sig64, const Digest& messageDigest,
                      const std::function<std::string()>& message) const;
};

// The plain Ed25519 verifier: verifies every call and remembers nothing. Valid for the
// whole run.
const SignatureVerifier& directVerifier();

}  // namespace kestrel
