// The one table of commands: each command word with its flags, a one-line description and
// an example. "help COMMAND" prints an entry; the manual page ("help --man") and the bash
// completion script ("help --completion") are generated from the same table, so the three
// never disagree. The table is constant data: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// How the shell completes a flag's value.
enum class FlagValue {
  kNone,       // a switch: no value
  kDirectory,  // a directory path
  kFile,       // a file path
  kOther,      // anything else (endpoint, amount, count, ...): not completed
};

struct FlagHelp {
  std::string_view name;         // without dashes: "data"
  std::string_view placeholder;  // "DIR", "HOST:PORT"; empty for switches
  FlagValue value;
  std::string_view meaning;      // what it sets, for the manual page
};

struct CommandHelp {
  std::string_view name;     // the command word: "status"
  std::string_view summary;  // one line, ending with a full stop
  std::string_view example;  // a whole command line beginning with "Kestrel-Core "
  std::vector<FlagHelp> flags;
};

// Every command word, in the order the manual lists them.
const std::vector<CommandHelp>& commandTable();

// The entry of a command word, or nullptr.
const CommandHelp* findCommand(std::string_view name);

// "Kestrel-Core status [--rpc HOST:PORT]".
std::string synopsis(const CommandHelp& command);

// The text of "help COMMAND": the synopsis, the description and the example, one line
// each, the last two indented by two spaces.
std::string commandHelpText(const CommandHelp& command);

// The manual page Kestrel-Core(1) in roff (man macros).
std::string manPage();

// A bash completion script for Kestrel-Core: command words, each command's flags, and
// directory or file names after the flags that take them.
std::string bashCompletion();

}  // namespace kestrel
