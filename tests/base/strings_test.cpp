// Formatting, hexadecimal, UTF-8 decoding, trimming and ASCII case.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace kestrel {
namespace {

// toHex writes lower case, while fromHex takes both cases, so the text 009FA0ff gives back the
// same four bytes. The leading zero byte is why the expected string carries an explicit length.
TEST(Strings, HexHelpers) {
  const unsigned char raw[] = {0x00, 0x9f, 0xA0, 0xff};
  EXPECT_EQ(toHex(raw, 4), "009fa0ff");
  std::string out = "untouched";
  EXPECT_TRUE(fromHex("009FA0ff", out));
  EXPECT_EQ(out, std::string("\x00\x9f\xa0\xff", 4));
  // Empty text is valid input: it succeeds and replaces the old content with nothing.
  EXPECT_TRUE(fromHex("", out));
  EXPECT_EQ(out, "");
  out = "untouched";
  // An odd length, a non-hex digit and a leading space each fail. The three calls share one
  // string, so the check after them proves that no failure wrote to it.
  EXPECT_FALSE(fromHex("abc", out));
  EXPECT_FALSE(fromHex("0g", out));
  EXPECT_FALSE(fromHex(" 0", out));
  EXPECT_EQ(out, "untouched");
}

TEST(Strings, HexDigitValueAndDigits) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue(' '), -1);
  // Where char is signed this argument is negative, so it must not be used directly as a table
  // index.
  EXPECT_EQ(hexDigitValue('\xff'), -1);
  EXPECT_EQ(std::string(kHexDigits), "0123456789abcdef");
}

// The format attribute lets the compiler check arguments against the format. It stands on a
// separate declaration because GCC refuses it in this position on a definition.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vstrprintf(fmt, ap);
  va_end(ap);
  return out;
}

TEST(Strings, Strprintf) {
  EXPECT_EQ(strprintf("replay block %zu: %s", size_t{7}, "invalid coinbase"), "replay block 7: invalid coinbase");
  EXPECT_EQ(strprintf("%lld.%08lld", 2LL, 50000000LL), "2.50000000");
  EXPECT_EQ(strprintf("%s", ""), "");
  // The 5002-character result shows that long output is neither cut off nor limited to a small
  // buffer.
  const std::string longText(5000, 'x');
  EXPECT_EQ(strprintf("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(formatted("%d-%s", 42, "v"), "42-v");
}

TEST(Strings, DecodeUTF8) {
  // Returns the number of bytes the first character takes, or 0 if no valid sequence starts there.
  auto decode = [](std::string_view s, uint32_t* cp) {
    return decodeUTF8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), cp);
  };
  uint32_t cp = 0;
  EXPECT_EQ(decode("A", &cp), 1);
  EXPECT_EQ(cp, 0x41u);
  EXPECT_EQ(decode("\xC3\xA9", &cp), 2);
  EXPECT_EQ(cp, 0xE9u);
  // Three bytes carry 4, 6 and 6 bits: 0x2, 0x00 and 0x28 join to 0x2028.
  EXPECT_EQ(decode("\xE2\x80\xA8", &cp), 3);
  EXPECT_EQ(cp, 0x2028u);
  EXPECT_EQ(decode("\xF4\x8F\xBF\xBF", &cp), 4);
  EXPECT_EQ(cp, 0x10FFFFu);
  // Continuation and invalid lead bytes, overlong forms, surrogates, values above
  // U+10FFFF and truncated sequences start nothing.
  for (std::string_view bad : {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC3", "\xE2\x80", "\xF0\x9F\x98", "\xFF"}) {
    EXPECT_EQ(decode(bad, &cp), 0) << quote(bad);
  }
}

TEST(Strings, AppendUTF8RoundTrips) {
  // These values sit at the edges of the one-, two-, three- and four-byte encodings, where a wrong
  // length choice would show.
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    appendUTF8(s, cp);
    // Starts as a value that is no code point, so a decoder that stores nothing cannot pass, even
    // for code point 0.
    uint32_t back = 0xFFFFFFFF;
    EXPECT_EQ(decodeUTF8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), &back),
              static_cast<int>(s.size()));
    EXPECT_EQ(back, cp);
  }
}

TEST(Strings, TrimAsciiSpace) {
  EXPECT_EQ(trimAsciiSpace("  gpg: failed \n"), "gpg: failed");
  EXPECT_EQ(trimAsciiSpace("\t\v\f\r\n x y \r\n"), "x y");
  EXPECT_EQ(trimAsciiSpace(" \t\n"), "");
  EXPECT_EQ(trimAsciiSpace(""), "");
  EXPECT_EQ(trimAsciiSpace("inner  space"), "inner  space");
  // Only ASCII white space: NUL and non-ASCII spaces stay.
  EXPECT_EQ(trimAsciiSpace(std::string_view("\0a\0", 3)), std::string_view("\0a\0", 3));
  // The literals are split because a hex escape takes every hex digit after it: the letter a would
  // otherwise join \xA0.
  EXPECT_EQ(trimAsciiSpace("\xC2\xA0"
                           "a"
                           "\xC2\xA0"),
            "\xC2\xA0"
            "a"
            "\xC2\xA0");
}

TEST(Strings, AsciiCase) {
  EXPECT_EQ(asciiUpper("f4b1b383dbb2 xyz-09"), "F4B1B383DBB2 XYZ-09");
  EXPECT_EQ(asciiLower("Signal: KILLED"), "signal: killed");
  // The two-byte forms of é and É differ only by 0x20 in the last byte, just like ASCII letters,
  // yet neither may change.
  EXPECT_EQ(asciiUpper("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(asciiLower("\xC3\x89"), "\xC3\x89");
  EXPECT_EQ(asciiUpper(""), "");
}

}  // namespace
}  // namespace kestrel
