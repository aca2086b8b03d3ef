// Key listings, the node identity, announced-key inspection, challenge signatures and
// their verification.
#include "pgp/identity.h"

#include <sys/random.h>

#include <cerrno>

#include "base/strings.h"
#include "pgp/gpg.h"
#include "pgp/tempdir.h"
#include "store/data_dir.h"
#include "store/file.h"

namespace kestrel {

namespace {

constexpr const char* kUserIDDomain = "testnet.kestrel.invalid";
// The name of the GnuPG home inside a throw-away directory.
constexpr std::string_view kThrowawayHome = "gnupg";

// Empty pieces are kept, since colon records are read by field position: "a::b" gives "a", "",
// "b", and empty input gives one empty piece. The pieces are views into s, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Eight random bytes as hex text, used to tell generated user IDs apart. The loop is there because
// getrandom may be interrupted or return fewer bytes than asked for.
Result<std::string> nodeIdentifier() {
  unsigned char raw[8];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return toHex(raw, sizeof raw);
}

}  // namespace

std::vector<std::string> parseFingerprints(std::string_view listing) {
  std::vector<std::string> out;
  for (std::string_view line : split(listing, '\n')) {
    std::vector<std::string_view> fields = split(line, ':');
    // The count is tested first because fields[9] exists only from ten fields on. The filter also
    // drops gpg's own messages, which gpgRun returns mixed with the listing, and fingerprints that
    // are not 40 characters long.
    if (fields.size() < 10 || fields[0] != "fpr" || fields[9].size() != 40) continue;
    out.push_back(asciiUpper(fields[9]));
  }
  return out;
}

// The key is looked up before one is made, so later calls on the same home reuse it. When several
// secret keys exist, the first one listed becomes the identity.
Result<PGPIdentity> setupPGP(const std::string& dataDir) {
  std::string home = DataDir(dataDir).identityHome();
  if (Error e = makeDirs(home)) return e;

  const std::vector<std::string> listArgs = {"--with-colons", "--list-secret-keys"};
  Result<std::string> listing = gpgRun(home, listArgs);
  if (listing.err) return listing.err;
  std::vector<std::string> fprs = parseFingerprints(listing.value);

  if (fprs.empty()) {
    Result<std::string> id = nodeIdentifier();
    if (id.err) return id.err;
    std::string uid =
        strprintf("Kestrel TESTNET Node %s <node-%s@%s>", id.value.c_str(), id.value.c_str(), kUserIDDomain);
    // Loopback pinentry with an empty passphrase lets gpg create the key with nobody to ask;
    // sign() relies on that same empty passphrase. The last argument, 0, means the key does not
    // expire.
    Result<std::string> gen = gpgRun(home, {"--pinentry-mode", "loopback", "--passphrase", "", "--quick-generate-key",
                                            uid, "ed25519", "sign", "0"});
    if (gen.err) return gen.err;
    listing = gpgRun(home, listArgs);
    if (listing.err) return listing.err;
    fprs = parseFingerprints(listing.value);
  }
  if (fprs.empty()) return Error("no usable OpenPGP signing key");

  Result<std::string> exported = gpgRun(home, {"--armor", "--export", fprs[0]});
  if (exported.err) return exported.err;
  // The captured text includes gpg's messages, so a successful exit alone does not show that a key
  // was exported.
  if (exported.value.find("BEGIN PGP PUBLIC KEY BLOCK") == std::string::npos) {
    return Error("PGP export missing public key armor");
  }
  PGPIdentity ident;
  ident.Home = home;
  ident.Fingerprint = fprs[0];
  ident.Public = std::move(exported.value);
  return ident;
}

Result<std::string> importedFingerprint(std::string_view armoredKey) {
  ScopedTempDir tmp;
  if (Error e = tmp.create("kestrel-pgp-show-")) return e;
  Result<std::string> home = tmp.makeThrowawayHome(kThrowawayHome);
  if (home.err) return home.err;
  std::string keyFile = tmp.join("pub.asc");
  if (Error e = writePrivateFile(keyFile, armoredKey)) return e;
  // show-only lists the key without storing it in the keyring. A primary key's record precedes
  // those of its subkeys, so the first fingerprint is a primary one.
  Result<std::string> out =
      gpgRun(home.value, {"--with-colons", "--import-options", "show-only", "--import", gpgPathOperand(keyFile)});
  if (out.err) return out.err;
  std::vector<std::string> fprs = parseFingerprints(out.value);
  if (fprs.empty()) return Error(ErrorCode::kInvalid, "no OpenPGP fingerprint in supplied public key");
  return fprs[0];
}

Result<std::string> PGPIdentity::sign(std::string_view payload) const {
  ScopedTempDir tmp;
  if (Error e = tmp.create("kestrel-pgp-sign-")) return e;
  std::string payloadFile = tmp.join("challenge.bin");
  std::string sigFile = tmp.join("challenge.asc");
  if (Error e = writePrivateFile(payloadFile, payload)) return e;
  // The signature goes to a file because gpgRun's result would mix it with gpg's messages.
  Result<std::string> out =
      gpgRun(Home, {"--pinentry-mode", "loopback", "--passphrase", "", "--armor", "--local-user", Fingerprint,
                    "--detach-sign", "--output", gpgPathOperand(sigFile), gpgPathOperand(payloadFile)});
  if (out.err) return out.err;
  return readFile(sigFile);
}

Error verifyPGP(std::string_view publicKey, std::string_view fingerprint, std::string_view signature,
                std::string_view payload) {
  // Checked before any file is written or gpg is started, so oversized input costs little; a key
  // of 32768 bytes passes, one of 32769 does not.
  if (publicKey.size() > kMaxPublicKeyBytes || signature.size() > kMaxSignatureBytes ||
      payload.size() > kMaxPayloadBytes) {
    return Error(ErrorCode::kInvalid, "PGP handshake message size exceeded");
  }
  ScopedTempDir tmp;
  if (Error e = tmp.create("kestrel-pgp-verify-")) return e;
  Result<std::string> home = tmp.makeThrowawayHome(kThrowawayHome);
  if (home.err) return home.err;
  std::string keyFile = tmp.join("pub.asc");
  std::string sigFile = tmp.join("sig.asc");
  std::string payloadFile = tmp.join("payload.bin");
  if (Error e = writePrivateFile(keyFile, publicKey)) return e;
  if (Error e = writePrivateFile(sigFile, signature)) return e;
  if (Error e = writePrivateFile(payloadFile, payload)) return e;

  Result<std::string> imported = gpgRun(home.value, {"--with-colons", "--import", gpgPathOperand(keyFile)});
  if (imported.err) return imported.err;
  Result<std::string> listing = gpgRun(home.value, {"--with-colons", "--list-keys"});
  if (listing.err) return listing.err;
  std::vector<std::string> fprs = parseFingerprints(listing.value);
  std::string asserted = asciiUpper(fingerprint);
  if (fprs.empty() || fprs[0] != asserted) return Error(ErrorCode::kInvalid, "PGP fingerprint mismatch");

  Result<std::string> verified =
      gpgRun(home.value, {"--status-fd", "1", "--verify", gpgPathOperand(sigFile), gpgPathOperand(payloadFile)});
  if (verified.err) return verified.err;
  // gpg's exit status says only that some key in the home made a good signature. publicKey may
  // hold several keys, so the VALIDSIG line must also name the asserted one; the final blank ends
  // the match at the full fingerprint.
  std::string wanted = std::string(kValidSigPrefix) + asserted + " ";
  if (asciiUpper(verified.value).find(wanted) == std::string::npos) {
    return Error(ErrorCode::kInvalid, "PGP signature did not validate against the asserted primary fingerprint");
  }
  return Error();
}

Error stopAgent(const std::string& home) { return gpgconfRun(home, {"--kill", "gpg-agent"}); }

}  // namespace kestrel
