// The documents of the command table (commandTable(), commands.h): "help COMMAND" prints
// an entry and "help --all" the list of commands; the manual page ("help --man") and the
// completion scripts for bash, zsh and fish ("help --completion [SHELL]") are generated
// from the same entries the dispatcher parses with, so they never disagree. The table is
// constant data: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "main/command.h"
#include "main/commands.h"

namespace kestrel {

// The entry of a command word, or nullptr.
const CommandHelp* findCommand(std::string_view name);

// "Kestrel-Core tx --id TXID [--rpc HOST:PORT] [--json]": required flags without brackets.
std::string synopsis(const CommandHelp& command);

// The text of "help COMMAND": the synopsis, the description and the example, one line
// each, the last two indented by two spaces.
std::string commandHelpText(const CommandHelp& command);

// The manual page Kestrel-Core(1) in roff (man macros).
std::string manPage();

// "help --all": every command of the table with its one-line description.
std::string commandList();

// A bash completion script for Kestrel-Core: command words, each command's flags (also in
// the --flag= form of the flags that take a value), and directory or file names after the
// flags that take them, as "--data DIR" and as "--data=DIR".
std::string bashCompletion();
// The same for zsh (a #compdef function for "_Kestrel-Core" in a directory of $fpath) and
// for fish (a file for "completions/Kestrel-Core.fish"); both shells read --flag=value
// themselves.
std::string zshCompletion();
std::string fishCompletion();

// The text that "help" prints for the arguments after it: one command word, "--all",
// "--man", "--completion" (bash) or "--completion bash|zsh|fish". kNotFound for any other
// arguments, which print the fixed help text instead.
Result<std::string> helpTopic(const std::vector<std::string>& arguments);

}  // namespace kestrel
