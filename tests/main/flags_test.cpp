/*
 * Checks how command-line flags are read, from single values up to whole argument lists. Tables of
 * texts and expected results first pin down the integer, boolean and duration parsers, and the
 * duration formatter is checked by parsing its text back. The later tests use a fixture that binds
 * five variables to one flag set: parsing writes into those variables, leaves the remaining
 * arguments in rest(), and prints errors and help to a string stream. Messages are compared word
 * for word, so a change of wording in the parser has to be made here too. Where a test parses
 * several times with one fixture, it resets whatever state its next check depends on.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace kestrel {
namespace {

using std::chrono::nanoseconds;

// These are the whole messages of the value parsers; the flag set puts the same words at the end
// of its own "invalid value" message.
constexpr const char* kParse = "parse error";
constexpr const char* kRange = "value out of range";

struct IntCase {
  std::string in;
  // Ignored when `err` is set.
  int64_t want;
  const char* err;  // nullptr when the text parses
};

// A leading 0 alone means octal, so "017" is 8 + 7 = 15 and "08" fails. An underscore may stand
// between digits or right after a base prefix ("0x_ff"), but not first, last or doubled. The
// negative side reaches one further than the positive: "-0x8000000000000000" is the minimum, while
// the same digits without the sign are out of range.
TEST(ParseFlagInt, BasesSignsUnderscoresAndRange) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const IntCase cases[] = {
      {"0", 0, nullptr},
      {"00", 0, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"-0xFF", -255, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B11", 3, nullptr},
      {"1_000", 1000, nullptr},
      {"1_000_000", 1000000, nullptr},
      {"0x_ff", 255, nullptr},
      {"0b_1_0", 2, nullptr},
      {"0_7", 7, nullptr},
      {"-1_0", -10, nullptr},
      {"9223372036854775807", kMax, nullptr},
      {"-9223372036854775808", kMin, nullptr},
      {"0x7fffffffffffffff", kMax, nullptr},
      {"-0x8000000000000000", kMin, nullptr},
      {"9223372036854775808", 0, kRange},
      {"-9223372036854775809", 0, kRange},
      {"0x8000000000000000", 0, kRange},
      {"18446744073709551615", 0, kRange},
      {"18446744073709551616", 0, kRange},
      {"99999999999999999999999", 0, kRange},
      {"", 0, kParse},
      {"-", 0, kParse},
      {"+", 0, kParse},
      {"ten", 0, kParse},
      {"1.5", 0, kParse},
      {"1e3", 0, kParse},
      {" 1", 0, kParse},
      {"1 ", 0, kParse},
      {"--1", 0, kParse},
      {"+-1", 0, kParse},
      {"_1", 0, kParse},
      {"1_", 0, kParse},
      {"1__0", 0, kParse},
      {"0x_", 0, kParse},
      {"0x", 0, kParse},
      {"0b", 0, kParse},
      {"0xg", 0, kParse},
      {"08", 0, kParse},
      {"0o8", 0, kParse},
      {"0b2", 0, kParse},
      {"12a", 0, kParse},
  };
  for (const IntCase& c : cases) {
    Result<int64_t> r = parseFlagInt(c.in);
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << c.in << ": " << r.err.message();
      EXPECT_EQ(r.value, c.want) << c.in;
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.in;
    }
  }
}

// The spellings are a fixed list, not a comparison that ignores case: "True" is accepted and
// "tRUE" is refused. Surrounding spaces are not trimmed either.
TEST(ParseFlagBool, AcceptsExactlyTheTruthValues) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = parseFlagBool(t);
    EXPECT_FALSE(r.err) << t;
    EXPECT_TRUE(r.value) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = parseFlagBool(f);
    EXPECT_FALSE(r.err) << f;
    EXPECT_FALSE(r.value) << f;
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "fAlse", "2", " true", "on"}) {
    EXPECT_EQ(parseFlagBool(bad).err.message(), kParse) << bad;
  }
}

// No error text is stored because each failure gives the same message: a duration that is too
// large is a parse error, not a range error as for integers.
struct DurationCase {
  std::string in;
  int64_t wantNanos;
  bool ok;
};

// Parts add up, so "1h1m1s1ms1us1ns" is 3661 s plus 1001001 ns. A unit is required except for a
// single "0", with or without a sign; even "00" fails. One sign at the front covers the whole
// text, so "1s-1s" is refused. In the cases here, a fraction below one nanosecond is dropped:
// "0.1ns" gives 0. The limit is that of 64-bit nanoseconds: 2562047h still fits, 2562048h does
// not.
TEST(ParseFlagDuration, UnitsFractionsSignsAndErrors) {
  const int64_t s = 1000000000;
  const DurationCase cases[] = {
      {"0", 0, true},
      {"-0", 0, true},
      {"+0", 0, true},
      {"0s", 0, true},
      {"15s", 15 * s, true},
      {"1.5m", 90 * s, true},
      {"1m30s", 90 * s, true},
      {"2h45m", (2 * 3600 + 45 * 60) * s, true},
      {"1h1m1s1ms1us1ns", 3661001001001, true},
      {"500ms", 500000000, true},
      {"1ns", 1, true},
      {"1us", 1000, true},
      {"1\xC2\xB5s", 1000, true},  // micro sign
      {"1\xCE\xBCs", 1000, true},  // Greek mu
      {"1.5\xC2\xB5s", 1500, true},
      {".5s", s / 2, true},
      {"1.s", s, true},
      {"-1.5h", -5400 * s, true},
      {"+3s", 3 * s, true},
      {"0.1ns", 0, true},
      {"1.0000000001s", s, true},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max(), true},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min(), true},
      {"2562047h", 2562047LL * 3600 * s, true},
      {"9223372036854775808ns", 0, false},
      {"2562048h", 0, false},
      {"99999999999999999999s", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {"+", 0, false},
      {"00", 0, false},
      {"1", 0, false},
      {"10", 0, false},
      {"s", 0, false},
      {".s", 0, false},
      {"-.s", 0, false},
      {"1x", 0, false},
      {"1sec", 0, false},
      {"1S", 0, false},
      {"1 s", 0, false},
      {" 1s", 0, false},
      {"1e3s", 0, false},
      {"1\xC2\xB5", 0, false},
      {"1.5.5s", 0, false},
      {"--1s", 0, false},
      {"1s-1s", 0, false},
      {"ten", 0, false},
  };
  for (const DurationCase& c : cases) {
    Result<nanoseconds> r = parseFlagDuration(c.in);
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.in << ": " << r.err.message();
      EXPECT_EQ(r.value.count(), c.wantNanos) << c.in;
    } else {
      EXPECT_EQ(r.err.message(), kParse) << c.in;
    }
  }
}

// Below one second the text uses a single unit with a decimal fraction, as in 1.1ms. From one
// minute up the smaller units are written even when zero: 60 s is "1m0s". The minimum is a case of
// its own because its magnitude does not fit in int64_t, so it cannot simply be negated and
// printed as a positive number.
TEST(FormatDuration, CanonicalTextAndRoundTrip) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1000000, "1ms"},
      {1100000, "1.1ms"},
      {500000000, "500ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {15000000000, "15s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3661001001001, "1h1m1.001001001s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [nanos, want] : cases) {
    EXPECT_EQ(formatDuration(nanoseconds(nanos)), want) << nanos;
    // Each canonical text must give back the exact count, including the micro sign and the nine
    // decimals of the extreme values.
    Result<nanoseconds> back = parseFlagDuration(want);
    EXPECT_FALSE(back.err) << want;
    EXPECT_EQ(back.value.count(), nanos) << want;
  }
}

// A flag set with one flag of each kind; the defaults differ from the zero values except
// for `zero`, which must not show a default in the listing.
class FlagSetTest : public ::testing::Test {
 protected:
  // The flag set is given the stream and the addresses of the variables, so these members are
  // declared before `flags`: they are built earlier and destroyed later.
  FlagSetTest() : flags("tool", out) {
    flags.stringVar(&text, "text", "Data", "a text");
    flags.stringVar(&zero, "zero", "", "an empty text");
    flags.intVar(&count, "count", 1, "a count");
    flags.boolVar(&on, "on", false, "a switch");
    flags.durationVar(&every, "every", std::chrono::seconds(15), "a cadence");
  }

  // Parses and, on failure, checks that the output is the reason line and the listing.
  Error parse(std::vector<std::string> args) {
    // The check below compares the whole stream, so a test that expects several failures must
    // empty `out` before each call.
    Error err = flags.parse(args);
    // A help request also comes back as an error, but it prints the listing without a reason line.
    if (err && err.message() != kFlagHelpRequested) {
      EXPECT_EQ(out.str(), err.message() + "\n" + flags.usage());
    }
    return err;
  }

  std::ostringstream out;
  std::string text, zero;
  // The starting values of `count`, `on` and `every` differ from the registered defaults, so the
  // defaults test shows that registering a flag already writes its default.
  int64_t count = 0;
  bool on = true;
  nanoseconds every{0};
  FlagSet flags;
};

// The listing is sorted by name, not by order of registration. Text defaults are quoted, while an
// empty text or a false switch shows no default, and a switch shows no type.
TEST_F(FlagSetTest, DefaultsAndUsageListing) {
  EXPECT_EQ(text, "Data");
  EXPECT_EQ(zero, "");
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(on);
  EXPECT_EQ(every, std::chrono::seconds(15));
  EXPECT_EQ(flags.usage(),
            "Usage of tool:\n"
            "  -count int\n"
            "    \ta count (default 1)\n"
            "  -every duration\n"
            "    \ta cadence (default 15s)\n"
            "  -on\n"
            "    \ta switch\n"
            "  -text string\n"
            "    \ta text (default \"Data\")\n"
            "  -zero string\n"
            "    \tan empty text\n");
}

// One dash or two, and a value after "=" or in the next argument, are equivalent. "-zero="
// supplies an empty value, so the "-on" after it is still read as a flag.
TEST_F(FlagSetTest, ValueForms) {
  ASSERT_FALSE(parse({"-text", "a", "--count=0x10", "--every", "1m30s", "-zero=", "-on"}));
  EXPECT_EQ(text, "a");
  EXPECT_EQ(count, 16);
  EXPECT_EQ(every, std::chrono::seconds(90));
  EXPECT_EQ(zero, "");
  EXPECT_TRUE(on);
  EXPECT_TRUE(flags.rest().empty());
  EXPECT_EQ(out.str(), "");
}

// A flag that needs a value takes the next argument whatever it looks like, so "--on" becomes the
// text and the switch stays off. Only the first "=" separates name and value: "--zero=a=b" gives
// "a=b".
TEST_F(FlagSetTest, ValueMayLookLikeAFlagOrContainEquals) {
  ASSERT_FALSE(parse({"-count", "-5", "-text", "--on", "--zero=a=b"}));
  EXPECT_EQ(count, -5);
  EXPECT_EQ(text, "--on");
  EXPECT_FALSE(on);
  EXPECT_EQ(zero, "a=b");
}

// Which of two values was meant cannot be told: a flag given twice, in any form, is refused.
TEST_F(FlagSetTest, AFlagGivenTwiceIsRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-count", "1", "-count", "2"}, "count"},
      {{"-count", "1", "--count=1"}, "count"},
      {{"-on", "-on=false"}, "on"},
      {{"-on", "--on"}, "on"},
      {{"-text=", "-zero", "z", "-text", "a"}, "text"},
  };
  for (const auto& [args, name] : cases) {
    out.str("");
    EXPECT_EQ(parse(args).message(), "flag -" + name + " given twice: give it once");
  }
}

// A switch takes a value only through "=". In "-on false" the word "false" is therefore the first
// non-flag: parsing stops there, and "-count 7" goes to the rest unread.
TEST_F(FlagSetTest, BooleanTakesNoSeparateValue) {
  ASSERT_FALSE(parse({"-on", "false", "-count", "7"}));
  EXPECT_TRUE(on);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(flags.rest(), (std::vector<std::string>{"false", "-count", "7"}));
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Set to the opposite first, so that a parse that wrote nothing would be noticed.
    on = false;
    // The same flag set parses "on" again and again without refusal: duplicates are counted within
    // one parse, not across calls.
    ASSERT_FALSE(flags.parse({std::string("--on=") + v})) << v;
    EXPECT_TRUE(on) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    on = true;
    ASSERT_FALSE(flags.parse({std::string("-on=") + v})) << v;
    EXPECT_FALSE(on) << v;
  }
}

// "-" and an empty argument are ordinary words and stay in the rest. "--" ends the flags and is
// itself removed, but only once: from "-on -- -- x" the rest is "-- x".
TEST_F(FlagSetTest, StopsAtFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"stray", "-count", "5"}, {"stray", "-count", "5"}},
      {{"-", "-count", "5"}, {"-", "-count", "5"}},
      {{"--", "-count", "5"}, {"-count", "5"}},
      {{"", "-count", "5"}, {"", "-count", "5"}},
      {{"-on", "--", "--", "x"}, {"--", "x"}},
  };
  for (const Case& c : cases) {
    count = 1;
    ASSERT_FALSE(flags.parse(c.args));
    EXPECT_EQ(count, 1);
    // The rest is replaced by each parse, not added to.
    EXPECT_EQ(flags.rest(), c.rest);
  }
}

// Names are case-sensitive. An unknown flag is reported with one dash and without its value,
// however it was written, while bad syntax repeats the argument as given. Quotes and backslashes
// in a refused value are escaped.
TEST_F(FlagSetTest, ParseErrorReasons) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Count", "1"}, "flag provided but not defined: -Count"},
      {{"---count"}, "bad flag syntax: ---count"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-on", "--count"}, "flag needs an argument: -count"},
      {{"-count", "ten"}, "invalid value \"ten\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-count", "a\"b\\"}, "invalid value \"a\\\"b\\\\\" for flag -count: parse error"},
      {{"-every", "15"}, "invalid value \"15\" for flag -every: parse error"},
      {{"-every", "1y"}, "invalid value \"1y\" for flag -every: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error"},
  };
  for (const auto& [args, reason] : cases) {
    out.str("");
    Error err = parse(args);
    EXPECT_EQ(err.message(), reason);
  }
}

// Help takes effect where it stands: the "-count 3" before it is read, and the undefined "-nope"
// after it is not reached, or the error would be another one. A value attached to it changes
// nothing, so even "--h=false" asks for help.
TEST_F(FlagSetTest, HelpFlagsPrintOnlyTheListing) {
  for (const char* h : {"-h", "-help", "--h", "--help", "-help=1", "--h=false"}) {
    out.str("");
    Error err = parse({"-count", "3", h, "-nope"});
    EXPECT_EQ(err.message(), kFlagHelpRequested) << h;
    EXPECT_EQ(out.str(), flags.usage()) << h;
  }
}

}  // namespace
}  // namespace kestrel
