// The demo command, run as the real program: thirteen lines, and nothing left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/base/paths.h"
#include "main/commands.h"
#include "store/file.h"
#include "support/main/console.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  // Stays -1 for a child that did not exit by itself, such as one ended by a signal, so it cannot
  // be mistaken for an exit code, which runs from 0 to 255.
  int status = -1;
  std::string out, err;
};

// Runs the program with the arguments, TMPDIR set to `tmp` and `cwd` as working directory.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& tmp, const std::string& cwd) {
  ProgramRun r;
  // The capture files live in `cwd`, the directory the tests later expect to be empty, so they
  // must be gone before this function returns.
  const std::string outPath = cwd + "/.stdout", errPath = cwd + "/.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // _exit ends the forked copy of the test process without running its exit handlers or flushing
    // its buffered output a second time. 126 means the directory could not be entered, 127 that
    // the program could not be started.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The pointers borrow from `args`, which stays alive until execv replaces the process. The
    // list must end with a null pointer, and args[0] must be the program's path.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // waitpid has returned, so the program has ended and both capture files can be read.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readFile(outPath).value;
  r.err = readFile(errPath).value;
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // temporary string.
    std::string tmpl = (fs::temp_directory_path() / "kestrel-test-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    tmp = root + "/tmp";
    cwd = root + "/cwd";
    fs::create_directories(tmp);
    fs::create_directories(cwd);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, tmp, cwd;
};

// getline drops the newline and adds no empty line after a final one: "a\nb\n" and "a\nb" both
// give two lines. The test therefore checks the last character separately.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(DemoTest, PrintsThirteenLinesAndLeavesNothing) {
  // The directory may already exist beside the binary, so the test compares its presence before
  // and after instead of demanding that it is absent.
  const bool dataDirBefore = fs::exists(fs::path(kestrel::test::binaryPath()).parent_path() / "DataNode1");
  ProgramRun first = runProgram({kestrel::test::binaryPath(), "demo"}, tmp, cwd);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const auto l = lines(first.out);
  ASSERT_EQ(l.size(), 13u) << first.out;
  EXPECT_EQ(first.out.back(), '\n');
  EXPECT_EQ(l[0], "KESTREL CORE / OFFLINE CONSENSUS DEMO (NO NETWORK, NO PGP)");
  EXPECT_EQ(l[1], "Network: kestrel-krl-testnet-02-NOT-MAINNET");
  EXPECT_EQ(l[2], "Max supply: 42,000,000 KRL (21M + 21M)");
  // Sixteen hex digits are shown. "00" and a digit up to 3 mean at least 8 + 2 = 10 leading zero
  // bits; "0[01]" in the digibyte lines means at least 4 + 3 = 7.
  EXPECT_TRUE(std::regex_match(l[3], std::regex("Block #1 bitcoin PoW 00[0-3][0-9a-f]{13}\\.\\.\\."))) << l[3];
  EXPECT_TRUE(std::regex_match(l[4], std::regex("Block #2 digibyte PoW 0[01][0-9a-f]{14}\\.\\.\\."))) << l[4];
  EXPECT_TRUE(std::regex_match(l[5], std::regex("Block #3 bitcoin, signed UTXO payment [0-9a-f]{16}\\.\\.\\.")))
      << l[5];
  EXPECT_TRUE(std::regex_match(l[6], std::regex("Block #4 digibyte PoW 0[01][0-9a-f]{14}\\.\\.\\."))) << l[6];
  EXPECT_TRUE(std::regex_match(l[7], std::regex("Recipient: [0-9a-f]{40}"))) << l[7];
  EXPECT_EQ(l[8], "Recipient balance: 1.25000000 KRL");
  EXPECT_EQ(l[9], "Issued Bitcoin-engine: 5.00000000 KRL");
  EXPECT_EQ(l[10], "Issued DigiByte-engine: 5.00000000 KRL");
  EXPECT_EQ(l[11], "Local 2-engine confirmation checkpoint: block #2 (EXPERIMENTAL, NOT FINALITY)");
  EXPECT_EQ(l[12], "This demo does not provide Bitcoin/DigiByte Core consensus or production security.");

  EXPECT_TRUE(fs::is_empty(tmp)) << "the kestrel-demo- directory is removed";
  EXPECT_TRUE(fs::is_empty(cwd)) << "no data directory is created";
  EXPECT_EQ(fs::exists(fs::path(kestrel::test::binaryPath()).parent_path() / "DataNode1"), dataDirBefore);

  // A second run: fresh keys and hashes, the same fixed figures.
  ProgramRun second = runProgram({kestrel::test::binaryPath(), "demo"}, tmp, cwd);
  ASSERT_EQ(second.status, 0) << second.err;
  const auto m = lines(second.out);
  ASSERT_EQ(m.size(), 13u);
  EXPECT_NE(m[7], l[7]);
  EXPECT_NE(m[5], l[5]);
  for (size_t i : {0, 1, 2, 8, 9, 10, 11, 12}) EXPECT_EQ(m[i], l[i]);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(DemoTest, UnusableTemporaryLocationIsAnErrorWithoutOutput) {
  ProgramRun r = runProgram({kestrel::test::binaryPath(), "demo"}, root + "/missing", cwd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(DemoTest, InProcessRunCleansUp) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied because the setenv below may invalidate the pointer. Afterwards `old` is
  // used only to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  test::StringConsole console;
  Error err = cmdDemo(console);
  const std::string out = console.out.str();
  // The environment is restored before the assertions: a failing ASSERT returns at once and would
  // leave the changed TMPDIR to later tests in this process.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines(out).size(), 13u);
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace kestrel
