// The dispatcher's parsing of command words and flags into each command's options, the
// words it refuses, and the handler's error passed back unchanged.
#include "main/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "main/flags.h"
#include "run_test_fixture.h"

namespace kestrel {
namespace {

TEST_F(RunTest, MineValues) {
  struct Case {
    std::vector<std::string> words;
    std::string data;
    int64_t blocks;
  };
  // The rows mix one and two dashes, and values after a space or after "=". 0x10 is read as
  // hexadecimal, 16, and the underscore in 1_000 only groups digits. A closing "--" with nothing
  // after it is accepted.
  const Case cases[] = {
      {{"mine"}, "Data", 1},
      {{"mine", "--blocks", "0x10"}, "Data", 16},
      {{"mine", "-blocks=1_000", "-data", "D1"}, "D1", 1000},
      {{"mine", "--blocks", "2", "--data=B"}, "B", 2},
      {{"mine", "--blocks", "3", "--"}, "Data", 3},
  };
  for (const Case& c : cases) {
    // A fresh Recorder is needed before each run, since note() reports a failure when a name is
    // already recorded. It also puts blocks back to -1, so the 1 of the first row must come from
    // the flag's default.
    rec = Recorder();
    ASSERT_FALSE(dispatch(c.words));
    EXPECT_EQ(rec.called, "mine");
    EXPECT_EQ(rec.data, c.data);
    EXPECT_EQ(rec.blocks, c.blocks);
  }
  EXPECT_EQ(err.str(), "");
  // Which of two values was meant cannot be told: nothing runs.
  rec = Recorder();
  // The two spellings "--data A" and "--data=B" count as the same flag, even with another flag
  // between them.
  EXPECT_EQ(dispatch({"mine", "--data", "A", "--blocks", "2", "--data=B"}).message(),
            "flag -data given twice: give it once");
  EXPECT_EQ(rec.called, "");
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

TEST_F(RunTest, StartValues) {
  ASSERT_FALSE(dispatch({"start"}));
  // Checked with ASSERT because the lines below dereference the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(rec.start);
  EXPECT_EQ(rec.start->data, "Data");
  EXPECT_EQ(rec.start->listen, "127.0.0.1:18444");
  EXPECT_EQ(rec.start->rpc, "127.0.0.1:18445");
  EXPECT_EQ(rec.start->peer, "");
  EXPECT_FALSE(rec.start->mine);
  EXPECT_EQ(rec.start->interval, std::chrono::seconds(15));
  // The word "start" was typed, so this is not the default invocation, even though all the options
  // have their defaults.
  EXPECT_FALSE(rec.start->defaultInvocation);

  rec = Recorder();
  // Every flag is set away from its default, so a value stored in the wrong field would show. The
  // interval 1m30s is 60 + 30 = 90 seconds.
  ASSERT_FALSE(dispatch({"start", "--data", "DataNode2", "--listen", "127.0.0.1:18446", "-rpc=127.0.0.1:18447",
                         "--peer", "127.0.0.1:18444,127.0.0.1:18448", "--interval", "1m30s", "--mine"}));
  EXPECT_EQ(rec.start->data, "DataNode2");
  EXPECT_EQ(rec.start->listen, "127.0.0.1:18446");
  EXPECT_EQ(rec.start->rpc, "127.0.0.1:18447");
  EXPECT_EQ(rec.start->peer, "127.0.0.1:18444,127.0.0.1:18448");
  EXPECT_TRUE(rec.start->mine);
  EXPECT_EQ(rec.start->interval, std::chrono::seconds(90));
  EXPECT_FALSE(rec.start->defaultInvocation);
}

TEST_F(RunTest, StartMineSwitchForms) {
  // "-mine false": parsing stops at "false", which is then a word left over: refused.
  EXPECT_EQ(dispatch({"start", "-mine", "false", "--data", "X"}).message(),
            "unexpected argument \"false\": write switches as -mine=false");
  // The refusal comes before the handler: had it run, start would hold options with mining
  // switched on, the opposite of what was typed.
  EXPECT_FALSE(rec.start);

  rec = Recorder();
  // Joined by "=", the value belongs to the switch, and parsing goes on to --data.
  ASSERT_FALSE(dispatch({"start", "-mine=false", "--data", "X"}));
  EXPECT_FALSE(rec.start->mine);
  EXPECT_EQ(rec.start->data, "X");

  rec = Recorder();
  Error e = dispatch({"start", "--mine=on"});
  EXPECT_EQ(e.message(), "invalid boolean value \"on\" for -mine: parse error");
  EXPECT_EQ(rec.called, "");
}

TEST_F(RunTest, NoCommandWordRunsTheDefaultMiningNode) {
  args = {"/opt/kestrel/Kestrel-Core"};
  ASSERT_FALSE(run(args, rec.handlers(), out, err));
  // The data directory is expected beside the running executable, here the test program, and not
  // beside the path given in args[0].
  Result<std::string> exe = executablePath();
  ASSERT_FALSE(exe.err);
  const std::string dataDir = (std::filesystem::path(exe.value).parent_path() / "DataNode1").string();
  // run rewrites the caller's list in place into the command line it stands for, so one word
  // becomes five.
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/kestrel/Kestrel-Core", "start", "--data", dataDir, "--mine"}));
  ASSERT_TRUE(rec.start);
  EXPECT_EQ(rec.start->data, dataDir);
  EXPECT_TRUE(std::filesystem::path(rec.start->data).is_absolute());
  EXPECT_TRUE(rec.start->mine);
  // This flag is what sets the run apart from the same words typed by hand, for which it stays
  // false.
  EXPECT_TRUE(rec.start->defaultInvocation);
  EXPECT_EQ(rec.start->listen, "127.0.0.1:18444");
  EXPECT_EQ(rec.start->rpc, "127.0.0.1:18445");
  EXPECT_EQ(rec.start->interval, std::chrono::seconds(15));

  // Without even a program path the list still starts with one.
  rec = Recorder();
  args.clear();
  ASSERT_FALSE(run(args, rec.handlers(), out, err));
  // The five are the program path, start, --data, the directory and --mine. The path now comes
  // from executablePath, as the caller gave none.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], exe.value);
  EXPECT_EQ(args[1], "start");
  EXPECT_TRUE(rec.start && rec.start->defaultInvocation);
}

TEST_F(RunTest, SendStatusVerifyReleaseValues) {
  // Amount and fee stay the text that was typed: the dispatcher hands them on without turning them
  // into numbers.
  ASSERT_FALSE(dispatch({"send", "--data", "DataNode1", "--rpc", "127.0.0.1:18445", "--to", "ab12", "--amount", "1.25",
                         "--fee", "0.00001000"}));
  ASSERT_TRUE(rec.send);
  EXPECT_EQ(rec.send->data, "DataNode1");
  EXPECT_EQ(rec.send->to, "ab12");
  EXPECT_EQ(rec.send->amount, "1.25");
  EXPECT_EQ(rec.send->fee, "0.00001000");

  rec = Recorder();
  // A missing recipient or amount is no parse error. The handler is reached with empty strings and
  // has to deal with them itself.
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
  // The fee of 2 is above the amount of 1, but the dispatcher does not compare them; it only
  // passes on the switch.
  ASSERT_FALSE(dispatch({"send", "--to", "ab", "--amount", "1", "--fee", "2", "--allow-high-fee"}));
  EXPECT_TRUE(rec.send->allowHighFee);
  rec = Recorder();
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
  // Unlike the other commands with this flag, wallet has no default endpoint: empty means that
  // none was given.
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

TEST_F(RunTest, CommandsWithoutFlagsTakeNoArguments) {
  ASSERT_FALSE(dispatch({"demo"}));
  EXPECT_EQ(rec.called, "demo");
  rec = Recorder();
  ASSERT_FALSE(dispatch({"project-key"}));
  EXPECT_EQ(rec.called, "project-key");
  EXPECT_EQ(err.str(), "");

  rec = Recorder();
  EXPECT_EQ(dispatch({"demo", "--bogus"}).message(), "flag provided but not defined: -bogus");
  // For a command without flags the listing is its title line alone, and the reason still comes
  // first.
  EXPECT_EQ(err.str(), "flag provided but not defined: -bogus\nUsage of demo:\n");
  err.str("");
  EXPECT_EQ(dispatch({"project-key", "--help"}).message(), "flag: help requested");
  EXPECT_EQ(err.str(), "Usage of project-key:\n");
  EXPECT_EQ(rec.called, "");
}

// A word left after a command's flags (where parsing stops) fails the command before its
// handler runs, naming the word and the likely fix; nothing is written but the error.
TEST_F(RunTest, WordsLeftAfterTheFlagsAreRefused) {
  // The middle of the message, with the command's name put before and after it in the rows below.
  const std::string flagsOnly =
      " takes flags only, each value right after its flag (--name value or --name=value); see "
      "Kestrel-Core help ";
  // The advice depends on the word and on what stands before it. A truth value after a switch gets
  // the "=" form, with dashes and letter case as typed; another word gets the flags-only text; a
  // command without flags says it takes no arguments. In the first row parsing stops at "false",
  // so --listen and --rpc would be lost if the command ran. After "--", even "--blocks" is a plain
  // word.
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
    EXPECT_EQ(rec.called, "") << words[0];
    EXPECT_EQ(out.str(), "") << words[0];
    // The last row fails on an unknown flag, not on a leftover word, and such an error writes to
    // err, so the check is limited to the other rows.
    if (want.rfind("unexpected argument", 0) == 0) {
      EXPECT_EQ(err.str(), "") << words[0];
    }
  }
}

TEST_F(RunTest, HandlerErrorIsReturnedUnchanged) {
  Error inner("disk full");
  // note() returns this result from whichever handler runs, so it must be set before dispatch and
  // the Recorder not replaced in between.
  rec.result = Error::wrap("save: disk full", inner);
  Error e = dispatch({"wallet"});
  EXPECT_EQ(e.message(), "save: disk full");
  // The message alone would also match a new error with the same text; finding the inner error
  // shows that the wrapped chain came through whole.
  EXPECT_TRUE(e.is("disk full"));
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kestrel
