// The wallet file and the atomic writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "store/file.h"
#include "store/wallet_file.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, with no wallet in it at first. The members are initialised in
// declaration order, dir from tmp and path from dir, so that order must be kept.
class WalletTest : public ::testing::Test {
 protected:
  static unsigned mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller reads or loads it.
  static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const std::string& p) { return readFile(p).value; }

  // The wallet file text with one member's value replaced.
  static std::string withMember(const WalletFile& w, const std::string& key, const std::string& value) {
    // Going through the encoder keeps the rest of the text well formed, so a load that fails does
    // so because of the one changed member. A key that matches no member leaves the copy as it
    // was.
    WalletFile copy = w;
    if (key == "type") copy.Type = value;
    if (key == "public_key") copy.PublicKey = value;
    if (key == "private_key") copy.PrivateKey = value;
    if (key == "address") copy.Address = value;
    return encodeWallet(copy);
  }

  test::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = dir + "/wallet.TESTNET.json";
};

TEST_F(WalletTest, CreateWritesSixLinesAndLoadsBack) {
  auto w = createWallet(path);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.value.Type, "ED25519-TESTNET-ONLY");
  EXPECT_EQ(w.value.PublicKey.size(), 64u);
  EXPECT_EQ(w.value.PrivateKey.size(), 128u);
  // The private key is 64 bytes in hex: digits 0 to 63 are the seed and digits 64 to 127 repeat
  // the public key. LoadChecks relies on this layout when it picks which digit to change.
  EXPECT_EQ(w.value.PrivateKey.substr(64), w.value.PublicKey);
  std::string pub;
  // The address is derived from the 32 raw bytes of the public key, not from its hex text, hence
  // the decoding first.
  ASSERT_TRUE(fromHex(w.value.PublicKey, pub));
  EXPECT_EQ(w.value.Address, owner(pub));
  EXPECT_TRUE(validOwner(w.value.Address));

  const std::string text = read(path);
  const std::string expected = "{\n  \"type\": \"ED25519-TESTNET-ONLY\",\n  \"public_key\": \"" + w.value.PublicKey +
                               "\",\n  \"private_key\": \"" + w.value.PrivateKey + "\",\n  \"address\": \"" +
                               w.value.Address + "\"\n}";
  EXPECT_EQ(text, expected);
  // Six lines hold five newlines, because the text ends at the closing brace without one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".new"));

  auto loaded = loadWallet(path);
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  EXPECT_EQ(loaded.value, w.value);
  // A second wallet must come from a fresh key, not repeat the first.
  EXPECT_NE(createWallet(dir + "/second.json").value.PublicKey, w.value.PublicKey);
}

TEST_F(WalletTest, LoadChecks) {
  WalletFile w = createWallet(path).value;
  std::string lastDigitChanged = w.PrivateKey;
  // The last digit belongs to the public half of the private key, so this breaks its match with
  // the public_key member. Choosing between two digits guarantees a real change whatever was
  // there.
  lastDigitChanged.back() = lastDigitChanged.back() == '0' ? '1' : '0';
  std::string seedDigitChanged = w.PrivateKey;
  // The first digit belongs to the seed. The load still succeeds, so it does not derive the public
  // key from the seed again to compare them.
  seedDigitChanged[0] = seedDigitChanged[0] == '0' ? '1' : '0';
  std::string upperPriv = w.PrivateKey;
  // toupper is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& ch : upperPriv) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upperPub = w.PublicKey;
  for (char& ch : upperPub) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string otherAddress = w.Address;
  otherAddress[0] = otherAddress[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, text, message;  // empty message: loads
  };
  // The private key is decoded from hex, so its case does not matter, while an upper-case public
  // key is a mismatch. Dropping one digit leaves an odd count, and dropping two leaves 63 whole
  // bytes; both lengths are refused as damaged.
  const std::vector<Case> cases = {
      {"type changed", withMember(w, "type", "something else"), ""},
      {"type removed",
       "{\"public_key\":\"" + w.PublicKey + "\",\"private_key\":\"" + w.PrivateKey + "\",\"address\":\"" + w.Address +
           "\"}",
       ""},
      {"members reordered, key in capitals",
       "{\"ADDRESS\":\"" + w.Address + "\",\"private_key\":\"" + w.PrivateKey + "\",\"public_key\":\"" + w.PublicKey +
           "\",\"memo\":1}",
       ""},
      {"upper-case private key", withMember(w, "private_key", upperPriv), ""},
      {"seed digit changed (not detected)", withMember(w, "private_key", seedDigitChanged), ""},
      {"127 digits", withMember(w, "private_key", w.PrivateKey.substr(1)), "wallet private key damaged"},
      {"126 digits", withMember(w, "private_key", w.PrivateKey.substr(2)), "wallet private key damaged"},
      {"empty private key", withMember(w, "private_key", ""), "wallet private key damaged"},
      {"not hex", withMember(w, "private_key", std::string(128, 'g')), "wallet private key damaged"},
      {"missing private key", "{\"public_key\":\"" + w.PublicKey + "\",\"address\":\"" + w.Address + "\"}",
       "wallet private key damaged"},
      {"public-key half changed", withMember(w, "private_key", lastDigitChanged),
       "wallet public key or address mismatch"},
      {"upper-case public key", withMember(w, "public_key", upperPub), "wallet public key or address mismatch"},
      {"address differs", withMember(w, "address", otherAddress), "wallet public key or address mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(path, tc.text);
    auto r = loadWallet(path);
    if (tc.message.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), tc.message);
      EXPECT_EQ(read(path), tc.text) << "a damaged wallet is reported, never replaced";
    }
  }
  write(path, "{\"public_key\":");
  EXPECT_TRUE(loadWallet(path).err);
  write(path, "{\"public_key\":5}");
  EXPECT_TRUE(loadWallet(path).err);
  auto missing = loadWallet(dir + "/absent.json");
  ASSERT_TRUE(missing.err);
  // A missing wallet is an error that the caller can recognise, so it can be told apart from a
  // damaged one, which must not be replaced.
  EXPECT_TRUE(missing.err.notFound());
}

TEST_F(WalletTest, WriteAtomicCreatesDirectoriesAndReplacesWhole) {
  const std::string nested = dir + "/a/b/c/file.json";
  // None of a, b and c exists yet. The writer creates them with mode 0700, while the 0600 passed
  // in applies to the file alone.
  ASSERT_FALSE(writeAtomic(nested, "first version, longer", 0600));
  EXPECT_EQ(read(nested), "first version, longer");
  EXPECT_EQ(mode(dir + "/a"), 0700u);
  EXPECT_EQ(mode(dir + "/a/b/c"), 0700u);
  EXPECT_EQ(mode(nested), 0600u);
  EXPECT_FALSE(fs::exists(nested + ".new"));

  // An existing directory keeps its mode; the destination is replaced whole.
  ::chmod((dir + "/a").c_str(), 0755);
  ASSERT_FALSE(writeAtomic(nested, "second", 0600));
  // The second text is shorter than the first, so bytes left over from the old content would show
  // up here.
  EXPECT_EQ(read(nested), "second");
  EXPECT_EQ(mode(dir + "/a"), 0755u);

  // A stale ".new" file, even with a wider mode, is overwritten and the result is 0600.
  write(nested + ".new", "stale stale stale stale stale");
  ::chmod((nested + ".new").c_str(), 0644);
  ASSERT_FALSE(savePrivateJSON(nested, "{\"k\":[]}"));
  // The compact input comes back indented by two spaces, and the empty array stays on one line.
  EXPECT_EQ(read(nested), "{\n  \"k\": []\n}");
  EXPECT_EQ(mode(nested), 0600u);
  EXPECT_FALSE(fs::exists(nested + ".new"));

  // A file where a directory should be: the error comes back and nothing is written.
  write(dir + "/plain", "x");
  Error err = writeAtomic(dir + "/plain/sub/file.json", "data", 0600);
  ASSERT_TRUE(err);
  // The system's error number survives in the returned Error: plain is a regular file used as a
  // directory, which gives ENOTDIR.
  EXPECT_EQ(err.sysCode(), ENOTDIR);
  EXPECT_EQ(read(dir + "/plain"), "x");
}

TEST_F(WalletTest, WriteAtomicNeverWritesThroughALinkAtTheTemporaryName) {
  // A link planted at "<file>.new" pointing at another file: that file stays as it was,
  // and the destination becomes a regular file with the new content.
  const std::string victim = dir + "/victim";
  const std::string target = dir + "/chain.TESTNET.json";
  write(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".new").c_str()), 0);
  ASSERT_FALSE(writeAtomic(target, "new chain", 0600));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(target), "new chain");
  EXPECT_FALSE(fs::is_symlink(target));
  // symlink_status looks at the name itself, so a link left behind would be found even if it
  // pointed nowhere; a plain exists() follows links.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".new")));

  // A dangling link is not followed into creating its target either.
  ASSERT_EQ(::symlink((dir + "/created-through-link").c_str(), (target + ".new").c_str()), 0);
  ASSERT_FALSE(writeAtomic(target, "newer chain", 0600));
  EXPECT_FALSE(fs::exists(dir + "/created-through-link"));
  EXPECT_EQ(read(target), "newer chain");
}

// Here the data was written in full before the rename failed, so the temporary file is complete
// and is kept. A write that fails part way removes its file instead.
TEST_F(WalletTest, FailedRenameKeepsTheDestination) {
  // The destination is a non-empty directory: the rename fails, the ".new" file stays.
  const std::string target = dir + "/target";
  fs::create_directories(target + "/inside");
  Error err = writeAtomic(target, "data", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  EXPECT_EQ(read(target + ".new"), "data");
}

// A write that fails half way (here: past the file size limit, as a full disk would) leaves
// no partial ".new" file taking space, and the destination as it was.
TEST_F(WalletTest, FailedWriteRemovesItsPartialTemporaryFile) {
  const std::string target = dir + "/target";
  ASSERT_FALSE(writeAtomic(target, "old", 0600));
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit returns
  // EFBIG, which the writer can report.
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 100000 bytes
  // do not fit in 4096, so the write fails after the file has been started.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeAtomic(target, std::string(100000, 'x'), 0600);
  // The limit and the handler apply to the whole process. They are restored before the first
  // assertion that could leave the test early, or later tests would run under them.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sysCode(), EFBIG) << err.message();
  EXPECT_FALSE(fs::exists(target + ".new"));
  EXPECT_EQ(read(target), "old");
}

TEST_F(WalletTest, CreateWalletReportsAnUnwritablePath) {
  write(dir + "/plain", "x");
  auto w = createWallet(dir + "/plain/wallet.json");
  ASSERT_TRUE(w.err);
  // On failure the result holds an empty wallet, so no caller can go on to use keys that were not
  // saved.
  EXPECT_EQ(w.value, WalletFile{});
}

}  // namespace
}  // namespace kestrel
