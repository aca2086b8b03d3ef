// A command's table entry: its word, its one-line description and example, its flags (name,
// default, usage line, manual text, how a shell completes the value), each bound to a member
// of the command's options, and its handler. The dispatcher (run.h) parses with the entry,
// and "help", the manual page and the completions (command_help.h) read the same entry, so
// a flag and its default are written once.
//
//   Command statusCommand() {
//     return makeCommand<StatusOptions>({
//         .name = "status",
//         .summary = "Prints the status object of a running node.",
//         .example = "Kestrel-Core status --rpc 127.0.0.1:18445",
//         .flags = {{{.name = "rpc", .placeholder = "HOST:PORT", .def = "127.0.0.1:18445",
//                     .usage = "local RPC endpoint", .meaning = "control API endpoint of the running node"},
//                    &StatusOptions::rpc}},
//         .handler = [](const StatusOptions& o, const Console& c) { return cmdStatus(c, o.rpc, o.json); },
//     });
//   }
//
// Ownership and lifetime: entries are values; a Console refers to streams its creator owns,
// which must outlive the command's run. Thread safety: an entry is immutable once made and
// may be read from any thread; running a command writes to its Console, which belongs to
// the caller.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "main/flags.h"

namespace kestrel {

// Where a command writes: results to `out`, notes, progress and usage listings to `err`.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// How the shell completes a flag's value.
enum class FlagValue {
  kNone,       // a switch: no value
  kDirectory,  // a directory path
  kFile,       // a file path
  kOther,      // anything else (endpoint, amount, count, ...): not completed
};

// How the manual page states a flag's default after its text.
enum class ManualDefault {
  kPlain,   // (default 127.0.0.1:18445)
  kQuoted,  // (default "Data")
  kHidden,  // not stated
};

struct FlagHelp {
  std::string_view name{};         // without dashes: "data"
  std::string_view placeholder{};  // "DIR", "HOST:PORT"; empty for switches
  FlagValue value = FlagValue::kOther;
  std::string_view def{};      // the default as the flag reads it ("Data", "20", "15s"); empty: none
  std::string_view usage{};    // its line in the usage listing of "COMMAND -h"
  std::string_view meaning{};  // what it sets, for the manual page and the completions
  ManualDefault manualDefault = ManualDefault::kPlain;
  bool required = false;  // the command fails without it
};

// The manual's text of a flag: its meaning and, unless hidden or empty, its default.
std::string manualText(const FlagHelp& flag);

// What a command was started with, besides its flags.
struct Invocation {
  const Console& console;
  std::string_view word{};         // the command word as typed ("--version" for version)
  bool defaultInvocation = false;  // started without any command word
  bool perUserData = false;        // the default data directory is the per-user one
};

struct Command;
using CommandRun = std::function<Error(const Command& self, const std::vector<std::string>& words, const Invocation&)>;

struct CommandHelp {
  std::string_view name;     // the command word: "status"
  std::string_view summary;  // one line, ending with a full stop
  std::string_view example;  // a whole command line beginning with "Kestrel-Core "
  std::vector<FlagHelp> flags;
};

struct Command : CommandHelp {
  // Parses the words after the command word and calls the handler.
  CommandRun run;
  // The handler, a Handler<Options> (replaceable with setHandler).
  std::any handler;
};

template <class Options>
using Handler = std::function<Error(const Options&, const Console&)>;

// The member of Options a flag sets.
template <class Options>
using FlagMember =
    std::variant<std::string Options::*, int64_t Options::*, bool Options::*, std::chrono::nanoseconds Options::*>;

template <class Options>
struct Flag {
  FlagHelp help;
  FlagMember<Options> member;
};

template <class Options>
struct CommandSpec {
  std::string_view name{};
  std::string_view summary{};
  std::string_view example{};
  std::vector<Flag<Options>> flags{};
  Handler<Options> handler{};
  // Run after the flags were parsed and before the handler: settings from other sources.
  std::function<Error(FlagSet&, Options&, const Invocation&)> prepare{};
};

// Defines each flag on `set`, bound to its member of `options`, with its default.
template <class Options>
void defineFlags(FlagSet& set, Options& options, const std::vector<Flag<Options>>& flags);

// The entry of a spec: help from its flags, run() parsing into a fresh Options (a word left
// after the flags fails before the handler runs; FlagSet::leftover).
template <class Options>
Command makeCommand(CommandSpec<Options> spec);

// Replaces the handler of the entry named `name`; false when there is none with that
// options type.
template <class Options>
bool setHandler(std::vector<Command>& commands, std::string_view name, Handler<Options> handler);

// --- implementation details ---

void defineFlag(FlagSet& set, std::string* target, const FlagHelp& f);
void defineFlag(FlagSet& set, int64_t* target, const FlagHelp& f);
void defineFlag(FlagSet& set, bool* target, const FlagHelp& f);
void defineFlag(FlagSet& set, std::chrono::nanoseconds* target, const FlagHelp& f);

template <class Options>
void defineFlags(FlagSet& set, Options& options, const std::vector<Flag<Options>>& flags) {
  for (const Flag<Options>& f : flags) {
    std::visit([&](auto member) { defineFlag(set, &(options.*member), f.help); }, f.member);
  }
}

template <class Options>
Command makeCommand(CommandSpec<Options> spec) {
  Command c;
  c.name = spec.name;
  c.summary = spec.summary;
  c.example = spec.example;
  for (const Flag<Options>& f : spec.flags) c.flags.push_back(f.help);
  c.handler = spec.handler;
  c.run = [flags = std::move(spec.flags), prepare = std::move(spec.prepare)](const Command& self,
                                                                             const std::vector<std::string>& words,
                                                                             const Invocation& how) -> Error {
    Options options;
    FlagSet set(std::string(how.word), how.console.err);
    defineFlags(set, options, flags);
    if (Error e = set.parse(words)) return e;
    if (Error e = set.leftover()) return e;
    if (prepare) {
      if (Error e = prepare(set, options, how)) return e;
    }
    const Handler<Options>* handler = std::any_cast<Handler<Options>>(&self.handler);
    if (handler == nullptr || !*handler) return Error(ErrorCode::kUnknown, "no handler for " + std::string(self.name));
    return (*handler)(options, how.console);
  };
  return c;
}

template <class Options>
bool setHandler(std::vector<Command>& commands, std::string_view name, Handler<Options> handler) {
  for (Command& c : commands) {
    if (c.name != name || std::any_cast<Handler<Options>>(&c.handler) == nullptr) continue;
    c.handler = std::move(handler);
    return true;
  }
  return false;
}

}  // namespace kestrel
