// The Kestrel project's pinned OpenPGP release-signing key and the verification of release
// files against it. Release verification only: the key plays no part in peer
// authentication. Every call works in its own temporary directory; calls may run
// concurrently.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// The armored public key block (CR LF line ends): an Ed25519 primary key with three user
// IDs and a Curve25519 encryption subkey.
extern const std::string_view projectPublicKey;
// Fingerprint of that primary key as GnuPG lists it.
inline constexpr std::string_view projectFingerprint = "F4B1B383DBB2BCC9781E3FF9E6CDCD9D8CA6AACF";
// The last 16 hexadecimal digits of projectFingerprint.
inline constexpr std::string_view projectKeyID = "E6CDCD9D8CA6AACF";

// Checks that the carried block has the pinned fingerprint and prints the key's identity
// (five lines) to out. "embedded Kestrel project key fingerprint mismatch"; gpg errors.
Error projectKeyInfo(std::ostream& out);
// Verifies a detached signature over a release file against the project key alone and
// prints "VALID Kestrel project-key detached signature: <file, trimmed>" to out.
// Paths are read as given (relative ones from the current directory).
// "provide --file and --signature"; "signature is not verified by the pinned Kestrel
// project signing key"; gpg errors.
Error verifyReleaseWithProjectKey(const std::string& file, const std::string& signature, std::ostream& out);

}  // namespace kestrel
