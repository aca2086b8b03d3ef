// The GnuPG runner (with a stand-in "gpg" script first on the PATH, and with no gpg at
// all) and the parsing of its key listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "gpg_environment.h"
#include "pgp/gpg.h"
#include "support/pgp/gpg_home.h"

namespace kestrel {
namespace {

using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------
// Listings

TEST(ParseFingerprints, TableOfListingLines) {
  // The listings give the digits in lower case and the table wants them in upper case, so these
  // tests also pin the case conversion.
  const std::string fpr40 = "0123456789abcdef0123456789abcdef01234567";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    std::string listing;
    std::vector<std::string> want;
  };
  // Nine colons after "fpr" put the text in the tenth field, which must be 40 characters long;
  // with eight colons it lands in the ninth and the line is skipped. The row of z's shows that the
  // length is tested but not that the characters are hex digits.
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
  // A leading dash would make gpg read the operand as an option, and a lone "-" as standard input.
  // The "./" in front names the same file without that meaning.
  EXPECT_EQ(gpgPathOperand("-sig.asc"), "./-sig.asc");
  EXPECT_EQ(gpgPathOperand("-"), "./-");
  EXPECT_EQ(gpgPathOperand("--output=x"), "./--output=x");
  EXPECT_EQ(gpgPathOperand("sig.asc"), "sig.asc");
  // The first character is a space, not a dash, so the operand stays as it is and is not trimmed.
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
    // The old PATH stays behind the stub directory because the scripts need tools such as wc, tr
    // and grep. An unset PATH is taken as empty, since a null pointer must not be joined to a
    // string.
    path_.emplace("PATH", (dir_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str());
  }
  void TearDown() override {
    // The override ends before the directory it points to is removed.
    path_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void stub(const std::string& body) { test::writeScript(dir_ + "/gpg", body); }

  std::string dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(StubGpg, ArgumentsOutputOrderEnvironmentAndInput) {
  // A foreign locale in the parent shows that the runner replaces the value: grep prints every
  // LC_ALL entry the child got, so a second one would add a line to the output.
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
  // The runner puts its own five arguments before the caller's, keeps empty and spaced arguments
  // whole, and collects both output streams in the order written. The last two lines come from
  // grep and from tail, so LC_ALL=C is also the last variable in the environment.
  EXPECT_EQ(r.value,
            "[--homedir]\n[/some home]\n[--batch]\n[--yes]\n[--no-tty]\n[--with-colons]\n[]\n[two words]\n"
            "[--list-keys]\nto-err\nto-out\nagain-err\nstdin-bytes=0\nLC_ALL=C\nLC_ALL=C\n");
}

TEST_F(StubGpg, FailuresCarryTrimmedOutputAndExitStatus) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The message is "gpg: ", the trimmed output, ": " and the status. Trimming touches only the two
  // ends: in the second case the newline and the space before "second" survive. With no output the
  // two colons stand side by side.
  const std::vector<Case> cases = {
      {"exit 2\n", "gpg: : exit status 2"},
      {"printf '\\n  first line\\n' ; echo ' second  ' >&2; exit 1\n", "gpg: first line\n second: exit status 1"},
      {"echo partial; kill -9 $$\n", "gpg: partial: signal: killed"},
  };
  for (const auto& c : cases) {
    stub(c.body);
    Result<std::string> r = gpgRun("home", {"--list-keys"});
    EXPECT_EQ(r.err.message(), c.want);
    // On failure the output is found only in the error text, not in the value.
    EXPECT_TRUE(r.value.empty());
    EXPECT_FALSE(r.err.inner().ok()) << "the run error stays available";
  }
}

TEST_F(StubGpg, NonExecutableCandidateIsSkipped) {
  test::writeAll(dir_ + "/gpg", "#!/bin/sh\necho stub\n");
  ::chmod((dir_ + "/gpg").c_str(), 0644);
  // PATH holds only the stub directory here, so an installed gpg further along cannot be picked up
  // and hide the skipped candidate.
  ScopedEnv path("PATH", dir_.c_str());
  EXPECT_EQ(gpgRun("home", {}).err.message(), kGpgNotFound);
}

TEST_F(StubGpg, SignReturnsTheReadErrorWhenNoSignatureWasWritten) {
  // The exit status alone does not make a signature: sign() still has to read the output file, and
  // that read fails here.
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
  // The empty passphrase must arrive as an argument of its own, and the input file comes last.
  // Only the end of the temporary directory's name varies from run to run.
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
  // The identity and the signature need the real gpg, so both are made before PATH changes. With
  // valid inputs, the missing program is the only reason left for the calls below to fail.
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
    // From here the entries "." and "rel-bin" resolve inside the area, so the script in rel-bin
    // would be found if relative entries were searched.
    ASSERT_EQ(::chdir(env().area().c_str()), 0);
    {
      ScopedEnv path("PATH", pathValue);
      const std::string msg(kGpgNotFound);
      // These checks do not end the test when they fail, so the working directory is still
      // restored below.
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
  // The setups that failed may have left this directory; a path that does not exist is no error
  // for remove_all.
  std::filesystem::remove_all(env().area() + "/never-made", ec);
}

}  // namespace
}  // namespace kestrel
