// Command-line flag sets: one per command, named after the command word.
//
// Parsing rules: a flag is one or two dashes and a name; its value follows after "=" in the
// same argument or as the next argument. Boolean flags take no separate value ("-mine" sets
// true, "-mine=false" sets false). Parsing stops at the first non-flag argument (a lone "-"
// included) or after "--". A flag given twice is an error
// ("flag -NAME given twice: give it once"). "-h", "-help", "--h" and
// "--help" print the usage listing and fail with "flag: help requested". Every other parse
// failure writes its reason line and the usage listing to the output and returns the reason.
// The commands take flags only: leftover() turns a word left after the flags into an error
// that names it ("-mine false" stops at "false", so what follows would be lost).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrel {

// The error text returned when a help flag was given.
inline constexpr const char* kFlagHelpRequested = "flag: help requested";

// Value readers shared by the flag kinds. Each fails with "parse error" on malformed text,
// and the integer reader with "value out of range" when the number does not fit.

// A signed 64-bit integer: optional sign, base prefix 0x, 0o, 0b or a leading 0 (octal),
// underscores only between digits or after a base prefix ("1_000", "0x_ff").
Result<int64_t> parseFlagInt(std::string_view text);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> parseFlagBool(std::string_view text);
// An optionally signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), e.g. "15s", "1.5m", "-1m30s"; "0" needs no unit.
// Out-of-range durations are parse errors too.
Result<std::chrono::nanoseconds> parseFlagDuration(std::string_view text);
// The canonical text of a duration: "15s", "1m30s", "1h0m0s", "1.5s", "500ms", "1µs", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Not thread-safe. Variables bound to flags must outlive the FlagSet; the output stream must
// outlive every parse() call.
class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag, stores the default into *target and lets parse() overwrite it.
  // A name may be defined once.
  void stringVar(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  void intVar(int64_t* target, const std::string& name, int64_t def, const std::string& usage);
  void boolVar(bool* target, const std::string& name, bool def, const std::string& usage);
  void durationVar(std::chrono::nanoseconds* target, const std::string& name, std::chrono::nanoseconds def,
                   const std::string& usage);

  // Parses the arguments that follow the command word.
  Error parse(const std::vector<std::string>& arguments);
  // The arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }
  // No error when nothing is left after the flags; otherwise "unexpected argument %q"
  // naming the first word left, with the likely fix: after a switch given alone, a truth
  // value was meant as its value (": write switches as -mine=false"); any other word is
  // a value without its flag. Writes nothing.
  Error leftover() const;

  // For settings from other sources than the command line (main/settings.h):
  // True when the last parse() set the flag.
  bool given(const std::string& name) const { return given_.count(name) != 0; }
  // Checks a value for a defined flag as parse() would read it, without setting it: the
  // reader's reason ("parse error", "value out of range") when it does not read.
  Error check(const std::string& name, const std::string& value) const;
  // Sets a defined flag from text, silently: check()'s reason when it does not read.
  Error set(const std::string& name, const std::string& value);
  // The flag's current value as text: strings as they are, "true"/"false", integers in
  // decimal, durations as formatDuration writes them.
  std::string value(const std::string& name) const;

  // "Usage of <name>:\n" followed by the flag entries in ascending name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string kind;       // "string", "int", "duration"; empty for booleans
    std::string defValue;   // default in text form
    std::string zeroValue;  // the kind's zero value in text form
    bool isText = false;
    bool isBool = false;
    std::function<Error(const std::string&)> set;
    std::function<std::string()> get;
  };

  void define(const std::string& name, Flag flag);
  Error fail(const std::string& reason);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  // The switch, as written, that was the last argument before rest_ ("-mine"); empty
  // when that argument was something else.
  std::string switchBeforeRest_;
  std::set<std::string> given_;
};

}  // namespace kestrel
