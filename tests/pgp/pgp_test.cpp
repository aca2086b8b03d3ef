// The GnuPG runner, listings, node identity, key inspection, signing and verification,
// against the real gpg (and small stand-in scripts where gpg's own behaviour is not the
// point).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "pgp/gpg.h"
#include "pgp/identity.h"
#include "support/pgp/gpg_home.h"

namespace kestrel {
namespace {

using test::PrivateTempArea;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kMarkerOnlyBlock =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nqANQR1A=\n-----END PGP PUBLIC KEY BLOCK-----\n";

// A key made directly with gpg for the tests: an Ed25519 primary key and, optionally, an
// Ed25519 signing subkey.
struct TestKey {
  std::string home;
  std::string fpr;
  std::string subFpr;
  std::string pub;
};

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

// One private temporary area per test process, the node identity and a second key made
// on first use, and the final checks that nothing was left behind.
class GpgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { area_ = std::make_unique<PrivateTempArea>(); }
  void TearDown() override {
    // Homes are registered before anything is made in them, so a test that failed half
    // way still has its agent stopped here; a home that never came to be has none.
    for (const auto& home : homes_) {
      if (std::filesystem::exists(home)) {
        EXPECT_FALSE(stopAgent(home)) << home;
      }
    }
    EXPECT_THAT(test::kestrelEntries(area_->path()), IsEmpty());
    EXPECT_THAT(test::agentsUnder(area_->path()), IsEmpty());
    area_.reset();
  }

  static GpgEnvironment& get() { return *instance; }
  const std::string& area() const { return area_->path(); }
  void ownHome(const std::string& home) { homes_.push_back(home); }

  const PGPIdentity& identity() {
    if (!identity_) {
      ownHome(area() + "/node one/data/gpg-node-identity");
      Result<PGPIdentity> id = setupPGP(area() + "/node one/data");
      EXPECT_FALSE(id.err) << id.err.message();
      identity_ = std::make_unique<PGPIdentity>(id.value);
    }
    return *identity_;
  }

  // A second key with a signing subkey, in its own home.
  const TestKey& other() {
    if (!other_) {
      TestKey k;
      std::string dir = area() + "/other";
      ::mkdir(dir.c_str(), 0700);
      k.home = dir + "/gnupg";
      ::mkdir(k.home.c_str(), 0700);
      ownHome(k.home);
      const std::vector<std::string> pass = {"--pinentry-mode", "loopback", "--passphrase", ""};
      auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> a = pass;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
      };
      Result<std::string> r =
          gpgRun(k.home, with({"--quick-generate-key", "Other Test Key <other@test.invalid>", "ed25519", "sign", "0"}));
      EXPECT_FALSE(r.err) << r.err.message();
      std::vector<std::string> fprs = parseFingerprints(gpgRun(k.home, {"--with-colons", "--list-keys"}).value);
      EXPECT_EQ(fprs.size(), 1u);
      k.fpr = fprs.at(0);
      r = gpgRun(k.home, with({"--quick-add-key", k.fpr, "ed25519", "sign", "0"}));
      EXPECT_FALSE(r.err) << r.err.message();
      fprs = parseFingerprints(gpgRun(k.home, {"--with-colons", "--list-keys"}).value);
      EXPECT_EQ(fprs.size(), 2u);
      k.subFpr = fprs.at(1);
      k.pub = gpgRun(k.home, {"--armor", "--export", k.fpr}).value;
      other_ = std::make_unique<TestKey>(k);
    }
    return *other_;
  }

  static GpgEnvironment* instance;

 private:
  std::unique_ptr<PrivateTempArea> area_;
  std::unique_ptr<PGPIdentity> identity_;
  std::unique_ptr<TestKey> other_;
  std::vector<std::string> homes_;
};

GpgEnvironment* GpgEnvironment::instance =
    static_cast<GpgEnvironment*>(::testing::AddGlobalTestEnvironment(new GpgEnvironment));

GpgEnvironment& env() { return GpgEnvironment::get(); }

std::vector<std::string> leftovers() { return test::kestrelEntries(env().area()); }

// ---------------------------------------------------------------------------------------
// Listings

TEST(ParseFingerprints, TableOfListingLines) {
  const std::string fpr40 = "0123456789abcdef0123456789abcdef01234567";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    std::string listing;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fpr:::::::::" + fpr40 + ":\n", {upper}},
      {"fpr:::::::::" + fpr40, {upper}},               // exactly ten fields
      {"fpr:::::::::" + fpr40.substr(1) + ":\n", {}},  // 39 characters
      {"fpr:::::::::" + fpr40 + "8:\n", {}},           // 41 characters
      {"fpr::::::::" + fpr40 + "\n", {}},              // nine fields
      {"fpr:::::::::" + fpr40 + "\r\n", {}},           // CR stays in the tenth field
      {"fpr:::::::::" + fpr40 + ":\r\n", {upper}},     // CR in the eleventh field
      {"FPR:::::::::" + fpr40 + ":\n", {}},            // record type is exact
      {" fpr:::::::::" + fpr40 + ":\n", {}},
      {"fp2:::::::::" + fpr40 + ":\n", {}},
      {"pub:::::::::" + fpr40 + ":\n", {}},
      {"", {}},
      {"fpr:::::::::zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz:\n", {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}},
      // A primary key and its subkey, then a second key: listing order, duplicates kept.
      {"pub:-:255:22:AAAA:1:::-:::scSC:::::ed25519:::0:\nfpr:::::::::" + std::string(40, 'a') +
           ":\nuid:-::::1::X::Name::::::::::0:\nsub:-:255:22:BBBB:1::::::s:::::ed25519::\nfpr:::::::::" +
           std::string(40, 'b') + ":\npub:::\nfpr:::::::::" + std::string(40, 'a') + ":\n",
       {std::string(40, 'A'), std::string(40, 'B'), std::string(40, 'A')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFingerprints(c.listing), c.want) << c.listing;
  }
}

TEST(GpgPathOperand, OnlyRelativeDashPathsChange) {
  EXPECT_EQ(gpgPathOperand("-sig.asc"), "./-sig.asc");
  EXPECT_EQ(gpgPathOperand("-"), "./-");
  EXPECT_EQ(gpgPathOperand("--output=x"), "./--output=x");
  EXPECT_EQ(gpgPathOperand("sig.asc"), "sig.asc");
  EXPECT_EQ(gpgPathOperand(" -sig.asc "), " -sig.asc ");
  EXPECT_EQ(gpgPathOperand("/tmp/-x"), "/tmp/-x");
  EXPECT_EQ(gpgPathOperand(""), "");
}

// ---------------------------------------------------------------------------------------
// The runner, with a stand-in "gpg" script first on the PATH.

class StubGpg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env().area() + "/stub";
    ::mkdir(dir_.c_str(), 0700);
    path_.emplace("PATH", (dir_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str());
  }
  void TearDown() override {
    path_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void stub(const std::string& body) { test::writeScript(dir_ + "/gpg", body); }

  std::string dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(StubGpg, ArgumentsOutputOrderEnvironmentAndInput) {
  ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
  stub(
      "for a in \"$@\"; do echo \"[$a]\"; done\n"
      "echo to-err >&2\n"
      "echo to-out\n"
      "echo again-err >&2\n"
      "echo \"stdin-bytes=$(wc -c)\"\n"
      "tr '\\0' '\\n' < /proc/$$/environ | grep '^LC_ALL='\n"
      "tr '\\0' '\\n' < /proc/$$/environ | tail -n 1\n");
  Result<std::string> r = gpgRun("/some home", {"--with-colons", "", "two words", "--list-keys"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value,
            "[--homedir]\n[/some home]\n[--batch]\n[--yes]\n[--no-tty]\n[--with-colons]\n[]\n[two words]\n"
            "[--list-keys]\nto-err\nto-out\nagain-err\nstdin-bytes=0\nLC_ALL=C\nLC_ALL=C\n");
}

TEST_F(StubGpg, FailuresCarryTrimmedOutputAndExitStatus) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exit 2\n", "gpg: : exit status 2"},
      {"printf '\\n  first line\\n' ; echo ' second  ' >&2; exit 1\n", "gpg: first line\n second: exit status 1"},
      {"echo partial; kill -9 $$\n", "gpg: partial: signal: killed"},
  };
  for (const auto& c : cases) {
    stub(c.body);
    Result<std::string> r = gpgRun("home", {"--list-keys"});
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_TRUE(r.value.empty());
    EXPECT_FALSE(r.err.inner().ok()) << "the run error stays available";
  }
}

TEST_F(StubGpg, NonExecutableCandidateIsSkipped) {
  test::writeAll(dir_ + "/gpg", "#!/bin/sh\necho stub\n");
  ::chmod((dir_ + "/gpg").c_str(), 0644);
  ScopedEnv path("PATH", dir_.c_str());
  EXPECT_EQ(gpgRun("home", {}).err.message(), kGpgNotFound);
}

TEST_F(StubGpg, SignReturnsTheReadErrorWhenNoSignatureWasWritten) {
  stub("exit 0\n");
  PGPIdentity id{env().area() + "/unused-home", std::string(40, 'A'), "pub"};
  Result<std::string> r = id.sign("payload");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.notFound()) << r.err.message();
  EXPECT_THAT(r.err.message(), HasSubstr("challenge.asc"));
  EXPECT_TRUE(r.value.empty());
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(StubGpg, SignPassesItsArgumentsAndReturnsTheFileContent) {
  // The stand-in writes its own argument list as the "signature".
  stub(
      "out=\"\"; prev=\"\"\n"
      "for a in \"$@\"; do if [ \"$prev\" = --output ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
      "for a in \"$@\"; do echo \"[$a]\"; done > \"$out\"\n");
  PGPIdentity id{"/node/home", "ABCDEF0123456789ABCDEF0123456789ABCDEF01", "pub"};
  Result<std::string> r = id.sign("payload");
  ASSERT_FALSE(r.err) << r.err.message();
  std::regex want(
      "\\[--homedir\\]\n\\[/node/home\\]\n\\[--batch\\]\n\\[--yes\\]\n\\[--no-tty\\]\n"
      "\\[--pinentry-mode\\]\n\\[loopback\\]\n\\[--passphrase\\]\n\\[\\]\n\\[--armor\\]\n\\[--local-user\\]\n"
      "\\[ABCDEF0123456789ABCDEF0123456789ABCDEF01\\]\n\\[--detach-sign\\]\n\\[--output\\]\n"
      "\\[/.*/kestrel-pgp-sign-[^/]+/challenge\\.asc\\]\n\\[/.*/kestrel-pgp-sign-[^/]+/challenge\\.bin\\]\n");
  EXPECT_TRUE(std::regex_match(r.value, want)) << r.value;
  EXPECT_THAT(leftovers(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// No gpg on the PATH.

TEST(GpgMissing, EveryOperationReportsItAndLeavesNothing) {
  const PGPIdentity& id = env().identity();
  const std::string pub = id.Public;
  const std::string sig = id.sign("payload").value;
  ASSERT_FALSE(sig.empty());

  std::string emptyDir = env().area() + "/empty-bin";
  ::mkdir(emptyDir.c_str(), 0700);
  // A gpg reachable only through a relative PATH entry (the current directory) is not used.
  std::string relDir = env().area() + "/rel-bin";
  ::mkdir(relDir.c_str(), 0700);
  test::writeScript(relDir + "/gpg", "echo should not run\n");

  for (const char* pathValue : {emptyDir.c_str(), "", static_cast<const char*>(nullptr), ".:rel-bin"}) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(env().area().c_str()), 0);
    {
      ScopedEnv path("PATH", pathValue);
      const std::string msg(kGpgNotFound);
      EXPECT_EQ(gpgRun(id.Home, {"--list-keys"}).err.message(), msg);
      EXPECT_EQ(setupPGP(env().area() + "/never-made").err.message(), msg);
      EXPECT_EQ(importedFingerprint(pub).err.message(), msg);
      EXPECT_EQ(id.sign("payload").err.message(), msg);
      EXPECT_EQ(verifyPGP(pub, id.Fingerprint, sig, "payload").message(), msg);
    }
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_THAT(leftovers(), IsEmpty());
  }
  std::error_code ec;
  std::filesystem::remove_all(env().area() + "/never-made", ec);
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
