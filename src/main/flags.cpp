/*
 * Turns command-line flags into values in variables the caller owns, and turns those values back
 * into text. The four ...Var methods register a flag with a setter and a getter that keep the
 * target's address, so the targets must outlive the FlagSet. parse() splits the arguments and
 * passes each value to its setter, which relies on the strict parsers above the class code; words
 * after the flags stay in rest_, for leftover() to reject. check() and set() apply the same
 * parsers to a single named value. Flags must be registered before any of these calls.
 */
#include "main/flags.h"

#include <limits>

#include "base/strings.h"

namespace kestrel {

namespace {

// These end the messages of parse(), after the flag and its value, as in: invalid value "x" for
// flag -n: parse error.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Sets the bit that separates upper from lower case. Other characters may change too, but none of
// them lands in a to z, so comparing the result with letters is exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// True when every underscore of an integer literal sits between digits, or between a base
// prefix and a digit.
bool underscoresOK(std::string_view s) {
  // "1_000" and "0x_1f" pass, since a prefix counts as a digit. "_1" fails on the start mark,
  // "1__0" on the second underscore and "1_" at the final return.
  char saw = '^';  // ^ start, 0 digit or base prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude with base detection. Fails with kRangeError past 2^64-1, checked digit
// by digit as the number is read, so an overflow is reported before a later bad character.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return Error(kParseError);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: "0x" alone falls through to octal, where x is no digit, and
    // fails.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal: "010" is 8 and "08" is an error. For "0" nothing is left to
      // read and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = maxVal / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      // Skipped here and judged after the loop on the whole text, because the check has to see the
      // prefix.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters become 10 to 35 whatever the base; the comparison with base below rejects those
      // too large.
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Error(kParseError);
    }
    if (d >= base) return Error(kParseError);
    if (n >= cutoff) return Error(kRangeError);
    n *= base;
    uint64_t n1 = n + d;
    // The product fits but the sum can still wrap: 18446744073709551616 reaches
    // 18446744073709551610 + 6, which becomes 0 and so is less than n.
    if (n1 < n) return Error(kRangeError);
    n = n1;
  }
  if (underscores && !underscoresOK(whole)) return Error(kParseError);
  return n;
}

// Leading decimal digits of s as an integer; false when it passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  // Exactly 2^63 is let through, because a negative duration may have that magnitude. Without any
  // digit x is 0 and the result true, so the caller compares lengths to see whether a digit was
  // read.
  constexpr uint64_t limit = uint64_t{1} << 63;
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > limit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > limit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of s; precision stops growing once the value would pass 2^63.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  constexpr uint64_t limit = uint64_t{1} << 63;
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Surplus digits are still stepped over, so that s ends up at the unit. For "25s" the result
    // is x = 25 and scale = 100.
    if (overflow) continue;
    if (x > (limit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > limit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters in UTF-8; both
  // are accepted, and formatDuration writes the first.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

// Writes the fraction digits of v / 10^prec (no trailing zeros, no point when zero) in front
// of `out`, and returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  // Works from the last digit, dropping zeros until the first other digit: v = 1050000 with prec =
  // 6 puts ".05" in front and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<int64_t> parseFlagInt(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  bool neg = false;
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // A second sign is not a digit and fails in there, as does the empty text left by a lone "-".
  Result<uint64_t> mag = parseMagnitude(s);
  if (mag.err) return mag.err;
  // Negative numbers reach one further than positive ones: -9223372036854775808 is accepted,
  // 9223372036854775808 is out of range.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && mag.value >= cutoff) return Error(kRangeError);
  if (neg && mag.value > cutoff) return Error(kRangeError);
  // Negated while still unsigned, since 2^63 has no positive int64_t to negate.
  if (neg) return static_cast<int64_t>(0 - mag.value);
  return static_cast<int64_t>(mag.value);
}

// Exact spellings only: "yes", "tRue" and an empty text are errors.
Result<bool> parseFlagBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Error(kParseError);
}

Result<std::chrono::nanoseconds> parseFlagDuration(std::string_view text) {
  constexpr uint64_t limit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "5" fails further down.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Error(kParseError);
  uint64_t d = 0;
  // Each round takes one number and its unit off the front and adds it to d: "1h30m" gives 3600 s
  // + 1800 s.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Error(kParseError);
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!leadingInt(s, v)) return Error(kParseError);
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Error(kParseError);
    // The unit runs up to the next digit or point, so "ms" is read whole and not as minutes.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return Error(kParseError);
    uint64_t unit = unitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return Error(kParseError);
    // Checked by division first, so that the product below stays within 2^63.
    if (v > limit / unit) return Error(kParseError);
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return Error(kParseError);
    }
    d += v;
    if (d > limit) return Error(kParseError);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > limit - 1) return Error(kParseError);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Builds the text from right to left, smallest unit first: 1500 ns gives "1.5µs", 90 s "1m30s" and
// one hour "1h0m0s". The units are ones parseFlagDuration reads.
std::string formatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    // The fraction is already taken off, so u now counts whole seconds.
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// The stream is kept by reference for usage and error text and must outlive the set.
FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

// A name registered again replaces the earlier flag, whose target is then no longer written.
void FlagSet::define(const std::string& name, Flag flag) { flags_[name] = std::move(flag); }

void FlagSet::stringVar(std::string* target, const std::string& name, const std::string& def,
                        const std::string& usage) {
  *target = def;
  // The values are usage, kind, default, zero value, isText, isBool and setter, in that order.
  // usage() leaves out a default equal to the zero value.
  define(name, Flag{usage, "string", def, "", true, false, [target](const std::string& v) {
                      *target = v;
                      return Error();
                    }});
  // Has to follow define(), which replaces the whole entry and would drop a getter set before.
  flags_[name].get = [target] { return *target; };
}

void FlagSet::intVar(int64_t* target, const std::string& name, int64_t def, const std::string& usage) {
  *target = def;
  define(name, Flag{usage, "int", std::to_string(def), "0", false, false, [target](const std::string& v) {
                      // Parsed into r first, so a bad value leaves the target as it was.
                      Result<int64_t> r = parseFlagInt(v);
                      if (r.err) return r.err;
                      *target = r.value;
                      return Error();
                    }});
  flags_[name].get = [target] { return std::to_string(*target); };
}

void FlagSet::boolVar(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  // The empty kind keeps a value word out of the usage line, and isBool lets parse() accept the
  // flag without a value.
  define(name, Flag{usage, "", def ? "true" : "false", "false", false, true, [target](const std::string& v) {
                      Result<bool> r = parseFlagBool(v);
                      if (r.err) return r.err;
                      *target = r.value;
                      return Error();
                    }});
  flags_[name].get = [target] { return std::string(*target ? "true" : "false"); };
}

void FlagSet::durationVar(std::chrono::nanoseconds* target, const std::string& name, std::chrono::nanoseconds def,
                          const std::string& usage) {
  *target = def;
  // The default is stored as formatDuration writes it, so a zero default equals "0s" and is not
  // shown.
  define(name, Flag{usage, "duration", formatDuration(def), "0s", false, false, [target](const std::string& v) {
                      Result<std::chrono::nanoseconds> r = parseFlagDuration(v);
                      if (r.err) return r.err;
                      *target = r.value;
                      return Error();
                    }});
  flags_[name].get = [target] { return formatDuration(*target); };
}

std::string FlagSet::usage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (!flag.kind.empty()) text += " " + flag.kind;
    text += "\n    \t";
    text += flag.usage;
    if (flag.defValue != flag.zeroValue) {
      text += " (default " + (flag.isText ? quote(flag.defValue) : flag.defValue) + ")";
    }
    text += "\n";
  }
  return text;
}

// The stream gets the reason and the usage text; the returned error carries the reason alone.
Error FlagSet::fail(const std::string& reason) {
  out_ << reason << "\n" << usage();
  out_.flush();
  return Error(reason);
}

// Tries the value without storing it, so the target stays unchanged.
Error FlagSet::check(const std::string& name, const std::string& value) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error(ErrorCode::kNotFound, "flag provided but not defined: -" + name);
  const Flag& flag = it->second;
  if (flag.isBool) return parseFlagBool(value).err;
  // These words must match the kinds given in intVar and durationVar; a kind not listed here
  // passes as text, unchecked.
  if (flag.kind == "int") return parseFlagInt(value).err;
  if (flag.kind == "duration") return parseFlagDuration(value).err;
  return Error();
}

Error FlagSet::set(const std::string& name, const std::string& value) {
  // Also catches an unknown name, for which at() below would throw.
  if (Error err = check(name, value)) return err;
  return flags_.at(name).set(value);
}

std::string FlagSet::value(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? "" : it->second.get();
}

// Flags are stored as they are read, so after an error those before the bad one already have their
// new values.
Error FlagSet::parse(const std::vector<std::string>& arguments) {
  rest_.clear();
  switchBeforeRest_.clear();
  std::string lastSwitch;  // the previous argument when it was a switch without a value
  given_.clear();
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string& arg = arguments[next];
    // A plain word or a lone "-" ends the flags; it and all that follows go to rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Cleared for each flag, so it survives only if the switch comes directly before the remaining
    // words.
    lastSwitch.clear();
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        next++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    next++;

    bool hasValue = false;
    std::string value;
    // The first "=" splits name and value, so "--peer=a=b" gives the value "a=b".
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only if the set has no flag of that name. Prints the usage without a reason, and
      // the special error lets the caller tell a request for help from a mistake.
      if (name == "help" || name == "h") {
        out_ << usage();
        out_.flush();
        return Error(kFlagHelpRequested);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // Two values for one setting are a mistake to point out (which one was meant?), not
    // one to settle silently by taking the last.
    if (!given_.insert(name).second) return fail("flag -" + name + " given twice: give it once");
    // A switch does not take the next argument: "--json false" turns json on and leaves "false" in
    // rest_, which leftover() then explains.
    if (flag.isBool) {
      if (hasValue) {
        if (Error err = flag.set(value)) {
          return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + err.message());
        }
      } else if (Error err = flag.set("true")) {
        return fail("invalid boolean flag " + name + ": " + err.message());
      } else {
        lastSwitch = arg;
      }
      continue;
    }
    // The next argument is taken even if it begins with a dash, so "--blocks -5" passes -5 on.
    if (!hasValue && next < arguments.size()) {
      value = arguments[next++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (Error err = flag.set(value)) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + err.message());
    }
  }
  rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  if (!rest_.empty()) switchBeforeRest_ = std::move(lastSwitch);
  return Error();
}

Error FlagSet::leftover() const {
  if (rest_.empty()) return Error();
  const std::string& word = rest_.front();
  std::string text = "unexpected argument " + quote(word);
  // After "--json false" the message suggests "--json=false"; the hint needs both a switch just
  // before the word and a word that reads as a boolean.
  if (!switchBeforeRest_.empty() && parseFlagBool(word).ok()) {
    text += ": write switches as " + switchBeforeRest_ + "=" + word;
  } else if (flags_.empty()) {
    text += ": " + name_ + " takes no arguments";
  } else {
    text += ": " + name_ + " takes flags only, each value right after its flag (--name value or --name=value); see " +
            "Kestrel-Core help " + name_;
  }
  return Error(ErrorCode::kInvalid, text);
}

}  // namespace kestrel
