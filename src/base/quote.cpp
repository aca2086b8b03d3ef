// quote(): the %q text form used in error messages.
//
// A character is kept as it is when it is printable: a letter, mark, number, punctuation
// or symbol, or the ASCII space. Assigned characters are looked up in the C library's
// Unicode tables (C.UTF-8 locale); those tables also count other spaces, format
// characters and private-use characters as printable, so those classes are excluded here.

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/error.h"

namespace kestrel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

// Space separators other than U+0020, format characters (Cf) and private-use ranges (Co).
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  for (const Range& g : kNotPrintable) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return true;  // no tables: keep valid UTF-8 as is
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

// Decodes one UTF-8 character at s[i]. Returns its length (1-4) and sets r, or returns 0
// for a byte that does not start a valid, shortest-form encoding of a scalar value.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    r = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t width = decodeRune(text, i, r);
    if (width == 0) {
      appendHexByte(out, static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    std::string_view raw = text.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.append(raw);
      continue;
    }
    if (isPrintable(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      appendHexByte(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrel
