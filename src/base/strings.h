// Text helpers shared by every layer: printf-style formatting, the %q quoting of error
// messages, hexadecimal, UTF-8 decoding, ASCII white-space trimming and ASCII case.
// Nothing here depends on the locale of the program; all functions are pure and
// thread-safe.
//
//   std::string msg = strprintf("block %lld of %s", 7LL, quote(name).c_str());
//   std::string hex = toHex(bytes.data(), bytes.size());     // lowercase
//   std::string raw;
//   if (!fromHex(hex, raw)) return Error(ErrorCode::kInvalid, "not hexadecimal");
//   std::string_view word = trimAsciiSpace("  gpg: failed \n");   // "gpg: failed"
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

// ---------------------------------------------------------------- formatting

// printf-style formatting into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list, which it leaves to the caller (who still calls va_end).
std::string vstrprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The %q form: the text in double quotes, with quotation marks, backslashes and
// non-printable characters written as backslash escapes (\a \b \f \n \r \t \v, \xNN for
// other bytes below 0x20, 0x7F and invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable
// non-ASCII characters). Printable UTF-8 characters stay as they are.
std::string quote(std::string_view text);

// ---------------------------------------------------------------- hexadecimal

// The lowercase hexadecimal digits, indexed by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase hexadecimal of n bytes.
std::string toHex(const unsigned char* data, size_t n);
// Decodes hexadecimal of either case into out; false (out untouched) on odd length or a
// non-hex character.
bool fromHex(std::string_view hex, std::string& out);

// ---------------------------------------------------------------- UTF-8

// Length (1-4) of the valid UTF-8 sequence at the start of p[0..n), storing its code
// point in *cp; 0 when p[0] does not start one (a continuation or invalid lead byte, a
// truncated or overlong sequence, an encoded surrogate, a value above U+10FFFF). n > 0.
int decodeUTF8(const unsigned char* p, size_t n, uint32_t* cp);
// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void appendUTF8(std::string& out, uint32_t cp);

// ---------------------------------------------------------------- white space and case

// text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r). The
// result views text.
std::string_view trimAsciiSpace(std::string_view text);
// ASCII upper / lower case: only a-z / A-Z change, every other byte stays.
std::string asciiUpper(std::string_view text);
std::string asciiLower(std::string_view text);

}  // namespace kestrel
