// The node's OpenPGP identity and the checks of other nodes' keys, through the external
// `gpg` tool (gpg.h): key listings, the node's signing key in its data directory,
// announced-key inspection, challenge signing and verification, and ending the gpg-agent
// of a home.
//
//   Result<PGPIdentity> id = setupPGP(dataDir);            // <dataDir>/gpg-node-identity
//   Result<std::string> sig = id.value.sign(transcript);
//   Error bad = verifyPGP(peerKey, peerFingerprint, peerSignature, transcript);
//   stopAgent(id.value.Home);                              // when the node stops
//
// Nothing here takes a lock; every call may run concurrently with others. Every call runs
// gpg, so none may be made while holding a lock that others wait for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrel {

struct PGPIdentity {
  std::string Home;         // <data dir>/gpg-node-identity
  std::string Fingerprint;  // 40 upper-case characters
  std::string Public;       // the export output, holding the armored public key block

  // ASCII-armored detached signature over payload, made in Home. Works in a private
  // "kestrel-pgp-sign-" temporary directory that is gone on return. Safe to call from
  // several threads at once on one identity.
  Result<std::string> sign(std::string_view payload) const;
};

// Searched for in verification output, followed by the fingerprint and one blank.
inline constexpr std::string_view kValidSigPrefix = "[GNUPG:] VALIDSIG ";
// Size limits of the parts of a peer's proof, in bytes (inclusive).
inline constexpr size_t kMaxPublicKeyBytes = 32768;
inline constexpr size_t kMaxSignatureBytes = 16384;
inline constexpr size_t kMaxPayloadBytes = 8192;

// The fingerprints (tenth field, upper-cased) of the "fpr" records of a colon listing,
// in listing order.
std::vector<std::string> parseFingerprints(std::string_view listing);
// Finds or creates the node's signing key in the data directory's GnuPG home
// (DataDir::identityHome(), 0700). Leaves the home's gpg-agent running when gpg started
// one; see stopAgent.
Result<PGPIdentity> setupPGP(const std::string& dataDir);
// The first fingerprint GnuPG lists for a key block, inspected in a throw-away home.
Result<std::string> importedFingerprint(std::string_view armoredKey);
// Success only for a good signature over payload by the primary key with the asserted
// fingerprint (any case), with publicKey as the only key known. Refusals are kInvalid.
Error verifyPGP(std::string_view publicKey, std::string_view fingerprint, std::string_view signature,
                std::string_view payload);

// Ends the gpg-agent that gpg may have started for home (a no-op when none runs).
// Call it when a home that signed or generated keys is no longer used.
Error stopAgent(const std::string& home);

}  // namespace kestrel
