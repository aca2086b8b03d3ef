// The pinned project key and release verification against the real gpg, with the signed
// fixture under fixtures/ (and stand-in gpg scripts where the point is what the code does
// with gpg's answer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "support/base/paths.h"
#include "base/strings.h"
#include "main/commands.h"
#include "pgp/gpg.h"
#include "pgp/identity.h"
#include "projectkey/projectkey.h"
#include "support/main/console.h"
#include "support/pgp/gpg_home.h"

namespace kestrel {
namespace {

using test::PrivateTempArea;
using test::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Namespace-scope strings in one file are initialised in the order they are written, so the two
// below can build on this one. Moving it under them would make them read an unconstructed string.
const std::string kFixtures = kestrel::test::sourceDir() + "/tests/projectkey/fixtures";
const std::string kRelease = kFixtures + "/release.txt";
const std::string kReleaseSig = kFixtures + "/release.txt.asc";

// One instance serves the whole test program. The private temporary area exists from before the
// first test until after the last, so tests share its directory and must choose file names that do
// not disturb each other.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { area_ = std::make_unique<PrivateTempArea>(); }
  void TearDown() override {
    // Generating and using a key makes gpg start an agent for that home. It is stopped only if
    // foreignSignature() made the home, and it has to happen before the check below that no agent
    // is left under the area.
    if (!otherHome_.empty()) {
      EXPECT_FALSE(stopAgent(otherHome_));
    }
    // Both checks need the path held by area_, so they come before the reset.
    EXPECT_THAT(test::kestrelEntries(area_->path()), IsEmpty());
    EXPECT_THAT(test::agentsUnder(area_->path()), IsEmpty());
    area_.reset();
  }
  const std::string& area() const { return area_->path(); }

  // A detached signature over the release fixture by a key that is not the project key.
  const std::string& foreignSignature() {
    // The key and signature are made on first use and the path is remembered, so later calls cost
    // nothing and tests that never ask do not pay for key generation.
    if (foreignSig_.empty()) {
      otherHome_ = area() + "/other-gnupg";
      ::mkdir(otherHome_.c_str(), 0700);
      // Loopback pinentry with an empty passphrase keeps gpg from prompting, which would hang an
      // unattended run. The final "0" means the key does not expire.
      Result<std::string> r =
          gpgRun(otherHome_, {"--pinentry-mode", "loopback", "--passphrase", "", "--quick-generate-key",
                              "Not Kestrel <not@test.invalid>", "ed25519", "sign", "0"});
      EXPECT_FALSE(r.err) << r.err.message();
      std::string out = area() + "/foreign.asc";
      // No signing key is named: the home holds a single secret key, so gpg's default choice is
      // the one just generated.
      r = gpgRun(otherHome_, {"--pinentry-mode", "loopback", "--passphrase", "", "--armor", "--detach-sign", "--output",
                              out, kRelease});
      EXPECT_FALSE(r.err) << r.err.message();
      foreignSig_ = out;
    }
    return foreignSig_;
  }

  static Environment* instance;

 private:
  std::unique_ptr<PrivateTempArea> area_;
  std::string otherHome_;
  std::string foreignSig_;
};

// Registration happens during static initialisation, before RUN_ALL_TESTS. GoogleTest takes
// ownership of the object and hands back the same pointer as its base type, hence the cast;
// nothing here may delete it.
Environment* Environment::instance = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

Environment& env() { return *Environment::instance; }
// Tests leave files of their own in the area, changed.txt for one, and still expect this list to
// be empty.
std::vector<std::string> leftovers() { return test::kestrelEntries(env().area()); }

// Runs body with the working directory set to dir.
template <class F>
void inDirectory(const std::string& dir, F body) {
  // The working directory belongs to the whole process, so the old one is saved and restored for
  // the tests that follow. A fatal assertion inside a lambda passed as body leaves only the
  // lambda, so the way back is still taken.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(::chdir(cwd), 0);
}

// ---------------------------------------------------------------------------------------
// The carried key.

TEST(ProjectKey, ContentIsOneEd25519KeyWithThreeSha512UserIDsAndAnEncryptionSubkey) {
  std::string home = env().area() + "/inspect";
  ::mkdir(home.c_str(), 0700);
  std::string keyFile = env().area() + "/project.asc";
  test::writeAll(keyFile, std::string(projectPublicKey));
  // With show-only gpg lists the key without adding it to the keyring of this home.
  Result<std::string> listing = gpgRun(home, {"--with-colons", "--import-options", "show-only", "--import", keyFile});
  ASSERT_FALSE(listing.err) << listing.err.message();
  std::vector<std::string> kinds;
  std::stringstream ss(listing.value);
  for (std::string line; std::getline(ss, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    // Adjacent colons yield empty fields, which keeps the positions fixed: "a::b" splits into "a",
    // "" and "b". In gpg's listing index 3 is the algorithm and index 11 the capabilities.
    for (std::string field; std::getline(ls, field, ':');) f.push_back(field);
    if (f.empty()) continue;
    if (f[0] == "pub" || f[0] == "sub") kinds.push_back(f[0] + " algo " + f[3] + " caps " + f[11]);
    if (f[0] == "uid") kinds.push_back("uid");
  }
  // Algorithm 22 is EdDSA and 18 is ECDH. Small letters are what the key itself may do, here sign
  // and certify; capitals sum up the whole key, where E comes from the subkey. ElementsAre also
  // fixes the order and rules out further records.
  EXPECT_THAT(kinds, ::testing::ElementsAre("pub algo 22 caps scESC", "uid", "uid", "uid", "sub algo 18 caps e"));

  Result<std::string> packets = gpgRun(home, {"--list-packets", keyFile});
  ASSERT_FALSE(packets.err) << packets.err.message();
  // Counts occurrences in the packet dump, resuming one character after each hit.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = packets.value.find(needle); at != std::string::npos; at = packets.value.find(needle, at + 1)) ++n;
    return n;
  };
  // A subkey is dumped under a different heading, so this matches primary keys only.
  EXPECT_EQ(count(":public key packet:\n\tversion 4, algo 22"), 1u);
  EXPECT_EQ(count("sigclass 0x13"), 3u);    // positive certifications of the user IDs
  EXPECT_EQ(count("sigclass 0x18"), 1u);    // the subkey binding
  EXPECT_EQ(count("digest algo 10,"), 4u);  // every signature made with SHA-512
  // Three certifications and one binding make four, so this total shows that the block carries no
  // other signature, such as a revocation.
  EXPECT_EQ(count(":signature packet:"), 4u);
  // With an error_code the removal reports failure instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(ProjectKey, InfoPrintsFiveLines) {
  std::ostringstream out;
  ASSERT_FALSE(projectKeyInfo(out));
  EXPECT_EQ(out.str(),
            "KESTREL PROJECT OpenPGP PUBLIC KEY\n"
            "Fingerprint: F4B1B383DBB2BCC9781E3FF9E6CDCD9D8CA6AACF\n"
            "Key ID: E6CDCD9D8CA6AACF\n"
            "This public key is for project/release verification, NOT for whitelisting peers.\n"
            "Three user IDs belong to ONE primary key. Source UID spelling is preserved.\n");

  // The command handler writes the same to its console's output.
  test::StringConsole captured;
  Error e = cmdProjectKey(captured);
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(captured.out.str(), out.str());
  EXPECT_THAT(leftovers(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Release verification with the real gpg.

TEST(VerifyRelease, FixtureSignatureIsValid) {
  std::ostringstream out;
  Error e = verifyReleaseWithProjectKey(kRelease, kReleaseSig, out);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(out.str(), "VALID Kestrel project-key detached signature: " + kRelease + "\n");

  test::StringConsole captured;
  e = cmdVerifyRelease(captured, kRelease, kReleaseSig);
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(captured.out.str(), out.str());
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(VerifyRelease, OneChangedByteIsABadSignature) {
  std::string content = test::readAll(kRelease);
  // An empty fixture would make size() - 1 below wrap round to a huge index.
  ASSERT_FALSE(content.empty());
  for (size_t at : {size_t{0}, content.size() / 2, content.size() - 1}) {
    std::string changed = content;
    // Flipping the lowest bit gives a different byte every time and keeps the length. For a file
    // of 10 bytes the changed positions would be 0, 5 and 9.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    std::string path = env().area() + "/changed.txt";
    test::writeAll(path, changed);
    std::ostringstream out;
    Error e = verifyReleaseWithProjectKey(path, kReleaseSig, out);
    EXPECT_THAT(e.message(), StartsWith("gpg: "));
    EXPECT_THAT(e.message(), HasSubstr("BAD signature"));
    EXPECT_THAT(e.message(), EndsWith(": exit status 1"));
    EXPECT_EQ(out.str(), "") << "nothing printed on failure";
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(VerifyRelease, SignatureByAnotherKeyOrMissingFilesFail) {
  // The four failing calls share this stream, so the one check at the end shows that none of them
  // printed anything.
  std::ostringstream out;
  // The signature itself is sound, but its key is not among those gpg is given for the check, so
  // the answer is a missing key and not a bad signature.
  Error foreign = verifyReleaseWithProjectKey(kRelease, env().foreignSignature(), out);
  EXPECT_THAT(foreign.message(), StartsWith("gpg: "));
  EXPECT_THAT(foreign.message(), HasSubstr("No public key"));

  Error missingFile = verifyReleaseWithProjectKey(env().area() + "/no-such-file", kReleaseSig, out);
  EXPECT_THAT(missingFile.message(), StartsWith("gpg: "));
  Error missingSig = verifyReleaseWithProjectKey(kRelease, env().area() + "/no-such.asc", out);
  EXPECT_THAT(missingSig.message(), StartsWith("gpg: "));
  // The key block itself is not a signature.
  std::string keyAsSig = env().area() + "/key-as-sig.asc";
  test::writeAll(keyAsSig, std::string(projectPublicKey));
  EXPECT_THAT(verifyReleaseWithProjectKey(kRelease, keyAsSig, out).message(), StartsWith("gpg: "));
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(VerifyRelease, PathsAreReadUnchangedAndPrintedTrimmed) {
  std::string dir = env().area() + "/paths";
  ::mkdir(dir.c_str(), 0700);
  // Only the padded names exist, so a success shows that gpg was given them unchanged.
  test::writeAll(dir + "/ release.txt\t ", test::readAll(kRelease));
  test::writeAll(dir + "/  release.txt.asc", test::readAll(kReleaseSig));
  // Names that begin with a dash are still read as files, never taken for options.
  test::writeAll(dir + "/-release.txt", test::readAll(kRelease));
  test::writeAll(dir + "/--output=x.asc", test::readAll(kReleaseSig));
  test::writeAll(dir + "/-", test::readAll(kReleaseSig));
  // Relative names are needed here: an absolute path starts with a slash, so neither the leading
  // blank nor the leading dash would come first.
  inDirectory(dir, [&] {
    std::ostringstream out;
    Error e = verifyReleaseWithProjectKey(" release.txt\t ", "  release.txt.asc", out);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(out.str(), "VALID Kestrel project-key detached signature: release.txt\n");

    std::ostringstream dashOut;
    e = verifyReleaseWithProjectKey("-release.txt", "--output=x.asc", dashOut);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(dashOut.str(), "VALID Kestrel project-key detached signature: -release.txt\n");

    std::ostringstream stdinOut;
    // gpg tools commonly read "-" as standard input. The file of that name holds the good
    // signature, so success means the file was read.
    e = verifyReleaseWithProjectKey("-release.txt", "-", stdinOut);
    EXPECT_FALSE(e) << e.message() << " (\"-\" is the file of that name)";
  });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_THAT(leftovers(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// What the code does with gpg's answers and with its absence.

TEST(VerifyRelease, MissingPathsStartNothing) {
  std::string emptyDir = env().area() + "/empty-bin";
  ::mkdir(emptyDir.c_str(), 0700);
  // With no gpg to find and no usable temporary directory, going any further would give another
  // error. Getting the message about the arguments therefore proves that they are checked first.
  ScopedEnv path("PATH", emptyDir.c_str());
  ScopedEnv tmp("TMPDIR", (env().area() + "/does/not/exist").c_str());
  const std::vector<std::pair<std::string, std::string>> cases = {{"", kReleaseSig}, {kRelease, ""}, {"", ""}};
  for (const auto& [file, sig] : cases) {
    std::ostringstream out;
    EXPECT_EQ(verifyReleaseWithProjectKey(file, sig, out).message(), "provide --file and --signature");
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out;
  // With both paths given the call does go on, and fails at the missing temporary area.
  EXPECT_TRUE(verifyReleaseWithProjectKey(kRelease, kReleaseSig, out).notFound());
}

TEST(VerifyRelease, WithoutGpgOnThePath) {
  // The directory may already exist from the test above; mkdir's result is ignored, so either test
  // can run alone or in any order.
  std::string emptyDir = env().area() + "/empty-bin";
  ::mkdir(emptyDir.c_str(), 0700);
  ScopedEnv path("PATH", emptyDir.c_str());
  // TMPDIR is left usable here, unlike above, so the failure comes from looking up gpg. The
  // leftovers check then covers whatever was created before that point.
  std::ostringstream out;
  EXPECT_EQ(projectKeyInfo(out).message(), kGpgNotFound);
  EXPECT_EQ(verifyReleaseWithProjectKey(kRelease, kReleaseSig, out).message(), kGpgNotFound);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(leftovers(), IsEmpty());
}

// Puts a directory holding only a scripted gpg on PATH, so the code under test runs the script and
// the test decides what gpg answers. Each test gets a new directory.
class ProjectStubGpg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env().area() + "/stub";
    ::mkdir(dir_.c_str(), 0700);
    path_.emplace("PATH", dir_.c_str());
  }
  void TearDown() override {
    // PATH is restored before its directory is removed, and before the fixture object itself is
    // destroyed.
    path_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_THAT(leftovers(), IsEmpty());
  }
  // Each call replaces the previous script, so a test can change the answer between calls. Bodies
  // should keep to shell builtins such as printf and echo, because PATH offers no other programs.
  void stub(const std::string& body) { test::writeScript(dir_ + "/gpg", body); }

  std::string dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(ProjectStubGpg, StatusLineDecidesTheVerdict) {
  const std::string fpr(projectFingerprint);
  std::string lower = fpr;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string refused = "signature is not verified by the pinned Kestrel project signing key";
  struct Case {
    std::string printed;
    bool valid;
  };
  // The refused cases each miss by one thing: the key ID alone (characters 24 to 39 of the 40), no
  // blank after the fingerprint, one digit too many, and the pinned fingerprint present only as
  // the last field while another key stands first.
  const std::vector<Case> cases = {
      {"[GNUPG:] VALIDSIG " + fpr + " 2025-03-02 1740906000 0 4 0 22 10 00 " + fpr + "\n", true},
      {"[gnupg:] validsig " + lower + " x\n", true},  // compared in upper case
      {"[GNUPG:] GOODSIG " + fpr.substr(24) + " Kestrel\n", false},
      {"[GNUPG:] VALIDSIG " + fpr + "\n", false},  // no blank after the fingerprint
      {"[GNUPG:] VALIDSIG " + fpr + "0 x\n", false},
      {"[GNUPG:] VALIDSIG 0123456789ABCDEF0123456789ABCDEF01234567 x x x x x x x x " + fpr + " \n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The script ends with a successful printf in every case, so gpg's exit status is the same
    // throughout and only the printed text can change the verdict. Single quotes pass it on
    // unaltered, so a case must not contain one.
    stub("printf '%s' '" + c.printed + "'\n");
    std::ostringstream out;
    Error e = verifyReleaseWithProjectKey(kRelease, kReleaseSig, out);
    if (c.valid) {
      EXPECT_FALSE(e) << c.printed << e.message();
      EXPECT_EQ(out.str(), "VALID Kestrel project-key detached signature: " + kRelease + "\n");
    } else {
      EXPECT_EQ(e.message(), refused) << c.printed;
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(ProjectStubGpg, KeyInfoRefusesAnotherFingerprint) {
  // A well-formed record of 40 digits, so it is accepted as a fingerprint and fails only in the
  // comparison with the pinned one.
  stub("echo 'fpr:::::::::0123456789ABCDEF0123456789ABCDEF01234567:'\n");
  std::ostringstream out;
  EXPECT_EQ(projectKeyInfo(out).message(), "embedded Kestrel project key fingerprint mismatch");
  EXPECT_EQ(out.str(), "");
  // The right fingerprint cut to 39 digits does not count as one, so the error is that none was
  // found, not a mismatch.
  stub("echo 'fpr:::::::::" + asciiUpper(projectFingerprint).substr(0, 39) + "::'\n");
  EXPECT_EQ(projectKeyInfo(out).message(), "no OpenPGP fingerprint in supplied public key");
}

}  // namespace
}  // namespace kestrel
