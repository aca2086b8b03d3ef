// OpenPGP services through the external `gpg` tool: the runner, key listings, the node's
// identity, announced-key inspection, challenge signing and verification.
// Nothing here takes a lock; every call may run concurrently with others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrel {

struct PGPIdentity {
  std::string Home;         // <data dir>/gpg-node-identity
  std::string Fingerprint;  // 40 upper-case characters
  std::string Public;       // the export output, holding the armored public key block

  // ASCII-armored detached signature over payload, made in Home.
  Result<std::string> Sign(std::string_view payload) const;
};

// Runs gpg with "--homedir home --batch --yes --no-tty" + args, environment + LC_ALL=C,
// empty standard input; returns standard output and error as written.
// "GnuPG/Gpg4win executable not found on PATH (required for PGP peer authentication)",
// "gpg: %s: %w".
Result<std::string> gpgRun(const std::string& home, const std::vector<std::string>& args);
std::vector<std::string> parseFingerprints(std::string_view listing);
Result<PGPIdentity> setupPGP(const std::string& dataDir);
Result<std::string> importedFingerprint(std::string_view armoredKey);
Error verifyPGP(std::string_view publicKey, std::string_view fingerprint, std::string_view signature,
                std::string_view payload);

}  // namespace kestrel
