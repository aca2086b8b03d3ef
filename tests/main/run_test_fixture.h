// The fixture of the command dispatcher's tests: a table of commands whose handlers only
// record which one ran and with what options, and the dispatcher run on words with its
// output and errors captured.
//
// Example:
//   TEST_F(RunTest, Something) {
//     ASSERT_FALSE(dispatch({"mine", "-blocks", "3"}));
//     EXPECT_EQ(rec.called, "mine");
//   }
//
// Ownership: a RunTest owns its Recorder and output streams; the handlers it builds keep a
// pointer to the Recorder, so they live no longer than it.
// Thread-safety: none; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "main/flags.h"
#include "main/run.h"

namespace kestrel {

// Records which handler ran and with what; every handler returns `result`.
struct Recorder {
  std::string called;
  std::optional<StartOptions> start;
  std::optional<SendOptions> send;
  std::optional<WalletOptions> wallet;
  std::optional<ConsolidateOptions> consolidate;
  std::optional<TxOptions> tx;
  std::string data, rpc, file, signature;
  int64_t blocks = -1;
  bool json = false;
  Error result;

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
  Error note(const std::string& name) {
    EXPECT_EQ(called, "") << "second handler call: " << name;
    called = name;
    return result;
  }
};

class RunTest : public ::testing::Test {
 protected:
  // Runs the dispatcher on "Kestrel-Core" followed by `words`.
  Error dispatch(std::vector<std::string> words) {
    args = {"/opt/kestrel/Kestrel-Core"};
    args.insert(args.end(), words.begin(), words.end());
    return run(args, rec.handlers(), out, err);
  }

  std::vector<std::string> args;
  Recorder rec;
  std::ostringstream out, err;
};

}  // namespace kestrel
