// The node identity, key inspection, signing and verification against the real gpg, and
// the gpg-agents of throw-away and node homes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "gpg_environment.h"
#include "pgp/gpg.h"
#include "pgp/identity.h"
#include "support/pgp/gpg_home.h"

namespace kestrel {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kMarkerOnlyBlock =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nqANQR1A=\n-----END PGP PUBLIC KEY BLOCK-----\n";

// Signs payload in home as signer (a fingerprint; "!" forces that exact key).
std::string detachSign(const std::string& home, const std::string& signer, const std::string& payload) {
  std::string in = home + "/../payload.bin", out = home + "/../payload.asc";
  test::writeAll(in, payload);
  Result<std::string> r = gpgRun(home, {"--pinentry-mode", "loopback", "--passphrase", "", "--armor", "--local-user",
                                        signer, "--detach-sign", "--output", out, in});
  EXPECT_FALSE(r.err) << r.err.message();
  std::string sig = test::readAll(out);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  return sig;
}

// ---------------------------------------------------------------------------------------
// The node identity.

TEST(SetupPGP, CreatesPrivateHomeAndFindsTheSameKeyAgain) {
  const PGPIdentity& id = env().identity();
  EXPECT_EQ(id.Home, env().area() + "/node one/data/gpg-node-identity");
  struct stat st;
  ASSERT_EQ(::stat(id.Home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::regex_match(id.Fingerprint, std::regex("[0-9A-F]{40}"))) << id.Fingerprint;
  EXPECT_THAT(id.Public, StartsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));

  Result<PGPIdentity> again = setupPGP(env().area() + "/node one/data/");
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.value.Home, id.Home);
  EXPECT_EQ(again.value.Fingerprint, id.Fingerprint);
  EXPECT_EQ(importedFingerprint(again.value.Public).value, id.Fingerprint);

  // Exactly one secret key, signing only, no expiry, whose user ID carries one identifier twice.
  std::string listing = gpgRun(id.Home, {"--with-colons", "--list-secret-keys"}).value;
  std::vector<std::string> secs, uids;
  std::stringstream ss(listing);
  for (std::string line; std::getline(ss, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string field; std::getline(ls, field, ':');) f.push_back(field);
    if (f.size() > 11 && f[0] == "sec") secs.push_back(f[3] + "/" + f[6] + "/" + f[11]);
    if (f.size() > 9 && f[0] == "uid") uids.push_back(f[9]);
  }
  EXPECT_THAT(secs, ElementsAre("22//scSC"));  // EdDSA, no expiry date, sign capability
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(uids[0],
                       std::regex("Kestrel TESTNET Node ([0-9a-f]{16}) <node-\\1@testnet\\.kestrel\\.invalid>")))
      << uids[0];
}

TEST(SetupPGP, RelativeDataDirectoryGivesRelativeHome) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  env().ownHome(env().area() + "/rel/data/gpg-node-identity");
  ASSERT_EQ(::chdir(env().area().c_str()), 0);
  Result<PGPIdentity> id = setupPGP("rel/./data");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(id.err) << id.err.message();
  EXPECT_EQ(id.value.Home, "rel/data/gpg-node-identity");
  EXPECT_NE(id.value.Fingerprint, env().identity().Fingerprint);
}

TEST(SetupPGP, HomeThatCannotBeCreatedFails) {
  std::string file = env().area() + "/plain-file";
  test::writeAll(file, "x");
  Result<PGPIdentity> id = setupPGP(file);
  EXPECT_EQ(id.err.sysCode(), ENOTDIR) << id.err.message();
}

// ---------------------------------------------------------------------------------------
// Key inspection.

TEST(ImportedFingerprint, FirstListedFingerprintIsThePrimaryKey) {
  const TestKey& k = env().other();
  Result<std::string> fpr = importedFingerprint(k.pub);
  ASSERT_FALSE(fpr.err) << fpr.err.message();
  EXPECT_EQ(fpr.value, k.fpr);
  EXPECT_NE(k.fpr, k.subFpr);
  EXPECT_EQ(importedFingerprint(env().identity().Public).value, env().identity().Fingerprint);
  // Two keys in one block: the first one's primary key.
  EXPECT_EQ(importedFingerprint(env().identity().Public + k.pub).value, env().identity().Fingerprint);
  EXPECT_EQ(importedFingerprint(k.pub + env().identity().Public).value, k.fpr);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(ImportedFingerprint, BlocksWithoutKeys) {
  Result<std::string> marker = importedFingerprint(kMarkerOnlyBlock);
  EXPECT_EQ(marker.err.message(), "no OpenPGP fingerprint in supplied public key");
  for (std::string text : {std::string(), std::string("not a key at all\n")}) {
    Result<std::string> r = importedFingerprint(text);
    EXPECT_THAT(r.err.message(), StartsWith("gpg: "));
    EXPECT_THAT(r.err.message(), HasSubstr("no valid OpenPGP data found"));
    EXPECT_THAT(r.err.message(), ::testing::EndsWith(": exit status 2"));
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Signing and verification.

TEST(SignVerify, GoodSignatureAndWhatIsRefused) {
  const PGPIdentity& id = env().identity();
  const TestKey& other = env().other();
  const std::string payload = std::string("transcript\0with\nbytes", 21);
  Result<std::string> sig = id.sign(payload);
  ASSERT_FALSE(sig.err) << sig.err.message();
  EXPECT_THAT(sig.value, StartsWith("-----BEGIN PGP SIGNATURE-----"));

  EXPECT_FALSE(verifyPGP(id.Public, id.Fingerprint, sig.value, payload));
  std::string lower = id.Fingerprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verifyPGP(id.Public, lower, sig.value, payload)) << "asserted fingerprint in lower case";

  // Other bytes: GnuPG's bad-signature exit.
  Error bad = verifyPGP(id.Public, id.Fingerprint, sig.value, payload + "x");
  EXPECT_THAT(bad.message(), StartsWith("gpg: "));
  EXPECT_THAT(bad.message(), HasSubstr("BAD signature"));
  EXPECT_THAT(bad.message(), ::testing::EndsWith("exit status 1"));

  // A good signature by another key than the announced one.
  std::string otherSig = detachSign(other.home, other.fpr + "!", payload);
  Error foreign = verifyPGP(id.Public, id.Fingerprint, otherSig, payload);
  EXPECT_THAT(foreign.message(), StartsWith("gpg: "));
  EXPECT_THAT(foreign.message(), HasSubstr("No public key"));

  // A good signature by a signing subkey of the announced key.
  ASSERT_FALSE(verifyPGP(other.pub, other.fpr, otherSig, payload));
  std::string subSig = detachSign(other.home, other.subFpr + "!", payload);
  EXPECT_EQ(verifyPGP(other.pub, other.fpr, subSig, payload).message(),
            "PGP signature did not validate against the asserted primary fingerprint");

  // The asserted fingerprint must be the first listed one, exactly.
  const std::string mismatch = "PGP fingerprint mismatch";
  EXPECT_EQ(verifyPGP(id.Public, other.fpr, sig.value, payload).message(), mismatch);
  EXPECT_EQ(verifyPGP(id.Public, id.Fingerprint.substr(0, 39), sig.value, payload).message(), mismatch);
  EXPECT_EQ(verifyPGP(id.Public, id.Fingerprint + "0", sig.value, payload).message(), mismatch);
  EXPECT_EQ(verifyPGP(kMarkerOnlyBlock, id.Fingerprint, sig.value, payload).message(), mismatch);
  // Two keys in the block: only the first listed one counts.
  EXPECT_FALSE(verifyPGP(id.Public + other.pub, id.Fingerprint, sig.value, payload));
  EXPECT_EQ(verifyPGP(id.Public + other.pub, other.fpr, otherSig, payload).message(), mismatch);

  Error garbage = verifyPGP("garbage", id.Fingerprint, sig.value, payload);
  EXPECT_THAT(garbage.message(), StartsWith("gpg: "));

  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(SignVerify, SizeLimitsAtTheirBoundaries) {
  const PGPIdentity& id = env().identity();
  std::string payload(kMaxPayloadBytes, 'p');
  Result<std::string> sig = id.sign(payload);
  ASSERT_FALSE(sig.err) << sig.err.message();
  std::string pub = id.Public;
  ASSERT_LT(pub.size(), kMaxPublicKeyBytes);
  pub.resize(kMaxPublicKeyBytes, '\n');
  std::string paddedSig = sig.value;
  ASSERT_LT(paddedSig.size(), kMaxSignatureBytes);
  paddedSig.resize(kMaxSignatureBytes, '\n');

  // Everything exactly at its limit is accepted.
  EXPECT_FALSE(verifyPGP(pub, id.Fingerprint, paddedSig, payload));

  // One byte over any limit is refused before any directory or process: with no usable
  // temporary area and no gpg the size error is still the answer.
  const std::string sizeMsg = "PGP handshake message size exceeded";
  std::string emptyDir = env().area() + "/empty-bin";
  ::mkdir(emptyDir.c_str(), 0700);
  ScopedEnv path("PATH", emptyDir.c_str());
  ScopedEnv tmp("TMPDIR", (env().area() + "/does/not/exist").c_str());
  EXPECT_EQ(verifyPGP(pub + "\n", id.Fingerprint, paddedSig, payload).message(), sizeMsg);
  EXPECT_EQ(verifyPGP(pub, id.Fingerprint, paddedSig + "\n", payload).message(), sizeMsg);
  EXPECT_EQ(verifyPGP(pub, id.Fingerprint, paddedSig, payload + "p").message(), sizeMsg);
  // At the limits the call gets past the size test, as far as the missing temporary area.
  EXPECT_TRUE(verifyPGP(pub, id.Fingerprint, paddedSig, payload).notFound());
}

TEST(SignVerify, EightConcurrentSignaturesOnOneHome) {
  const PGPIdentity& id = env().identity();
  // Start from a home without a running agent, so the signers race to start one: the
  // stopped agent is gone before the first signer runs.
  ASSERT_FALSE(stopAgent(id.Home));
  ASSERT_THAT(test::agentsUnder(id.Home), IsEmpty());
  constexpr int kSigners = 8;
  std::vector<Result<std::string>> sigs(kSigners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSigners; ++i) {
    threads.emplace_back([&, i] { sigs[i] = id.sign("payload " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSigners; ++i) {
    ASSERT_FALSE(sigs[i].err) << i << ": " << sigs[i].err.message();
    EXPECT_FALSE(verifyPGP(id.Public, id.Fingerprint, sigs[i].value, "payload " + std::to_string(i))) << i;
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(Agents, ThrowAwayHomesNeverStartOneAndStopAgentEndsTheNodes) {
  const PGPIdentity& id = env().identity();
  Result<std::string> sig = id.sign("x");
  ASSERT_FALSE(sig.err);
  ASSERT_FALSE(verifyPGP(id.Public, id.Fingerprint, sig.value, "x"));
  ASSERT_FALSE(importedFingerprint(id.Public).err);
  // The node's home has its agent (signing needs it); no temporary home has one.
  std::vector<std::string> homes = test::liveAgentHomes();
  EXPECT_THAT(homes, ::testing::Contains(id.Home));
  for (const auto& h : homes) {
    if (h.rfind(env().area(), 0) == 0) {
      EXPECT_THAT(h, ::testing::Not(HasSubstr("/kestrel-")));
    }
  }

  ASSERT_FALSE(stopAgent(id.Home));
  EXPECT_THAT(test::agentsUnder(id.Home), IsEmpty());
  // Stopping when none runs is fine too, and starts nothing.
  EXPECT_FALSE(stopAgent(id.Home));
  EXPECT_THAT(test::agentsUnder(id.Home), IsEmpty());
}

}  // namespace
}  // namespace kestrel
