// The dispatcher's help and usage text: the help listing, each command's usage listing and
// the defaults it states, unknown command words, and the listing written with a parse error.
#include "main/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "main/flags.h"
#include "run_test_fixture.h"

namespace kestrel {
namespace {

// Every default of the table reads as its flag's kind: the usage listing of "-h" states each
// one on its flag's entry ("(default 15s)", "(default \"Data\")"), and no flag without one.
TEST_F(RunTest, EveryTableDefaultReachesItsFlag) {
  // Counts the defaults found in the listings, so that the loops cannot pass by checking nothing;
  // the bound at the end reads it.
  size_t stated = 0;
  for (const Command& c : commandTable()) {
    if (c.flags.empty()) continue;
    SCOPED_TRACE(std::string(c.name));
    // The stream is shared by the whole test and dispatch only adds to it. Without this reset, the
    // search below could hit the entry of the same flag, such as -data, in an earlier command's
    // listing.
    err.str("");
    ASSERT_EQ(dispatch({std::string(c.name), "-h"}).message(), kFlagHelpRequested);
    EXPECT_EQ(rec.called, "");
    const std::string usage = err.str();
    for (const FlagHelp& f : c.flags) {
      // A switch's name is followed directly by the line end, any other flag's by a space and its
      // type word. Searching for that delimiter too keeps a name from matching a longer one that
      // begins with it.
      const size_t at = usage.find("  -" + std::string(f.name) + (f.value == FlagValue::kNone ? "\n" : " "));
      ASSERT_NE(at, std::string::npos) << f.name;
      // An entry is two lines, the name line and a help line that starts with four spaces and a
      // tab. The end is therefore the first newline after the tab, not the first after the name.
      const size_t end = usage.find('\n', usage.find('\t', at));
      const std::string entry = usage.substr(at, end - at);
      // The type word tells how the default is written: a string default stands in quotes, an int
      // or a duration does not.
      const bool text = entry.find(" string\n") != std::string::npos;
      if (f.def.empty()) {
        // The trailing space in the pattern matters: the help of start's -config says "(default:
        // kestrel.conf ...", with a colon, and that is prose, not a stated default.
        EXPECT_EQ(entry.find("(default "), std::string::npos) << entry;
      } else {
        const std::string def = text ? quote(f.def) : std::string(f.def);
        EXPECT_NE(entry.find("(default " + def + ")"), std::string::npos) << entry;
        ++stated;
      }
    }
  }
  // A lower bound, so a new default does not break the test. The listings of mine (3), start (5),
  // send (3) and consolidate (4) reach 15 by themselves.
  EXPECT_GE(stated, 15u);
}

// A handler replaced by name and options type runs in place of the real one; a name or a
// type that does not match replaces nothing.
TEST(CommandTable, SetHandlerMatchesNameAndOptionsType) {
  std::vector<Command> table = allCommands();
  EXPECT_FALSE(setHandler<NoOptions>(table, "status", [](const NoOptions&, const Console&) { return Error(); }));
  EXPECT_FALSE(
      setHandler<StatusOptions>(table, "nosuch", [](const StatusOptions&, const Console&) { return Error(); }));
  std::string rpc;
  // The handler shows three paths at once: the parsed option comes in, text goes out through the
  // Console, and the error goes back to the caller. It holds a reference to rpc, which must
  // outlive the table's use.
  ASSERT_TRUE(setHandler<StatusOptions>(table, "status", [&rpc](const StatusOptions& o, const Console& c) {
    rpc = o.rpc;
    c.out << "ran\n";
    return Error(ErrorCode::kBusy, "recorded");
  }));
  // The list is a named vector because run takes one it can rewrite, as it does when no command
  // word is given.
  std::vector<std::string> args{"Kestrel-Core", "status", "--rpc=127.0.0.1:1"};
  std::ostringstream out, err;
  EXPECT_EQ(run(args, table, out, err).message(), "recorded");
  EXPECT_EQ(rpc, "127.0.0.1:1");
  EXPECT_EQ(out.str(), "ran\n");
  // A handler's error is only returned; run does not print it, unlike a flag error.
  EXPECT_EQ(err.str(), "");
}

// Shared by the listing test and the parse error test, so both hold the same text. The flags stand
// in alphabetical order.
const std::string kMineUsage =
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
    "    \tlog warnings and errors only (log-level warn)\n";

// Pins the exact size of the help text: a change of even one character in kHelpText needs new
// numbers here.
TEST(HelpText, NineteenLinesOf1089Bytes) {
  EXPECT_EQ(kHelpText.size(), 1089u);
  EXPECT_EQ(std::count(kHelpText.begin(), kHelpText.end(), '\n'), 19);
  // With a final newline, 19 newlines split into exactly 19 lines; text after the last newline
  // would make a twentieth.
  ASSERT_EQ(kHelpText.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in{std::string(kHelpText)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "KESTREL CORE v0.2.0 TESTNET (NOT MAINNET)");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "COMMANDS");
  // Indexes 6 to 15 are the ten command lines. Searching backwards from position 0 can only match
  // at the start, so this is a prefix test; the message counts lines from 1.
  for (size_t i = 6; i <= 15; i++) {
    EXPECT_EQ(lines[i].rfind("  Kestrel-Core.exe ", 0), 0u) << "line " << i + 1;
  }
  EXPECT_EQ(lines[12], "  Kestrel-Core.exe mine --data DataNode1 --blocks 3  (ONLY when the node is stopped)");
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[18], "Security: UNREVIEWED TESTNET ONLY. Node private keys have NO passphrases.");
}

// The first word alone decides. The words after it are not parsed, so "ten" is no bad number here
// and "-x" no unknown flag.
TEST_F(RunTest, HelpWordsPrintHelpTextEvenWithMoreArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"-h"}, {"--help"}, {"help", "mine", "--blocks", "ten"}, {"--help", "-x"}};
  for (const auto& words : cases) {
    out.str("");
    err.str("");
    // An Error tests true when it holds a failure, so this asserts success: asking for the general
    // help is not an error, while asking for one command's usage is.
    EXPECT_FALSE(dispatch(words)) << words[0];
    EXPECT_EQ(out.str(), kHelpText);
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_EQ(rec.called, "");
}

// Command words match exactly: letter case counts, a prefix such as "star" is not completed, a
// trailing space is not trimmed, and "-help" is not one of the help words.
TEST_F(RunTest, UnknownCommandWordsAreQuoted) {
  // The expected texts are raw strings, so their backslashes are literal output: the single byte
  // 0x01 in the word must come back as the four characters \x01, and a newline as \n.
  const std::pair<std::string, std::string> cases[] = {
      {"Help", R"(unknown command "Help"; run 'help')"},
      {"HELP", R"(unknown command "HELP"; run 'help')"},
      {"", R"(unknown command ""; run 'help')"},
      {"-help", R"(unknown command "-help"; run 'help')"},
      {"--mine", R"(unknown command "--mine"; run 'help')"},
      {"star", R"(unknown command "star"; run 'help')"},
      {"start ", R"(unknown command "start "; run 'help')"},
      {"a\"b\\c\x01\n", R"(unknown command "a\"b\\c\x01\n"; run 'help')"},
      {"\xFF", R"(unknown command "\xff"; run 'help')"},
  };
  for (const auto& [word, want] : cases) {
    out.str("");
    err.str("");
    EXPECT_EQ(dispatch({word, "--data", "x"}).message(), want);
    EXPECT_EQ(out.str(), "");
    // An unknown command is reported in the returned error alone; there is no listing to write, as
    // no command was found.
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_EQ(rec.called, "");
}

// The full text of each listing is pinned, so a changed help line, default or flag in the command
// table must be changed here as well.
TEST_F(RunTest, UsageListings) {
  const std::pair<std::string, std::string> cases[] = {
      {"mine", kMineUsage},
      {"start",
       "Usage of start:\n"
       "  -config string\n"
       "    \tconfiguration file to read (default: kestrel.conf in the data directory, when there)\n"
       "  -data string\n"
       "    \tnode data directory (default \"Data\")\n"
       "  -interval duration\n"
       "    \ttestnet mining cadence (default 15s)\n"
       "  -listen string\n"
       "    \tTLS P2P endpoint (default \"127.0.0.1:18444\")\n"
       "  -log-level string\n"
       "    \tlowest level of the lines logged: error, warn, info or debug (default \"info\")\n"
       "  -mine\n"
       "    \tmine blocks on this node\n"
       "  -peer string\n"
       "    \tcomma-separated trusted-on-first-use PGP bootstrap peers\n"
       "  -quiet\n"
       "    \tlog warnings and errors only (log-level warn)\n"
       "  -rpc string\n"
       "    \tlocalhost-only RPC endpoint (default \"127.0.0.1:18445\")\n"},
      {"send",
       "Usage of send:\n"
       "  -allow-high-fee\n"
       "    \taccept a fee above the amount or above 1 KRL\n"
       "  -amount string\n"
       "    \tamount in KRL\n"
       "  -data string\n"
       "    \twallet directory (default \"Data\")\n"
       "  -fee string\n"
       "    \tfee in KRL (default \"0.00001000\")\n"
       "  -json\n"
       "    \tprint {\"txid\":...} as JSON\n"
       "  -rpc string\n"
       "    \tlocal running RPC endpoint (default \"127.0.0.1:18445\")\n"
       "  -to string\n"
       "    \trecipient testnet address\n"},
      {"consolidate",
       "Usage of consolidate:\n"
       "  -data string\n"
       "    \twallet directory (default \"Data\")\n"
       "  -fee string\n"
       "    \tfee in KRL per transaction (default \"0.00001000\")\n"
       "  -json\n"
       "    \tprint one JSON object: left, transactions (inputs, amount in base units, txid)\n"
       "  -max-tx int\n"
       "    \tmost transactions to submit (default 20)\n"
       "  -rpc string\n"
       "    \tlocal running RPC endpoint (default \"127.0.0.1:18445\")\n"},
      {"tx",
       "Usage of tx:\n"
       "  -id string\n"
       "    \ttransaction ID\n"
       "  -json\n"
       "    \tprint the node's answer as JSON: amount, block, confirmations, fee, height, inputs, kind, outputs, "
       "state, txid\n"
       "  -rpc string\n"
       "    \tlocal running RPC endpoint (default \"127.0.0.1:18445\")\n"},
      {"status",
       "Usage of status:\n"
       "  -json\n"
       "    \tprint the status object on one line\n"
       "  -rpc string\n"
       "    \tlocal RPC endpoint (default \"127.0.0.1:18445\")\n"},
      {"verify-release",
       "Usage of verify-release:\n"
       "  -file string\n"
       "    \tpath to release artifact\n"
       "  -signature string\n"
       "    \tpath to detached OpenPGP signature\n"},
      {"wallet",
       "Usage of wallet:\n"
       "  -data string\n"
       "    \twallet data directory (default \"Data\")\n"
       "  -history\n"
       "    \tlist the wallet's transfers with their heights\n"
       "  -json\n"
       "    \tprint one JSON object: address, balance, height, history, immature, node, outputs, pending_in, "
       "pending_out, spendable (amounts in base units)\n"
       "  -rpc string\n"
       "    \trunning node's RPC endpoint for spendable and pending amounts\n"},
      {"validate",
       "Usage of validate:\n"
       "  -data string\n"
       "    \tdata directory (default \"Data\")\n"
       "  -json\n"
       "    \tprint the result as one line of JSON\n"},
  };
  for (const auto& [word, usage] : cases) {
    for (const char* h : {"-h", "--help"}) {
      err.str("");
      // A request for usage comes back as an error although the listing was written, so a caller
      // can tell it from a command that ran.
      EXPECT_EQ(dispatch({word, h}).message(), "flag: help requested") << word;
      EXPECT_EQ(err.str(), usage) << word;
    }
  }
  // Neither out nor rec is reset in the loop, so one check after it covers all the cases: listings
  // go to err only.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(rec.called, "");
}

TEST_F(RunTest, MineParseErrorWritesReasonAndListing) {
  // The flag is typed with two dashes but named with one in the message, whichever form was used.
  Error e = dispatch({"mine", "--blocks", "ten"});
  EXPECT_EQ(e.message(), "invalid value \"ten\" for flag -blocks: parse error");
  EXPECT_EQ(err.str(), "invalid value \"ten\" for flag -blocks: parse error\n" + kMineUsage);
  EXPECT_EQ(rec.called, "");

  err.str("");
  // Twenty digits exceed the int64_t maximum of 9223372036854775807, which has nineteen. The
  // number is well formed, so the reason differs from that for "ten".
  e = dispatch({"mine", "--blocks", "99999999999999999999"});
  EXPECT_EQ(e.message(), "invalid value \"99999999999999999999\" for flag -blocks: value out of range");
  EXPECT_EQ(err.str(), e.message() + "\n" + kMineUsage);

  err.str("");
  // The flag -interval belongs to start; mine does not know it, as each command accepts only its
  // own flags.
  e = dispatch({"mine", "--interval", "1s"});
  EXPECT_EQ(e.message(), "flag provided but not defined: -interval");
  EXPECT_EQ(err.str(), e.message() + "\n" + kMineUsage);
  EXPECT_EQ(rec.called, "");
}

}  // namespace
}  // namespace kestrel
