/*
 * Holds an armored OpenPGP public key and uses it for two things: printing the key's details and
 * checking a detached signature over a file. Neither path relies on the user's own keyring; the
 * key is written to a temporary directory and read by gpg under a throw-away home each time. Both
 * then compare what gpg reports with projectFingerprint, which has to be in upper case because the
 * text it is compared with is upper-cased first. Output is written only after the checks have
 * passed.
 */
#include "projectkey/projectkey.h"

#include "base/strings.h"
#include "pgp/gpg.h"
#include "pgp/identity.h"
#include "pgp/tempdir.h"

namespace kestrel {

// User IDs: "Kestrel Core Release Signing (TESTNET ONLY, not for peers)
// <signing@kestrel-core.invalid>", "Kestrel Core Project (release and source signing)
// <releases@kestrel-core.invalid>", "KESTREL project key <pgp-keys@kestrel-core.invalid>";
// self-certifications with SHA-512. The secret key exists nowhere any more.
const std::string_view projectPublicKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n"
    "\r\n"
    "mDMEZ8L2wBYJKwYBBAHaRw8BAQdAtbadBbYxH9HAqh9tWKnxOtzdABAghDUGL08M\r\n"
    "pAoQkgm0WUtlc3RyZWwgQ29yZSBSZWxlYXNlIFNpZ25pbmcgKFRFU1RORVQgT05M\r\n"
    "WSwgbm90IGZvciBwZWVycykgPHNpZ25pbmdAa2VzdHJlbC1jb3JlLmludmFsaWQ+\r\n"
    "iJAEExYKADgWIQT0sbOD27K8yXgeP/nmzc2djKaqzwUCZ8L2wAIbAwULCQgHAgYV\r\n"
    "CgkICwIEFgIDAQIeAQIXgAAKCRDmzc2djKaqz6qxAP4r9XG+hFQdhfEejnNQ+NYR\r\n"
    "mMtWsb4+Xu2H3TwLloJNrwEAwVzvV4PpJoEkUjmrpr/8sEXvO8NvMXfdWhr8QfrI\r\n"
    "zAW0UUtlc3RyZWwgQ29yZSBQcm9qZWN0IChyZWxlYXNlIGFuZCBzb3VyY2Ugc2ln\r\n"
    "bmluZykgPHJlbGVhc2VzQGtlc3RyZWwtY29yZS5pbnZhbGlkPoiQBBMWCgA4FiEE\r\n"
    "9LGzg9uyvMl4Hj/55s3NnYymqs8FAmfC9sACGwMFCwkIBwIGFQoJCAsCBBYCAwEC\r\n"
    "HgECF4AACgkQ5s3NnYymqs+V0wEA34lgzOhsEGUkRepMkxv8oqNPtF5yGDOz96+j\r\n"
    "ssGc8V8A/3HS1hCgUH13Gfo9am1hmIex91ZA3SBvmDDisRnyEMsEtDNLRVNUUkVM\r\n"
    "IHByb2plY3Qga2V5IDxwZ3Ata2V5c0BrZXN0cmVsLWNvcmUuaW52YWxpZD6IkAQT\r\n"
    "FgoAOBYhBPSxs4PbsrzJeB4/+ebNzZ2MpqrPBQJnwvbAAhsDBQsJCAcCBhUKCQgL\r\n"
    "AgQWAgMBAh4BAheAAAoJEObNzZ2MpqrPS0gA/A0hRdJ+qQbvnPBYA7VJdmsHn4RW\r\n"
    "C0K/AKzFatBBm9sPAP0T/htf3srx5emIRexoHODiCAPrWyP9YCs3hFdp6YC6Cbg4\r\n"
    "BGfC9sASCisGAQQBl1UBBQEBB0B9Pl1tR2VpWsmZYGILyty/1EIyUya0k9wRGEEW\r\n"
    "7RjWdwMBCAeIeAQYFgoAIBYhBPSxs4PbsrzJeB4/+ebNzZ2MpqrPBQJnwvbAAhsM\r\n"
    "AAoJEObNzZ2MpqrPMPoBALoan0a8zOaB1mO9mei43axqYho4c5m5YYCOIg1Xt1Ki\r\n"
    "AP0fYHU0+6bvpD/sjVzFuidR0geRoDdrrm+PbMkGjSUrDw==\r\n"
    "=GivT\r\n"
    "-----END PGP PUBLIC KEY BLOCK-----\r\n";

Error projectKeyInfo(std::ostream& out) {
  Result<std::string> fpr = importedFingerprint(projectPublicKey);
  if (fpr.err) return fpr.err;
  // Catches the embedded block and the separate fingerprint constant drifting apart: replacing one
  // without the other makes this call fail before anything is printed.
  if (fpr.value != projectFingerprint) {
    return Error(ErrorCode::kInvalid, "embedded Kestrel project key fingerprint mismatch");
  }
  out << "KESTREL PROJECT OpenPGP PUBLIC KEY\n"
      << "Fingerprint: " << fpr.value << "\n"
      << "Key ID: " << projectKeyID << "\n"
      << "This public key is for project/release verification, NOT for whitelisting peers.\n"
      << "Three user IDs belong to ONE primary key. Source UID spelling is preserved.\n";
  out.flush();
  return Error();
}

Error verifyReleaseWithProjectKey(const std::string& file, const std::string& signature, std::ostream& out) {
  // An empty path would reach gpg as an empty operand, so it is refused before any directory is
  // made.
  if (file.empty() || signature.empty()) return Error(ErrorCode::kInvalid, "provide --file and --signature");
  ScopedTempDir tmp;
  if (Error e = tmp.create("kestrel-project-verify-")) return e;
  Result<std::string> home = tmp.makeThrowawayHome("gpg");
  if (home.err) return home.err;
  std::string keyFile = tmp.join("project.asc");
  if (Error e = writePrivateFile(keyFile, projectPublicKey)) return e;
  // The home starts without keys, so this block is all that gpg can check the signature against.
  Result<std::string> imported = gpgRun(home.value, {"--import", gpgPathOperand(keyFile)});
  if (imported.err) return imported.err;
  // Paths from the command line that begin with "-" are given as "./-..." so gpg cannot
  // read them as options; the same files are read.
  Result<std::string> verified =
      gpgRun(home.value, {"--status-fd", "1", "--verify", gpgPathOperand(signature), gpgPathOperand(file)});
  // A bad signature or one by an unknown key ends here, since gpg then exits with a failure
  // status.
  if (verified.err) return verified.err;
  // The first field after the VALIDSIG prefix is the fingerprint of the key that made the
  // signature. The blank at the end keeps a longer fingerprint that merely starts the same from
  // matching.
  std::string wanted = std::string(kValidSigPrefix) + std::string(projectFingerprint) + " ";
  if (asciiUpper(verified.value).find(wanted) == std::string::npos) {
    return Error(ErrorCode::kInvalid, "signature is not verified by the pinned Kestrel project signing key");
  }
  out << "VALID Kestrel project-key detached signature: " << trimAsciiSpace(file) << "\n";
  out.flush();
  return Error();
}

}  // namespace kestrel
