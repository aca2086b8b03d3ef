// The command-line conventions around the commands: the version line, "help COMMAND" and
// the documents generated from the command table (manual page, shell completion), and the
// --json forms of mine, validate and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/process.h"
#include "consensus/json.h"
#include "main/command_help.h"
#include "main/commands.h"
#include "main/rpc_client.h"
#include "main/run.h"
#include "main/version.h"
#include "network/api/control_api.h"
#include "network/node/init.h"
#include "support/main/console.h"
#include "support/pgp/gpg_home.h"
#include "support/main/rpc_server_fixture.h"
#include "support/main/built_program.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

using test::TempDir;

// Runs the dispatcher with handlers that only record what they were given.
struct Dispatch {
  // What the latest run wrote; both streams are emptied at the start of each call.
  std::ostringstream out, err;
  // Name of the handler that ran in the latest call, or empty when the dispatcher answered by
  // itself or refused the words.
  std::string called;
  // Set by the mine and validate handlers alone; for other commands it stays false.
  bool json = false;

  // Runs one command line, given without the program name. Results of the previous call are
  // cleared first, so one Dispatch can serve a whole loop of cases without a stale name or flag
  // making a later case pass.
  Error operator()(std::vector<std::string> words) {
    out.str("");
    err.str("");
    called.clear();
    json = false;
    std::vector<Command> table = allCommands();
    // Shared by the handlers below, which hold a copy of it. It records the name and returns an
    // empty Error, which means success. The handlers point back to this object through it, and the
    // table that holds them ends with the call.
    auto note = [this](const char* name) {
      called = name;
      return Error();
    };
    setHandler<NoOptions>(table, "demo", [=](const NoOptions&, const Console&) { return note("demo"); });
    setHandler<StartOptions>(table, "start", [=](const StartOptions&, const Console&) { return note("start"); });
    // This handler and the one for validate also capture this directly, because they write the
    // json member themselves.
    setHandler<MineOptions>(table, "mine", [=, this](const MineOptions& o, const Console&) {
      json = o.json;
      return note("mine");
    });
    setHandler<WalletOptions>(table, "wallet", [=](const WalletOptions&, const Console&) { return note("wallet"); });
    setHandler<ConsolidateOptions>(table, "consolidate",
                                   [=](const ConsolidateOptions&, const Console&) { return note("consolidate"); });
    setHandler<TxOptions>(table, "tx", [=](const TxOptions&, const Console&) { return note("tx"); });
    setHandler<ValidateOptions>(table, "validate", [=, this](const ValidateOptions& o, const Console&) {
      json = o.json;
      return note("validate");
    });
    setHandler<SendOptions>(table, "send", [=](const SendOptions&, const Console&) { return note("send"); });
    setHandler<StatusOptions>(table, "status", [=](const StatusOptions&, const Console&) { return note("status"); });
    setHandler<NoOptions>(table, "project-key", [=](const NoOptions&, const Console&) { return note("project-key"); });
    setHandler<VerifyReleaseOptions>(table, "verify-release", [=](const VerifyReleaseOptions&, const Console&) {
      return note("verify-release");
    });
    setHandler<RepairChainOptions>(table, "repair-chain",
                                   [=](const RepairChainOptions&, const Console&) { return note("repair-chain"); });
    // The dispatcher expects a full argument vector, so {"mine", "--json"} becomes
    // {"/opt/kestrel/Kestrel-Core", "mine", "--json"}. The words were passed by value, so the
    // caller's list is unchanged.
    words.insert(words.begin(), "/opt/kestrel/Kestrel-Core");
    return run(words, table, out, err);
  }
};

TEST(Version, OneLineFromTheProjectVersionMatchingTheHelpText) {
  EXPECT_EQ(versionLine(), "Kestrel-Core " + std::string(programVersion()) + " (testnet)");
  // The help text's first line carries the same number.
  EXPECT_EQ(kHelpText.rfind("KESTREL CORE v" + std::string(programVersion()) + " TESTNET", 0), 0u);
  Dispatch d;
  for (const char* word : {"version", "--version"}) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that the
    // command succeeded.
    EXPECT_FALSE(d({word}));
    EXPECT_EQ(d.out.str(), versionLine() + "\n") << word;
    EXPECT_EQ(d.err.str(), "");
    // An empty name shows that the version was printed without reaching any handler.
    EXPECT_EQ(d.called, "");
  }
}

TEST(CommandHelp, HelpCommandPrintsTheTableEntryAndAnythingElseTheHelpText) {
  Dispatch d;
  for (const CommandHelp& c : commandTable()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(d({"help", std::string(c.name)}));
    EXPECT_EQ(d.out.str(), commandHelpText(c));
    // rfind with position 0 can match at the very start alone, so comparing its result with 0 is a
    // prefix test. The same idiom is used throughout these tests.
    EXPECT_EQ(d.out.str().rfind("Kestrel-Core " + std::string(c.name), 0), 0u);
    EXPECT_EQ(c.example.rfind("Kestrel-Core " + std::string(c.name), 0), 0u);
    // Must be an ASSERT: back() on an empty string in the next check would be undefined.
    ASSERT_FALSE(c.summary.empty());
    EXPECT_EQ(c.summary.back(), '.');
    EXPECT_EQ(d.called, "");
  }
  EXPECT_EQ(commandHelpText(*findCommand("status")),
            "Kestrel-Core status [--rpc HOST:PORT] [--json]\n"
            "  Prints the status object of a running node.\n"
            "  Example: Kestrel-Core status --rpc 127.0.0.1:18445\n");
  // Required flags stand without brackets; the high-fee switch is named where send is.
  EXPECT_EQ(synopsis(*findCommand("tx")), "Kestrel-Core tx --id TXID [--rpc HOST:PORT] [--json]");
  EXPECT_EQ(synopsis(*findCommand("send")),
            "Kestrel-Core send --to ADDRESS --amount KRL [--data DIR] [--rpc HOST:PORT] [--fee KRL] [--allow-high-fee] "
            "[--json]");
  EXPECT_EQ(synopsis(*findCommand("verify-release")), "Kestrel-Core verify-release --file FILE --signature FILE.asc");
  ASSERT_FALSE(d({"help", "send"}));
  EXPECT_NE(d.out.str().find("a fee above the amount or above 1 KRL needs --allow-high-fee"), std::string::npos)
      << d.out.str();
  // An unknown word, a capitalised one, or more than one argument: the help text as ever.
  const std::vector<std::vector<std::string>> plain = {
      {"help", "nosuch"},   {"help", "Status"}, {"help", "status", "--rpc"}, {"-h", "status"},
      {"--help", "status"}, {"-h", "--all"},    {"help", "--all", "x"},      {"help", "--completion", "tcsh"},
      {"help", "--ALL"}};
  for (const auto& words : plain) {
    // Such words are not an error: the call succeeds and prints the general help.
    ASSERT_FALSE(d(words));
    EXPECT_EQ(d.out.str(), kHelpText) << words[1];
  }
}

// "help --all" lists every command of the table, each with its description, where the
// fixed help text has room for ten of them only.
TEST(CommandHelp, HelpAllListsEveryCommandWithItsDescription) {
  Dispatch d;
  ASSERT_FALSE(d({"help", "--all"}));
  EXPECT_EQ(d.out.str(), commandList());
  EXPECT_EQ(d.err.str(), "");
  std::vector<std::string> lines;
  std::istringstream in(d.out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One heading plus one line per command, so a summary containing a line break would fail here.
  // The ASSERT also keeps the indexing below in range.
  ASSERT_EQ(lines.size(), commandTable().size() + 1);
  EXPECT_EQ(lines[0], "Commands of Kestrel-Core (\"Kestrel-Core help COMMAND\" shows one with its flags):");
  for (size_t i = 0; i < commandTable().size(); ++i) {
    const CommandHelp& c = commandTable()[i];
    const std::string& line = lines[i + 1];
    // The space after the name makes the match cover the whole name, so a longer name with the
    // same beginning does not count.
    EXPECT_EQ(line.rfind("  " + std::string(c.name) + " ", 0), 0u) << line;
    // The end of the line is compared with the summary, which leaves the padding between name and
    // summary free.
    EXPECT_EQ(line.substr(line.size() - c.summary.size()), c.summary) << line;
  }
  // These are commands that the fixed help text does not show, so the full list is where a user
  // finds them. Adding one to the fixed text fails this check.
  for (const char* hidden : {"consolidate", "tx", "version", "repair-chain", "help"})
    EXPECT_EQ(kHelpText.find(std::string("Kestrel-Core.exe ") + hidden), std::string::npos) << hidden;
}

TEST(CommandHelp, TheTableCoversEveryCommandAndItsFlags) {
  for (const char* word : {"demo", "start", "status", "wallet", "send", "mine", "validate", "repair-chain",
                           "project-key", "verify-release", "version", "help", "consolidate", "tx"}) {
    EXPECT_NE(findCommand(word), nullptr) << word;
  }
  // Each command this dispatcher parses flags for lists exactly the table's flags, plus
  // the flags the table names for commands added beside it (none may be missing here).
  Dispatch d;
  // Counts the commands really compared, since the loop may skip some.
  int compared = 0;
  for (const CommandHelp& c : commandTable()) {
    if (c.flags.empty()) continue;
    // Asking a command for -h makes its flag parser write its list of flags to the error stream
    // and return the "help requested" error. The handler is not needed for that.
    Error e = d({std::string(c.name), "-h"});
    if (!e.is("flag: help requested")) continue;  // a command this build does not dispatch yet
    std::set<std::string> listed, table;
    std::istringstream lines(d.err.str());
    for (std::string line; std::getline(lines, line);) {
      // Takes the flag name from a usage line. In "  -data string" the name starts at 3 and the
      // next space is at 7, so 7 - 3 = 4 characters give "data". With no space after the name, the
      // huge count is cut at the end of the line. Lines of description do not start with "  -" and
      // are passed over.
      if (line.rfind("  -", 0) == 0) listed.insert(line.substr(3, line.find(' ', 3) - 3));
    }
    for (const FlagHelp& f : c.flags) table.insert(std::string(f.name));
    // Comparing sets finds a flag missing on either side and ignores the order of listing.
    EXPECT_EQ(listed, table) << c.name;
    ++compared;
  }
  // Without a lower bound the test would pass even if the loop had skipped every command.
  EXPECT_GE(compared, 9);
}

TEST(CommandHelp, ManualPageIsCleanRoffNamingEveryCommand) {
  Dispatch d;
  ASSERT_FALSE(d({"help", "--man"}));
  const std::string page = d.out.str();
  EXPECT_EQ(page, manPage());
  EXPECT_EQ(page.rfind(".TH KESTREL\\-CORE 1 ", 0), 0u);
  EXPECT_NE(page.find(std::string(programVersion())), std::string::npos);
  for (const CommandHelp& c : commandTable()) {
    std::string escaped;
    // In roff a plain hyphen may be typeset as a typographic one, so names are written with \-:
    // repair-chain appears as repair\-chain.
    for (char ch : c.name) escaped += ch == '-' ? "\\-" : std::string(1, ch);
    EXPECT_NE(page.find(".TP\n.B " + escaped + "\n"), std::string::npos) << c.name;
  }
  // groff formats it without a single warning.
  TempDir tmp;
  test::writeAll(tmp / "Kestrel-Core.1", page);
  // Everything above needs no tool and has already been checked when groff is missing and the test
  // is skipped here.
  const std::string groff = lookPath("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  // -ww turns on all warnings and -z suppresses the formatted page, so any captured output is a
  // complaint about the source.
  ProcessOutput r = runCaptured(groff, {"groff", "-man", "-Tutf8", "-ww", "-z", tmp / "Kestrel-Core.1"},
                                environmentWith("LC_ALL", "C.UTF-8"));
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "");
}

// A word in single quotes as the zsh script writes it.
std::string shellWord(const std::string& text) {
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The words bash would offer after the given command line, with the generated script.
std::string complete(const std::string& script, const std::vector<std::string>& words) {
  // The words are quoted but not escaped, so a word containing a single quote would break the
  // generated program.
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  // Sets the variables bash gives a completion function, calls it, and prints its replies sorted,
  // one per line. The last word is the one being completed: for {"Kestrel-Core", "st"} COMP_CWORD
  // is 1. With no replies printf still prints one empty line, so "\n" in the cases below means
  // that nothing was offered.
  const std::string program = "source '" + script + "'\nCOMP_WORDS=(" + array +
                              ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                              "\n_kestrel_core\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
  // The C locale fixes the sort order, on which the expected strings depend.
  ProcessOutput r = runCaptured(lookPath("bash"), {"bash", "-c", program}, environmentWith("LC_ALL", "C"));
  EXPECT_FALSE(r.err) << r.err.message() << r.output;
  return r.output;
}

TEST(CommandHelp, BashCompletionOffersCommandsFlagsAndDirectories) {
  TempDir tmp;
  Dispatch d;
  ASSERT_FALSE(d({"help", "--completion"}));
  ASSERT_EQ(d.out.str(), bashCompletion());
  test::writeAll(tmp / "completion.bash", d.out.str());
  // The directory and the file share the beginning "sub", so completing --data with it shows that
  // the file is left out, while "subf" after --file shows that files are offered there.
  std::filesystem::create_directory(tmp / "subdir");
  test::writeAll(tmp / "subfile", "");
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"Kestrel-Core", "st"}, "start\nstatus\n"},
      {{"Kestrel-Core", "--v"}, "--version\n"},
      {{"Kestrel-Core", "validate", "--"}, "--data\n--data=\n--help\n--json\n"},
      {{"Kestrel-Core", "mine", "-data", "x", "--b"}, "--blocks\n--blocks=\n"},
      {{"Kestrel-Core", "tx", "--"}, "--help\n--id\n--id=\n--json\n--rpc\n--rpc=\n"},
      {{"Kestrel-Core", "help", "con"}, "config\nconsolidate\n"},
      {{"Kestrel-Core", "help", "--"}, "--all\n--completion\n--man\n"},
      {{"Kestrel-Core", "help", "--completion", ""}, "bash\nfish\nzsh\n"},
      {{"Kestrel-Core", "wallet", "--data", tmp / "sub"}, tmp / "subdir" + "\n"},
      {{"Kestrel-Core", "verify-release", "--file", tmp / "subf"}, tmp / "subfile" + "\n"},
      {{"Kestrel-Core", "send", "--to", ""}, "\n"},
      {{"Kestrel-Core", "send", "--to", "=", ""}, "\n"},
      // "--data=DIR": split by bash at the "=" (the default), and whole.
      {{"Kestrel-Core", "wallet", "--data", "=", tmp / "sub"}, tmp / "subdir" + "\n"},
      {{"Kestrel-Core", "wallet", "--data=" + tmp / "sub"}, "--data=" + tmp / "subdir" + "\n"},
      {{"Kestrel-Core", "verify-release", "--signature=" + tmp / "subf"}, "--signature=" + tmp / "subfile" + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(tmp / "completion.bash", c.words), c.want) << c.words.back();
}

// The zsh and fish scripts come from the same table: fish completes them here as a user's
// shell would (flags, --flag=value, directories); zsh parses its script and defines the
// completion function.
TEST(CommandHelp, ZshAndFishCompletionFromTheTable) {
  TempDir tmp;
  Dispatch d;
  ASSERT_FALSE(d({"help", "--completion", "zsh"}));
  ASSERT_EQ(d.out.str(), zshCompletion());
  test::writeAll(tmp / "_Kestrel-Core", d.out.str());
  ASSERT_FALSE(d({"help", "--completion", "fish"}));
  ASSERT_EQ(d.out.str(), fishCompletion());
  test::writeAll(tmp / "Kestrel-Core.fish", d.out.str());
  // Naming bash gives the same script as naming no shell, which the previous test relies on.
  ASSERT_FALSE(d({"help", "--completion", "bash"}));
  EXPECT_EQ(d.out.str(), bashCompletion());
  for (const CommandHelp& c : commandTable()) {
    // zsh takes its commands as name:summary in one quoted word, so a quote in a summary has to be
    // escaped as shellWord does.
    EXPECT_NE(zshCompletion().find(shellWord(std::string(c.name) + ":" + std::string(c.summary))), std::string::npos)
        << c.name;
    for (const FlagHelp& f : c.flags) {
      // A switch is followed directly by its description in brackets, as in '--json[, while a flag
      // with a value has an equals sign before it, as in '--data=[.
      const std::string form =
          f.value == FlagValue::kNone ? "'--" + std::string(f.name) + "[" : "'--" + std::string(f.name) + "=[";
      EXPECT_NE(zshCompletion().find(form), std::string::npos) << c.name << " " << f.name;
    }
  }

  const std::string zsh = lookPath("zsh");
  const std::string fish = lookPath("fish");
  if (zsh.empty() || fish.empty()) GTEST_SKIP() << "zsh or fish is not installed (Debian packages zsh, fish)";
  // The dump file goes into the temporary directory, and -u keeps compinit from stopping to ask
  // about directory permissions. The script is sourced outside a real completion, so its error
  // output is dropped; whence -w then tells whether the function exists.
  const std::string zshProgram = "autoload -Uz compinit && compinit -u -d '" + tmp / "zcompdump" + "'\nsource '" +
                                 tmp / "_Kestrel-Core" + "' 2>/dev/null; whence -w _Kestrel-Core\n";
  // -n parses the script without running it, so any output is a syntax complaint.
  ProcessOutput z = runCaptured(zsh, {"zsh", "-n", tmp / "_Kestrel-Core"}, environmentWith("LC_ALL", "C"));
  EXPECT_FALSE(z.err) << z.err.message() << z.output;
  EXPECT_EQ(z.output, "");
  // -f skips the user's startup files, and HOME points into the temporary directory, so the result
  // does not depend on the account running the test.
  z = runCaptured(zsh, {"zsh", "-f", "-c", zshProgram}, environmentWith("HOME", tmp.path()));
  EXPECT_FALSE(z.err) << z.err.message() << z.output;
  EXPECT_NE(z.output.find("_Kestrel-Core: function"), std::string::npos) << z.output;

  std::filesystem::create_directory(tmp / "subdir");
  // Hides the bash helper of the same name within this test. fish prints each candidate with a tab
  // and its description, and cut keeps the candidate. The line is put in single quotes unescaped,
  // so it must not contain one.
  auto complete = [&](const std::string& line) {
    const std::string program =
        "source '" + tmp / "Kestrel-Core.fish" + "'; complete -C '" + line + "' | cut -f1 | sort";
    ProcessOutput r =
        runCaptured(fish, {"fish", "--no-config", "-c", program}, environmentWith("XDG_CONFIG_HOME", tmp / "config"));
    EXPECT_FALSE(r.err) << r.err.message() << r.output;
    return r.output;
  };
  // Unlike the bash script, fish offers each flag once, without a second form ending in "=", and
  // it ends a directory with a slash.
  EXPECT_EQ(complete("Kestrel-Core tx --"), "--help\n--id\n--json\n--rpc\n");
  EXPECT_NE(complete("Kestrel-Core ").find("consolidate\n"), std::string::npos);
  EXPECT_EQ(complete("Kestrel-Core wallet --data=" + tmp / "sub"), "--data=" + tmp / "subdir/\n");
  EXPECT_EQ(complete("Kestrel-Core wallet --data " + tmp / "sub"), tmp / "subdir/\n");
  EXPECT_EQ(complete("Kestrel-Core help --completion "), "bash\nfish\nzsh\n");
}

TEST(JSONOutput, MineAndValidateFlagsReachTheirHandlers) {
  Dispatch d;
  // The third case uses a single dash and an explicit value, so a switch must be read for its
  // value and not just for being present. It follows a true case, which would expose a result left
  // over from the run before.
  const std::pair<std::vector<std::string>, bool> cases[] = {{{"mine"}, false},
                                                             {{"mine", "--json"}, true},
                                                             {{"mine", "-json=false"}, false},
                                                             {{"validate", "--data", "D", "--json"}, true},
                                                             {{"validate"}, false}};
  for (const auto& [words, json] : cases) {
    ASSERT_FALSE(d(words));
    EXPECT_EQ(d.called, words[0]);
    EXPECT_EQ(d.json, json) << words.size();
  }
}

// Checks that the output is one line of valid JSON and returns it parsed. Failures are recorded
// without stopping the test, so a caller goes on with whatever value the parser returned.
json::Value parseLine(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  Result<json::Value> v = json::parse(out);
  EXPECT_FALSE(v.err) << v.err.message() << ": " << out;
  return v.value;
}

std::string memberText(const json::Value& v, const std::string& key) {
  // Numbers and strings are both compared by their text, so a height is expected as "2". A missing
  // key gives a marker that differs from an empty value.
  for (const auto& [k, m] : v.members)
    if (k == key) return m.text;
  return "<absent>";
}

TEST(JSONOutput, MineThenValidateOnANewDirectory) {
  TempDir tmp;
  const std::string data = tmp / "d";
  test::Program mine(tmp.path(), {"mine", "--data", data, "--blocks", "2", "--json"});
  ASSERT_TRUE(test::exitedWith(mine.wait(), 0)) << mine.err();
  // Only the JSON line on standard output; the new wallet is announced on standard error.
  json::Value m = parseLine(mine.out());
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.members) keys.push_back(k);
  // The whole list is compared, so an added, removed or renamed key fails here and not just in a
  // script that reads the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"bitcoin_issuance", "blocks", "digibyte_issuance", "height", "tip"}));
  EXPECT_EQ(memberText(m, "blocks"), "2");
  EXPECT_EQ(memberText(m, "height"), "2");
  EXPECT_EQ(memberText(m, "bitcoin_issuance"), "2.50000000");
  EXPECT_EQ(memberText(m, "digibyte_issuance"), "2.50000000");
  // Sixty-four characters, the length of 32 bytes written in hexadecimal.
  EXPECT_EQ(memberText(m, "tip").size(), 64u);
  EXPECT_NE(mine.err().find("Created TESTNET wallet "), std::string::npos) << mine.err();

  // A second process opens the same directory, so the matching count and tip also show that the
  // mined blocks were saved to disk.
  test::Program validate(tmp.path(), {"validate", "--data", data, "--json"});
  ASSERT_TRUE(test::exitedWith(validate.wait(), 0)) << validate.err();
  EXPECT_EQ(validate.out(), "{\"blocks\":2,\"tip\":\"" + memberText(m, "tip") + "\"}\n");
  // Without the flag the sentence is as it always was.
  test::Program plain(tmp.path(), {"validate", "--data", data});
  ASSERT_TRUE(test::exitedWith(plain.wait(), 0)) << plain.err();
  EXPECT_EQ(plain.out(), "VALIDATED 2 testnet blocks. Tip=" + memberText(m, "tip") + "\n");
}

TEST(StatusJSON, TheStatusObjectOnOneLine) {
  TempDir dir;
  auto node = test::makeNode(3, dir.path());
  test::ServerThread server(*node);
  ASSERT_GT(server.port(), 0);
  test::StringConsole console;
  // The third argument asks for the one-line JSON form; calls that leave it out get the ordinary
  // output.
  Error e = cmdStatus(console, server.base(), true);
  const std::string out = console.out.str();
  ASSERT_FALSE(e) << e.message();
  // The status is taken from the node again after the request, so the comparison relies on the
  // node not changing in between.
  EXPECT_EQ(out, encodeStatus(node->status()) + "\n");
  json::Value v = parseLine(out);
  // A field added to the status object must be counted here as well.
  EXPECT_EQ(v.members.size(), 18u);
  EXPECT_EQ(memberText(v, "block_height"), "3");
}

}  // namespace
}  // namespace kestrel
