// OpenPGP services through the external `gpg` tool: the runner, key listings, the node's
// identity, announced-key inspection, challenge signing and verification.
// Nothing here takes a lock; every call may run concurrently with others.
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
  Result<std::string> Sign(std::string_view payload) const;
};

// The message of a missing gpg executable.
inline constexpr std::string_view kGpgNotFound =
    "GnuPG/Gpg4win executable not found on PATH (required for PGP peer authentication)";
// Searched for in verification output, followed by the fingerprint and one blank.
inline constexpr std::string_view kValidSigPrefix = "[GNUPG:] VALIDSIG ";
// Size limits of the parts of a peer's proof, in bytes (inclusive).
inline constexpr size_t kMaxPublicKeyBytes = 32768;
inline constexpr size_t kMaxSignatureBytes = 16384;
inline constexpr size_t kMaxPayloadBytes = 8192;

// Runs gpg with "--homedir home --batch --yes --no-tty" + args, environment + LC_ALL=C,
// empty standard input; returns standard output and error as written.
// "GnuPG/Gpg4win executable not found on PATH (required for PGP peer authentication)",
// "gpg: %s: %w".
Result<std::string> gpgRun(const std::string& home, const std::vector<std::string>& args);
// The fingerprints (tenth field, upper-cased) of the "fpr" records of a colon listing,
// in listing order.
std::vector<std::string> parseFingerprints(std::string_view listing);
// Finds or creates the node's signing key in <dataDir>/gpg-node-identity (0700).
// Leaves the home's gpg-agent running when gpg started one; see stopAgent.
Result<PGPIdentity> setupPGP(const std::string& dataDir);
// The first fingerprint GnuPG lists for a key block, inspected in a throw-away home.
Result<std::string> importedFingerprint(std::string_view armoredKey);
// Success only for a good signature over payload by the primary key with the asserted
// fingerprint (any case), with publicKey as the only key known.
Error verifyPGP(std::string_view publicKey, std::string_view fingerprint, std::string_view signature,
                std::string_view payload);

// Ends the gpg-agent that gpg may have started for home (a no-op when none runs).
// Call it when a home that signed or generated keys is no longer used.
Error stopAgent(const std::string& home);

// A file path as a gpg operand that reads the same file but can never be taken for an
// option: a relative path that begins with "-" gets "./" in front; others are unchanged.
std::string gpgPathOperand(const std::string& path);

// ASCII upper case (a-z only).
std::string asciiUpper(std::string_view text);

}  // namespace kestrel
