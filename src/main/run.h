// The command dispatcher: supplies the default arguments, prints the help text, parses each
// command's flags and calls its handler.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "main/commands.h"

namespace kestrel {

// Printed unchanged by "help", "-h" and "--help" (19 lines, 1,089 bytes).
extern const std::string_view kHelpText;

// The handler behind each command word. Tests replace them to observe the parsed values.
struct Handlers {
  std::function<Error()> demo;
  std::function<Error(const StartOptions&)> start;
  std::function<Error(const std::string& data, int64_t blocks, bool json)> mine;
  std::function<Error(const WalletOptions&)> wallet;
  std::function<Error(const std::string& data, bool json)> validate;
  std::function<Error(const SendOptions&)> send;
  std::function<Error(const std::string& rpc, bool json)> status;
  std::function<Error()> projectKey;
  std::function<Error(const std::string& file, const std::string& signature)> verifyRelease;
  std::function<Error(const std::string& data)> repairChain;
  std::function<Error(const ConsolidateOptions&)> consolidate;
  std::function<Error(const TxOptions&)> tx;
};

// The real handlers (cmdDemo, cmdStart, ...).
Handlers defaultHandlers();

// Path of the running executable, from /proc/self/exe.
Result<std::string> executablePath();

// Runs the command named by args[1] (args[0] is the program path). With no command word,
// appends "start", "--data", <executable's directory>/DataNode1 and "--mine" to args first.
// "help" with the arguments of a help topic (helpTopic, command_help.h) prints that topic;
// "help" with anything else prints the help text. "version" and "--version" print the
// version line. These go to `out`; flag messages and usage listings to `err`. A word left
// after a command's flags fails the command before its handler runs (FlagSet::leftover).
// Returns the command's error unchanged.
Error run(std::vector<std::string>& args, const Handlers& handlers, std::ostream& out, std::ostream& err);
// run() with the real handlers, standard output and standard error.
Error run(std::vector<std::string>& args);

}  // namespace kestrel
