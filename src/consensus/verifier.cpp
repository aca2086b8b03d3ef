// The plain Ed25519 signature verifier.
#include "consensus/verifier.h"

#include "consensus/ed25519.h"

namespace kestrel {

// Ignores the digest and builds the message on every call, so each call costs a full verification.
bool SignatureVerifier::verify(std::string_view pub32, std::string_view sig64, const Digest&,
                               const std::function<std::string()>& message) const {
  return ed25519Verify(pub32, sig64, message());
}

const SignatureVerifier& directVerifier() {
  // Built on first use, which C++ makes thread-safe.
  static const SignatureVerifier direct;
  return direct;
}

}  // namespace kestrel
