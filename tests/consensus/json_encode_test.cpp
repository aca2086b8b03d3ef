// Writing JSON: string escaping, string arrays, integers, doubles, indentation and the
// free-form encoding that sorts keys and normalises numbers.
#include "consensus/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::json {
namespace {

// appendString adds to what the target already holds and writes the surrounding quotes itself, so
// the expected texts include them.
std::string encodedString(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

TEST(JsonEncode, EscapingTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 stays
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is valid
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, 3 bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},               // truncated, resumes at next byte
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},  // truncated at the end
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedString(c.in), c.want) << "input bytes: " << c.in;
}

TEST(JsonEncode, StringArrays) {
  // One target is used for all three calls, which also shows that appendStrings keeps the earlier
  // text.
  std::string out;
  appendStrings(out, {});
  out += ' ';
  appendStrings(out, {"a"});
  out += ' ';
  appendStrings(out, {"a<", "", "\n"});
  EXPECT_EQ(out, R"([] ["a"] ["a\u003c","","\n"])");
}

TEST(JsonEncode, Integers) {
  std::string out;
  appendInt(out, 0);
  out += ' ';
  appendInt(out, -1);
  out += ' ';
  // INT64_MIN has no positive counterpart in 64 bits, so a writer that simply negates the value
  // would overflow here.
  appendInt(out, INT64_MIN);
  out += ' ';
  appendUint(out, UINT64_MAX);
  EXPECT_EQ(out, "0 -1 -9223372036854775808 18446744073709551615");
}

TEST(JsonEncode, FormatDouble) {
  struct Case {
    double in;
    const char* want;
  };
  // Each number gets the shortest digits that read back as the same double. Plain notation runs
  // from 0.000001 up to just below 1e21; outside that range an exponent is used, with a plus sign
  // when positive and no padding zeros, as in 1e-7. Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {250000000, "250000000"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-2.5e22, "-2.5e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1.25e-100, "1.25e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.in), c.want) << c.want;
}

TEST(JsonEncode, Indent) {
  EXPECT_EQ(indent("{}"), "{}");
  EXPECT_EQ(indent("[]"), "[]");
  EXPECT_EQ(indent("7"), "7");
  // The text value is full of brackets, commas, a colon and an escaped quote. All of it must be
  // copied unchanged, so the indenter has to know when it is inside a string.
  EXPECT_EQ(indent(R"({"a":[],"b":{},"c":[1,2],"d":{"e":"x,{:[\"]}"}})"),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": \"x,{:[\\\"]}\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(indent(R"([{"k":null}])"), "[\n  {\n    \"k\": null\n  }\n]");
  // A trailing backslash pair inside a string does not leave string mode early.
  EXPECT_EQ(indent(R"({"a":"\\","b":1})"), "{\n  \"a\": \"\\\\\",\n  \"b\": 1\n}");
}

TEST(JsonEncode, FreeFormSortsKeysAndNormalisesNumbers) {
  // 2.50 becomes 2.5, 1.0 becomes 1 and 0.0000001 becomes 1e-7, so a number's spelling is not
  // preserved. B sorts before a because its byte, 0x42, is below 0x61.
  auto v = parse(R"({"b":1,"a":2.50,"B":[1.0,1e21,0.0000001,-0],"a":"<x>","n":null,"t":true,"o":{"z":{},"y":[]}})");
  ASSERT_TRUE(v.ok()) << v.err.message();
  EXPECT_EQ(encodeFreeForm(v.value),
            R"({"B":[1,1e+21,1e-7,-0],"a":"\u003cx\u003e","b":1,"n":null,"o":{"y":[],"z":{}},"t":true})");
  // Byte order, not code-point-insensitive order; a prefix sorts first.
  auto w = parse(R"({"\u00e9":1,"z":2,"ab":3,"a":4})");
  ASSERT_TRUE(w.ok());
  // The escaped key is decoded before sorting. Its first byte, 0xc3, is above the 0x7a of z, so it
  // comes last and is written as raw UTF-8.
  EXPECT_EQ(encodeFreeForm(w.value), "{\"a\":4,\"ab\":3,\"z\":2,\"\xc3\xa9\":1}");
}

}  // namespace
}  // namespace kestrel::json
