// End-to-end checks of the Kestrel-Core executable: what it writes and how it exits.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "main/run.h"
#include "support/main/built_program.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

// Starts the built program as a separate process for each case, waits for it to end and compares
// its exit status and both output streams with exact text. The status stays -1 when the program is
// still running after the wait or did not exit normally, so it cannot pass for a real exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with the given arguments, standard input empty, output captured in files
// of a temporary directory.
Outcome runBinary(const std::vector<std::string>& words) {
  // Declared before the program so that it is destroyed after it; the output files must exist
  // until they have been read.
  test::TempDir dir;
  test::Program p(dir.path(), words);
  std::optional<int> ws = p.wait();
  EXPECT_TRUE(ws.has_value()) << "still running";
  Outcome o;
  if (ws) o.status = WIFEXITED(*ws) ? WEXITSTATUS(*ws) : -1;
  o.out = p.out();
  o.err = p.err();
  return o;
}

TEST(Binary, HelpWritesExactly1089BytesAndExitsZero) {
  Outcome o = runBinary({"help"});
  EXPECT_EQ(o.status, 0);
  // The fixed size catches a change to kHelpText itself, which the comparison below would follow
  // without complaint.
  EXPECT_EQ(o.out.size(), 1089u);
  EXPECT_EQ(o.out, kHelpText);
  EXPECT_EQ(o.err, "");
}

TEST(Binary, UnknownCommandFailsWithOneErrorLine) {
  // Command names match case exactly, an empty first word is not skipped in favour of the next,
  // and tabs and quotes are escaped so that the error stays on one line.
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
  // The reason is expected twice, before the listing and in the final error line, all on standard
  // error.
  EXPECT_EQ(o.err,
            "invalid value \"ten\" for flag -blocks: parse error\n"
            "Usage of mine:\n"
            "  -blocks int\n"
            "    \tcount of local test blocks (default 1)\n"
            "  -data string\n"
            "    \tdata directory (default \"Data\")\n"
            "  -json\n"
            "    \tprint the result as one line of JSON\n"
            "  -log-level string\n"
            "    \tlowest level of the lines logged: error, warn, info or debug (default \"info\")\n"
            "  -quiet\n"
            "    \tlog warnings and errors only (log-level warn)\n"
            "ERROR: invalid value \"ten\" for flag -blocks: parse error\n");
}

TEST(Binary, HelpFlagOfACommandFails) {
  Outcome o = runBinary({"status", "--help"});
  // Help asked for through a flag counts as a failure, unlike the help command, which exits with 0
  // and writes to standard output.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Usage of status:\n"
            "  -json\n"
            "    \tprint the status object on one line\n"
            "  -rpc string\n"
            "    \tlocal RPC endpoint (default \"127.0.0.1:18445\")\n"
            "ERROR: flag: help requested\n");
}

}  // namespace
}  // namespace kestrel
