// The project key the program carries: its armoured form and its pinned fingerprint. The
// commands that print it and verify releases with it are tested in tests/main.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pgp/identity.h"
#include "projectkey/projectkey.h"
#include "support/pgp/gpg_home.h"

namespace kestrel {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(ProjectKey, BlockFormAndPinnedFingerprintAgree) {
  // The area is declared first so it outlives the key import, and the last two checks look in it
  // for leftover entries and agents.
  test::PrivateTempArea area;
  EXPECT_EQ(projectPublicKey.size(), 1321u);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < projectPublicKey.size()) {
    size_t end = projectPublicKey.find("\r\n", start);
    // The assert must stop the test here: with npos, end + 2 would wrap round to 1 and the loop
    // would start again near the beginning.
    ASSERT_NE(end, std::string_view::npos) << "every line ends with CR LF";
    lines.emplace_back(projectPublicKey.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines.front(), "-----BEGIN PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(lines[1], "");
  // The bound leaves out the last three lines (short final data line, checksum, END), so with 23
  // lines it checks 2 to 19.
  for (size_t i = 2; i + 3 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("="));
  EXPECT_EQ(lines.back(), "-----END PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(projectPublicKey.find('\n'), projectPublicKey.find("\r\n") + 1);

  Result<std::string> fpr = importedFingerprint(projectPublicKey);
  ASSERT_FALSE(fpr.err) << fpr.err.message();
  EXPECT_EQ(fpr.value, projectFingerprint);
  // Dropping 24 of the 40 hex digits leaves the last 16, the long key ID.
  EXPECT_EQ(projectKeyID, projectFingerprint.substr(24));
  EXPECT_EQ(std::string(kValidSigPrefix).size() + projectFingerprint.size() + 1, 59u);
  EXPECT_THAT(test::kestrelEntries(area.path()), IsEmpty());
  EXPECT_THAT(test::agentsUnder(area.path()), IsEmpty());
}

}  // namespace
}  // namespace kestrel
