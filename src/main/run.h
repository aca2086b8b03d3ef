// The command dispatcher: supplies the default arguments and runs the table entry
// (command.h) named by the command word, which parses the command's flags and calls its
// handler.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "main/command.h"
#include "main/commands.h"

namespace kestrel {

// Printed unchanged by "help", "-h" and "--help" (19 lines, 1,089 bytes).
extern const std::string_view kHelpText;

// Path of the running executable, from /proc/self/exe.
Result<std::string> executablePath();

// Runs the command named by args[1] (args[0] is the program path) from `commands`. With no
// command word, appends "start", "--data", <executable's directory>/DataNode1 and "--mine"
// to args first. "help" with the arguments of a help topic (helpTopic, command_help.h)
// prints that topic; "help" with anything else, "-h" and "--help" print the help text.
// "version" and "--version" print the version line. These go to `out`; flag messages and
// usage listings to `err`; each command writes its results to `out` and its notes to
// `err`. A word left after a command's flags fails the command before its handler runs
// (FlagSet::leftover). Returns the command's error unchanged.
Error run(std::vector<std::string>& args, const std::vector<Command>& commands, std::ostream& out, std::ostream& err);
// run() with every command of the program (commandTable()).
Error run(std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrel
