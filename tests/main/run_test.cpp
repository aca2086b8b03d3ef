/*
 * Checks how run turns a list of command-line words into one handler call, an error or a text
 * listing. Each dispatch puts a program path in front of the test's words, builds a command table
 * whose handlers record into a shared Recorder, and passes both to run with two string streams for
 * normal and error output. The tests then read back the recorded options, the returned error and
 * both streams, so the real work of the replaced commands does not start. The recorder and the
 * streams keep their contents between calls within one test. A test that dispatches several times
 * therefore resets the recorder after a handler has run, and clears a stream before comparing it
 * again.
 */
#include "main/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "main/flags.h"

namespace kestrel {
namespace {

// Records which handler ran and with what; every handler returns `result`.
struct Recorder {
  // Empty means no handler has run. Tests for refused input rely on that, and note uses it to
  // catch a second call.
  std::string called;
  // Each optional stays empty until its handler stores a copy of the parsed options, so a test can
  // tell "not reached" from "reached with defaults". Dereferencing one after a refused dispatch
  // would be undefined behaviour.
  std::optional<StartOptions> start;
  std::optional<SendOptions> send;
  std::optional<WalletOptions> wallet;
  std::optional<ConsolidateOptions> consolidate;
  std::optional<TxOptions> tx;
  // Shared by several commands: mine, wallet, validate and repair-chain all write data. Check
  // called as well when it matters which command supplied the value.
  std::string data, rpc, file, signature;
  // Starts at -1, which differs from the flag's default of 1, so a count left unset by the handler
  // does not pass for a parsed one.
  int64_t blocks = -1;
  bool json = false;
  // Set this before dispatching: note hands it back as the handler's outcome. A default Error
  // counts as success.
  Error result;

  // Starts from the real table, so flags and defaults are the program's own and only the handlers
  // change. The lambdas capture this, so the Recorder must outlive the returned table. Names and
  // option types must match the table's entries, because setHandler replaces nothing otherwise. A
  // command not listed here, such as version, gets no recorder.
  std::vector<Command> handlers() {
    std::vector<Command> t = allCommands();
    setHandler<NoOptions>(t, "demo", [this](const NoOptions&, const Console&) { return note("demo"); });
    setHandler<StartOptions>(t, "start", [this](const StartOptions& o, const Console&) {
      start = o;
      return note("start");
    });
    setHandler<MineOptions>(t, "mine", [this](const MineOptions& o, const Console&) {
      data = o.data;
      blocks = o.blocks;
      json = o.json;
      return note("mine");
    });
    // Stores the whole options object and also copies data into the shared field, so a test may
    // check either one.
    setHandler<WalletOptions>(t, "wallet", [this](const WalletOptions& o, const Console&) {
      wallet = o;
      data = o.data;
      return note("wallet");
    });
    setHandler<ConsolidateOptions>(t, "consolidate", [this](const ConsolidateOptions& o, const Console&) {
      consolidate = o;
      return note("consolidate");
    });
    setHandler<TxOptions>(t, "tx", [this](const TxOptions& o, const Console&) {
      tx = o;
      return note("tx");
    });
    setHandler<ValidateOptions>(t, "validate", [this](const ValidateOptions& o, const Console&) {
      data = o.data;
      json = o.json;
      return note("validate");
    });
    setHandler<SendOptions>(t, "send", [this](const SendOptions& o, const Console&) {
      send = o;
      return note("send");
    });
    setHandler<StatusOptions>(t, "status", [this](const StatusOptions& o, const Console&) {
      rpc = o.rpc;
      json = o.json;
      return note("status");
    });
    setHandler<NoOptions>(t, "project-key", [this](const NoOptions&, const Console&) { return note("project-key"); });
    setHandler<RepairChainOptions>(t, "repair-chain", [this](const RepairChainOptions& o, const Console&) {
      data = o.data;
      return note("repair-chain");
    });
    setHandler<VerifyReleaseOptions>(t, "verify-release", [this](const VerifyReleaseOptions& o, const Console&) {
      file = o.file;
      signature = o.signature;
      return note("verify-release");
    });
    return t;
  }
  // Common end of every recording handler. The check does not stop the test: a second call without
  // a reset is reported as a failure, and the newer name still replaces the older one.
  Error note(const std::string& name) {
    EXPECT_EQ(called, "") << "second handler call: " << name;
    called = name;
    return result;
  }
};

// GoogleTest builds a new fixture for each test, so the recorder and streams start empty there.
// Within a test nothing is cleared automatically.
class RunTest : public ::testing::Test {
 protected:
  // Runs the dispatcher on "Kestrel-Core" followed by `words`.
  Error dispatch(std::vector<std::string> words) {
    // Replaces the whole list, so words that run inserted during an earlier call cannot leak into
    // this one.
    args = {"/opt/kestrel/Kestrel-Core"};
    args.insert(args.end(), words.begin(), words.end());
    // The table is rebuilt for each call but points at the same rec. Assigning a fresh Recorder to
    // rec between calls keeps its address, so the captured pointers still reach it.
    return run(args, rec.handlers(), out, err);
  }

  // A member and not a local of dispatch, because run may rewrite the list and tests inspect it
  // afterwards.
  std::vector<std::string> args;
  Recorder rec;
  std::ostringstream out, err;
};

// Every default of the table reads as its flag's kind: the usage listing of "-h" states each
// one on its flag's entry ("(default 15s)", "(default \"Data\")"), and no flag without one.
TEST_F(RunTest, EveryTableDefaultReachesItsFlag) {
  // Counts the defaults actually compared, so the test cannot pass merely because the table
  // offered none.
  size_t stated = 0;
  for (const Command& c : commandTable()) {
    if (c.flags.empty()) continue;
    SCOPED_TRACE(std::string(c.name));
    // The listing goes to err and would otherwise pile up, letting a flag be found in the text of
    // an earlier command.
    err.str("");
    ASSERT_EQ(dispatch({std::string(c.name), "-h"}).message(), kFlagHelpRequested);
    EXPECT_EQ(rec.called, "");
    const std::string usage = err.str();
    for (const FlagHelp& f : c.flags) {
      // The character after the name makes the match exact: a switch ends its line there, as in "
      // -json", while a flag with a value goes on with a space and its type, as in "  -blocks
      // int". Without it a flag could match a longer name that begins the same way.
      const size_t at = usage.find("  -" + std::string(f.name) + (f.value == FlagValue::kNone ? "\n" : " "));
      ASSERT_NE(at, std::string::npos) << f.name;
      // An entry covers two lines, the flag and then its tab-indented help. Looking for the tab
      // first skips the line break after the flag, so the entry ends after the help text, where
      // the default is stated.
      const size_t end = usage.find('\n', usage.find('\t', at));
      const std::string entry = usage.substr(at, end - at);
      // The type word in the listing decides the form of the default: string values are quoted, as
      // in "Data", others stand bare, as in 15s.
      const bool text = entry.find(" string\n") != std::string::npos;
      if (f.def.empty()) {
        // The space at the end of the searched text matters: help that explains a fallback in
        // words, such as "(default: kestrel.conf in the data directory...", has a colon there and
        // does not count as a stated default.
        EXPECT_EQ(entry.find("(default "), std::string::npos) << entry;
      } else {
        const std::string def = text ? quote(f.def) : std::string(f.def);
        EXPECT_NE(entry.find("(default " + def + ")"), std::string::npos) << entry;
        ++stated;
      }
    }
  }
  // A lower bound, so new flags with defaults can be added without touching this number.
  EXPECT_GE(stated, 15u);
}

// A handler replaced by name and options type runs in place of the real one; a name or a
// type that does not match replaces nothing.
TEST(CommandTable, SetHandlerMatchesNameAndOptionsType) {
  std::vector<Command> table = allCommands();
  // The status command exists but takes StatusOptions, so the right name with the wrong type must
  // be refused. The next check does the reverse, with the right type and an unknown name.
  EXPECT_FALSE(setHandler<NoOptions>(table, "status", [](const NoOptions&, const Console&) { return Error(); }));
  EXPECT_FALSE(
      setHandler<StatusOptions>(table, "nosuch", [](const StatusOptions&, const Console&) { return Error(); }));
  std::string rpc;
  // The handler writes to the console and returns an error, which lets one call show that run
  // passes its own out stream through, hands back the handler's error and adds nothing to err.
  ASSERT_TRUE(setHandler<StatusOptions>(table, "status", [&rpc](const StatusOptions& o, const Console& c) {
    rpc = o.rpc;
    c.out << "ran\n";
    return Error(ErrorCode::kBusy, "recorded");
  }));
  std::vector<std::string> args{"Kestrel-Core", "status", "--rpc=127.0.0.1:1"};
  std::ostringstream out, err;
  EXPECT_EQ(run(args, table, out, err).message(), "recorded");
  EXPECT_EQ(rpc, "127.0.0.1:1");
  EXPECT_EQ(out.str(), "ran\n");
  EXPECT_EQ(err.str(), "");
}

// Shared by the usage test and the parse error test, which both compare it byte for byte. Flags
// are listed by name in alphabetical order, so a change to a mine flag, its help or its default
// has to be repeated here.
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

// Pins the exact size, so any edit to the help text must update these numbers too.
TEST(HelpText, NineteenLinesOf1089Bytes) {
  EXPECT_EQ(kHelpText.size(), 1089u);
  EXPECT_EQ(std::count(kHelpText.begin(), kHelpText.end(), '\n'), 19);
  // With 19 line breaks and the last byte being one of them, getline yields exactly 19 lines and
  // no unfinished one at the end.
  ASSERT_EQ(kHelpText.back(), '\n');
  std::vector<std::string> lines;
  // The braces are needed: with parentheses this line would declare a function named in and not a
  // stream.
  std::istringstream in{std::string(kHelpText)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "KESTREL CORE v0.2.0 TESTNET (NOT MAINNET)");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "COMMANDS");
  // Indexes 6 to 15 are the ten command lines below the heading; the failure message adds one to
  // count lines from 1. Calling rfind with position 0 can only match at the start, so it serves as
  // a prefix test.
  for (size_t i = 6; i <= 15; i++) {
    EXPECT_EQ(lines[i].rfind("  Kestrel-Core.exe ", 0), 0u) << "line " << i + 1;
  }
  EXPECT_EQ(lines[12], "  Kestrel-Core.exe mine --data DataNode1 --blocks 3  (ONLY when the node is stopped)");
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[18], "Security: UNREVIEWED TESTNET ONLY. Node private keys have NO passphrases.");
}

// Once the first word asks for help, the rest is not parsed: "ten" would be a bad block count for
// mine and "-x" an undefined flag, yet both calls succeed.
TEST_F(RunTest, HelpWordsPrintHelpTextEvenWithMoreArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"-h"}, {"--help"}, {"help", "mine", "--blocks", "ten"}, {"--help", "-x"}};
  for (const auto& words : cases) {
    out.str("");
    err.str("");
    EXPECT_FALSE(dispatch(words)) << words[0];
    EXPECT_EQ(out.str(), kHelpText);
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_EQ(rec.called, "");
}

// Command words match exactly, including case and trailing spaces, and "-help" with one dash is
// not a help word. The quoted form escapes quotes, backslashes, control characters and bytes that
// are not valid text, so byte FF is shown as \xff.
TEST_F(RunTest, UnknownCommandWordsAreQuoted) {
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
    // The flag after the bad word does not alter the message, and the error is only returned, with
    // nothing written to either stream.
    EXPECT_EQ(dispatch({word, "--data", "x"}).message(), want);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_EQ(rec.called, "");
}

// Compares whole listings, so flag order, type words, help texts and defaults are all fixed here.
// A switch shows neither a type nor a default.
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
      // Asking for help comes back as an error with this fixed message, while the listing itself
      // goes to err and the handler is not run.
      EXPECT_EQ(dispatch({word, h}).message(), "flag: help requested") << word;
      EXPECT_EQ(err.str(), usage) << word;
    }
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(rec.called, "");
}

// Covers the accepted spellings: one or two dashes, a value after a space or an equals sign,
// hexadecimal (0x10 gives 16) and underscores between digits (1_000 gives 1000). When a flag is
// repeated the last value wins, so data ends as B, and a closing "--" with nothing after it is
// accepted.
TEST_F(RunTest, MineValues) {
  struct Case {
    std::vector<std::string> words;
    std::string data;
    int64_t blocks;
  };
  const Case cases[] = {
      {{"mine"}, "Data", 1},
      {{"mine", "--blocks", "0x10"}, "Data", 16},
      {{"mine", "-blocks=1_000", "-data", "D1"}, "D1", 1000},
      {{"mine", "--data", "A", "--blocks", "2", "--data=B"}, "B", 2},
      {{"mine", "--blocks", "3", "--"}, "Data", 3},
  };
  for (const Case& c : cases) {
    // Needed on each round, because note reports a failure when called still holds the name from
    // the previous case.
    rec = Recorder();
    ASSERT_FALSE(dispatch(c.words));
    EXPECT_EQ(rec.called, "mine");
    EXPECT_EQ(rec.data, c.data);
    EXPECT_EQ(rec.blocks, c.blocks);
  }
  EXPECT_EQ(err.str(), "");
}

TEST_F(RunTest, RepairChainTakesTheDataDirectory) {
  for (const auto& [words, data] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{"repair-chain"}, "Data"},
                                                                     {{"repair-chain", "--data", "D7"}, "D7"}}) {
    rec = Recorder();
    ASSERT_FALSE(dispatch(words));
    EXPECT_EQ(rec.called, "repair-chain");
    EXPECT_EQ(rec.data, data);
  }
  EXPECT_EQ(err.str(), "");
}

// A parse failure returns the reason and also writes it to err, followed by the command's listing,
// before any handler can run.
TEST_F(RunTest, MineParseErrorWritesReasonAndListing) {
  Error e = dispatch({"mine", "--blocks", "ten"});
  EXPECT_EQ(e.message(), "invalid value \"ten\" for flag -blocks: parse error");
  EXPECT_EQ(err.str(), "invalid value \"ten\" for flag -blocks: parse error\n" + kMineUsage);
  EXPECT_EQ(rec.called, "");

  err.str("");
  // Twenty digits exceed the largest 64-bit signed integer, 9223372036854775807. The text is a
  // well-formed number, so the reason is "value out of range" and not "parse error".
  e = dispatch({"mine", "--blocks", "99999999999999999999"});
  EXPECT_EQ(e.message(), "invalid value \"99999999999999999999\" for flag -blocks: value out of range");
  EXPECT_EQ(err.str(), e.message() + "\n" + kMineUsage);

  err.str("");
  // The interval flag belongs to start, so flags are looked up per command. The message shows one
  // dash although two were typed.
  e = dispatch({"mine", "--interval", "1s"});
  EXPECT_EQ(e.message(), "flag provided but not defined: -interval");
  EXPECT_EQ(err.str(), e.message() + "\n" + kMineUsage);
  EXPECT_EQ(rec.called, "");
}

// First the defaults of a bare start, then a call that overrides each of the values checked,
// mixing both dash forms.
TEST_F(RunTest, StartValues) {
  ASSERT_FALSE(dispatch({"start"}));
  ASSERT_TRUE(rec.start);
  EXPECT_EQ(rec.start->data, "Data");
  EXPECT_EQ(rec.start->listen, "127.0.0.1:18444");
  EXPECT_EQ(rec.start->rpc, "127.0.0.1:18445");
  EXPECT_EQ(rec.start->peer, "");
  EXPECT_FALSE(rec.start->mine);
  EXPECT_EQ(rec.start->interval, std::chrono::seconds(15));
  EXPECT_FALSE(rec.start->defaultInvocation);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"start", "--data", "DataNode2", "--listen", "127.0.0.1:18446", "-rpc=127.0.0.1:18447",
                         "--peer", "127.0.0.1:18444,127.0.0.1:18448", "--interval", "1m30s", "--mine"}));
  EXPECT_EQ(rec.start->data, "DataNode2");
  EXPECT_EQ(rec.start->listen, "127.0.0.1:18446");
  EXPECT_EQ(rec.start->rpc, "127.0.0.1:18447");
  EXPECT_EQ(rec.start->peer, "127.0.0.1:18444,127.0.0.1:18448");
  EXPECT_TRUE(rec.start->mine);
  // 1m30s is 60 + 30 = 90 seconds; the units of a duration add up.
  EXPECT_EQ(rec.start->interval, std::chrono::seconds(90));
  // Typing start with --mine is still an explicit command. The flag is set only when run supplies
  // the command itself.
  EXPECT_FALSE(rec.start->defaultInvocation);
}

TEST_F(RunTest, StartMineSwitchForms) {
  // "-mine false": parsing stops at "false", which is then a word left over: refused.
  EXPECT_EQ(dispatch({"start", "-mine", "false", "--data", "X"}).message(),
            "unexpected argument \"false\": write switches as -mine=false");
  // Refused before the handler, so the options were not stored even though -mine itself had
  // parsed.
  EXPECT_FALSE(rec.start);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"start", "-mine=false", "--data", "X"}));
  EXPECT_FALSE(rec.start->mine);
  EXPECT_EQ(rec.start->data, "X");

  rec = Recorder();
  // "on" is not an accepted truth value. Since it is attached with an equals sign it is read as
  // the switch's value, giving a parse error and not a leftover word.
  Error e = dispatch({"start", "--mine=on"});
  EXPECT_EQ(e.message(), "invalid boolean value \"on\" for -mine: parse error");
  EXPECT_EQ(rec.called, "");
}

// With no command word, run writes a start command into the list and then handles it like typed
// input, so the flags not supplied keep their usual defaults.
TEST_F(RunTest, NoCommandWordRunsTheDefaultMiningNode) {
  args = {"/opt/kestrel/Kestrel-Core"};
  ASSERT_FALSE(run(args, rec.handlers(), out, err));
  // The data directory sits beside the running executable, here the test program, and not beside
  // the path in args[0] or in the working directory. That makes it absolute wherever the program
  // is started.
  Result<std::string> exe = executablePath();
  ASSERT_FALSE(exe.err);
  const std::string dataDir = (std::filesystem::path(exe.value).parent_path() / "DataNode1").string();
  // The original program path stays first and four words are added after it.
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/kestrel/Kestrel-Core", "start", "--data", dataDir, "--mine"}));
  ASSERT_TRUE(rec.start);
  EXPECT_EQ(rec.start->data, dataDir);
  EXPECT_TRUE(std::filesystem::path(rec.start->data).is_absolute());
  EXPECT_TRUE(rec.start->mine);
  EXPECT_TRUE(rec.start->defaultInvocation);
  EXPECT_EQ(rec.start->listen, "127.0.0.1:18444");
  EXPECT_EQ(rec.start->rpc, "127.0.0.1:18445");
  EXPECT_EQ(rec.start->interval, std::chrono::seconds(15));

  // Without even a program path the list still starts with one.
  rec = Recorder();
  // dispatch cannot produce this case, since it always supplies a program path. With an empty list
  // run inserts the executable's own path first, making five words: path, start, --data, the
  // directory and --mine.
  args.clear();
  ASSERT_FALSE(run(args, rec.handlers(), out, err));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], exe.value);
  EXPECT_EQ(args[1], "start");
  EXPECT_TRUE(rec.start && rec.start->defaultInvocation);
}

// Each block resets the recorder, dispatches one command and checks that the values typed reach
// the matching option fields.
TEST_F(RunTest, SendStatusVerifyReleaseValues) {
  ASSERT_FALSE(dispatch({"send", "--data", "DataNode1", "--rpc", "127.0.0.1:18445", "--to", "ab12", "--amount", "1.25",
                         "--fee", "0.00001000"}));
  ASSERT_TRUE(rec.send);
  EXPECT_EQ(rec.send->data, "DataNode1");
  EXPECT_EQ(rec.send->to, "ab12");
  EXPECT_EQ(rec.send->amount, "1.25");
  EXPECT_EQ(rec.send->fee, "0.00001000");

  rec = Recorder();
  // The recipient and amount have no defaults, and leaving them out is not an error at this stage:
  // the handler receives empty strings. Amounts and fees also arrive as text, not yet converted.
  ASSERT_FALSE(dispatch({"send"}));
  EXPECT_EQ(rec.send->data, "Data");
  EXPECT_EQ(rec.send->rpc, "127.0.0.1:18445");
  EXPECT_EQ(rec.send->to, "");
  EXPECT_EQ(rec.send->amount, "");
  EXPECT_EQ(rec.send->fee, "0.00001000");
  EXPECT_FALSE(rec.send->json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"send", "--json"}));
  EXPECT_TRUE(rec.send->json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"status", "--rpc=127.0.0.1:9"}));
  EXPECT_EQ(rec.rpc, "127.0.0.1:9");
  EXPECT_FALSE(rec.json);
  rec = Recorder();
  ASSERT_FALSE(dispatch({"status", "--json"}));
  EXPECT_TRUE(rec.json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"send", "--to", "ab", "--amount", "1", "--fee", "2", "--allow-high-fee"}));
  EXPECT_TRUE(rec.send->allowHighFee);
  rec = Recorder();
  // Checks that the permission from the previous call does not carry over: without the switch it
  // is false.
  ASSERT_FALSE(dispatch({"send", "--to", "ab", "--amount", "1"}));
  EXPECT_FALSE(rec.send->allowHighFee);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"verify-release", "--file", "k.tar", "--signature", "k.tar.asc"}));
  EXPECT_EQ(rec.file, "k.tar");
  EXPECT_EQ(rec.signature, "k.tar.asc");

  rec = Recorder();
  ASSERT_FALSE(dispatch({"wallet", "--data", "W"}));
  EXPECT_EQ(rec.called, "wallet");
  EXPECT_EQ(rec.data, "W");
  ASSERT_TRUE(rec.wallet);
  // Unlike send, consolidate, tx and status, wallet has no default endpoint, so an empty string
  // tells its handler that none was given.
  EXPECT_EQ(rec.wallet->rpc, "");
  EXPECT_FALSE(rec.wallet->history);
  EXPECT_FALSE(rec.wallet->json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"wallet", "--rpc", "127.0.0.1:7", "--history", "-json"}));
  ASSERT_TRUE(rec.wallet);
  EXPECT_EQ(rec.wallet->data, "Data");
  EXPECT_EQ(rec.wallet->rpc, "127.0.0.1:7");
  EXPECT_TRUE(rec.wallet->history);
  EXPECT_TRUE(rec.wallet->json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"consolidate", "--data", "C", "--fee", "0.1", "--max-tx", "3", "--json"}));
  ASSERT_TRUE(rec.consolidate);
  EXPECT_EQ(rec.consolidate->data, "C");
  EXPECT_EQ(rec.consolidate->rpc, "127.0.0.1:18445");
  EXPECT_EQ(rec.consolidate->fee, "0.1");
  // The limit is parsed to a number, whereas the fee above stays the text that was typed.
  EXPECT_EQ(rec.consolidate->maxTx, 3);
  EXPECT_TRUE(rec.consolidate->json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"tx", "--id", "ab", "--rpc", "127.0.0.1:8"}));
  ASSERT_TRUE(rec.tx);
  EXPECT_EQ(rec.tx->id, "ab");
  EXPECT_EQ(rec.tx->rpc, "127.0.0.1:8");
  EXPECT_FALSE(rec.tx->json);

  rec = Recorder();
  ASSERT_FALSE(dispatch({"validate", "-data=V"}));
  EXPECT_EQ(rec.called, "validate");
  EXPECT_EQ(rec.data, "V");
}

// Such commands still go through flag parsing, so help requests and undefined flags get the usual
// replies, with a listing that is only its heading line.
TEST_F(RunTest, CommandsWithoutFlagsTakeNoArguments) {
  ASSERT_FALSE(dispatch({"demo"}));
  EXPECT_EQ(rec.called, "demo");
  rec = Recorder();
  ASSERT_FALSE(dispatch({"project-key"}));
  EXPECT_EQ(rec.called, "project-key");
  EXPECT_EQ(err.str(), "");

  rec = Recorder();
  EXPECT_EQ(dispatch({"demo", "--bogus"}).message(), "flag provided but not defined: -bogus");
  EXPECT_EQ(err.str(), "flag provided but not defined: -bogus\nUsage of demo:\n");
  err.str("");
  EXPECT_EQ(dispatch({"project-key", "--help"}).message(), "flag: help requested");
  EXPECT_EQ(err.str(), "Usage of project-key:\n");
  EXPECT_EQ(rec.called, "");
}

// A word left after a command's flags (where parsing stops) fails the command before its
// handler runs, naming the word and the likely fix; nothing is written but the error.
TEST_F(RunTest, WordsLeftAfterTheFlagsAreRefused) {
  // The command's name appears on both sides of this text, once as the subject and once in the
  // suggested help call, so the expected messages are built as name + flagsOnly + name.
  const std::string flagsOnly =
      " takes flags only, each value right after its flag (--name value or --name=value); see "
      "Kestrel-Core help ";
  // The expected advice depends on the leftover word and what precedes it. A truth value right
  // after a switch, such as "false" after -mine, gets the equals form, with dashes and letter case
  // repeated as typed. Other leftovers get the general rule, or "takes no arguments" for a command
  // without flags. A lone "-" counts as a word, and so does "--blocks" once "--" has ended the
  // flags.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"start", "--data", "Z", "-mine", "false", "--listen", "127.0.0.1:38474", "--rpc", "127.0.0.1:38475"},
       "unexpected argument \"false\": write switches as -mine=false"},
      {{"start", "--mine", "False"}, "unexpected argument \"False\": write switches as --mine=False"},
      {{"wallet", "--json", "1", "--data", "W"}, "unexpected argument \"1\": write switches as --json=1"},
      {{"mine", "Mx", "--blocks", "2"}, "unexpected argument \"Mx\": mine" + flagsOnly + "mine"},
      {{"validate", "--data", "M", "extra"}, "unexpected argument \"extra\": validate" + flagsOnly + "validate"},
      {{"send", "--to", "ab", "--amount", "1", "0.5"}, "unexpected argument \"0.5\": send" + flagsOnly + "send"},
      // A truth value after a flag that takes a value is no switch's value.
      {{"status", "--rpc", "x", "true"}, "unexpected argument \"true\": status" + flagsOnly + "status"},
      {{"mine", "--", "--blocks", "2"}, "unexpected argument \"--blocks\": mine" + flagsOnly + "mine"},
      {{"tx", "-"}, "unexpected argument \"-\": tx" + flagsOnly + "tx"},
      {{"demo", "now"}, "unexpected argument \"now\": demo takes no arguments"},
      {{"version", "x"}, "unexpected argument \"x\": version takes no arguments"},
      {{"--version", "--short"}, "flag provided but not defined: -short"},
  };
  for (const auto& [words, want] : cases) {
    rec = Recorder();
    out.str("");
    err.str("");
    Error e = dispatch(words);
    EXPECT_EQ(e.message(), want) << words[0];
    // The version rows have no recording handler, so for them this holds whatever happens, and the
    // returned message and the empty output carry the check.
    EXPECT_EQ(rec.called, "") << words[0];
    EXPECT_EQ(out.str(), "") << words[0];
    // The undefined flag case is left out because flag parse errors do write to err, as the mine
    // parse test shows.
    if (want.rfind("unexpected argument", 0) == 0) {
      EXPECT_EQ(err.str(), "") << words[0];
    }
  }
}

// run must pass a handler's error on as it is: no command name in front and nothing written to
// err, so the caller decides how to report it.
TEST_F(RunTest, HandlerErrorIsReturnedUnchanged) {
  Error inner("disk full");
  rec.result = Error::wrap("save: disk full", inner);
  Error e = dispatch({"wallet"});
  EXPECT_EQ(e.message(), "save: disk full");
  // The outer message is "save: disk full", so this match depends on the wrapped error. It would
  // be lost if run built a new error from the message alone.
  EXPECT_TRUE(e.is("disk full"));
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kestrel
