// End-to-end checks of the Kestrel-Core executable: what it writes and how it exits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/run.h"

extern char** environ;

namespace kestrel {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with the given arguments, standard input empty, output captured in files
// of a temporary directory.
Outcome runBinary(const std::vector<std::string>& words) {
  char tmpl[] = "/tmp/kestrel-cli-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  std::filesystem::path root(dir);
  const std::string outPath = (root / "out").string(), errPath = (root / "err").string();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv{KESTREL_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  Outcome o;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, KESTREL_BINARY, &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc == 0) {
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  o.out = slurp(outPath);
  o.err = slurp(errPath);
  std::filesystem::remove_all(root);
  return o;
}

TEST(Binary, HelpWritesExactly1089BytesAndExitsZero) {
  Outcome o = runBinary({"help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.size(), 1089u);
  EXPECT_EQ(o.out, kHelpText);
  EXPECT_EQ(o.err, "");
}

TEST(Binary, UnknownCommandFailsWithOneErrorLine) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Help"}, "ERROR: unknown command \"Help\"; run 'help'\n"},
      {{"", "help"}, "ERROR: unknown command \"\"; run 'help'\n"},
      {{"x\ty\"z"}, "ERROR: unknown command \"x\\ty\\\"z\"; run 'help'\n"},
  };
  for (const auto& [words, want] : cases) {
    Outcome o = runBinary(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, want);
  }
}

TEST(Binary, FlagParseErrorShowsReasonListingAndErrorLine) {
  Outcome o = runBinary({"mine", "--blocks", "ten"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "invalid value \"ten\" for flag -blocks: parse error\n"
            "Usage of mine:\n"
            "  -blocks int\n"
            "    \tcount of local test blocks (default 1)\n"
            "  -data string\n"
            "    \tdata directory (default \"Data\")\n"
            "ERROR: invalid value \"ten\" for flag -blocks: parse error\n");
}

TEST(Binary, HelpFlagOfACommandFails) {
  Outcome o = runBinary({"status", "--help"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Usage of status:\n"
            "  -rpc string\n"
            "    \tlocal RPC endpoint (default \"127.0.0.1:18445\")\n"
            "ERROR: flag: help requested\n");
}

}  // namespace
}  // namespace kestrel
