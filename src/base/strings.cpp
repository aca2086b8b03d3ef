// Text helpers: formatting, quote(), hexadecimal, UTF-8, trimming and ASCII case.
//
// quote() keeps a character as it is when it is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Assigned characters are looked up in the C
// library's Unicode tables (C.UTF-8 locale); those tables also count other spaces, format
// characters and private-use characters as printable, so those classes are excluded here.
#include "base/strings.h"

#include <array>

#include <locale.h>
#include <wctype.h>

#include <cstdio>

namespace kestrel {

// ---------------------------------------------------------------- formatting

std::string vstrprintf(const char* fmt, va_list ap) {
  // Formatting uses up a va_list, so the measuring pass works on a copy and leaves ap for the real
  // one.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  std::string out;
  // An encoding error makes n negative; that and an empty result both return "".
  if (n > 0) {
    // vsnprintf also writes a terminating NUL, which needs the extra byte and is cut off
    // afterwards. For "%d" with 42, n is 2 and the size goes to 3, then back to 2.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vstrprintf(fmt, ap);
  va_end(ap);
  return out;
}

// ---------------------------------------------------------------- quote

namespace {

struct Range {
  char32_t lo, hi;
};

// Space separators other than U+0020, format characters (Cf) and private-use ranges (Co).
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

locale_t utf8Locale() {
  // Created once, on first use, and kept for the life of the process; C++ makes this
  // initialisation safe between threads.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isPrintable(char32_t r) {
  // ASCII is settled without the locale, so it gives the same answer when the tables cannot be
  // loaded.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  for (const Range& g : kNotPrintable) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return true;  // no tables: keep valid UTF-8 as is
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    // A width of 0 marks an invalid byte. Only that byte is escaped and decoding resumes at the
    // next one, so a three-byte character cut off after two bytes comes out as two \x escapes.
    const size_t width = static_cast<size_t>(decodeUTF8(bytes + i, text.size() - i, &r));
    if (width == 0) {
      appendHexByte(out, bytes[i]);
      i += 1;
      continue;
    }
    std::string_view raw = text.substr(i, width);
    // i moves on before the branches below, since each of them may continue the loop directly.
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
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      // Eight digits, so U+100000 becomes \U00100000.
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- hexadecimal

std::string toHex(const unsigned char* data, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x41 gives "41".
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

namespace {

// The value of each byte as a hex digit; 0xff for every other byte.
constexpr std::array<unsigned char, 256> kHexValues = [] {
  std::array<unsigned char, 256> t{};
  // Real digit values are at most 15 and leave the upper four bits clear; 0xff sets them, which is
  // what fromHex tests for.
  for (auto& v : t) v = 0xff;
  for (int d = 0; d < 10; ++d) t[static_cast<size_t>('0' + d)] = static_cast<unsigned char>(d);
  for (int d = 0; d < 6; ++d) {
    t[static_cast<size_t>('a' + d)] = static_cast<unsigned char>(10 + d);
    t[static_cast<size_t>('A' + d)] = static_cast<unsigned char>(10 + d);
  }
  return t;
}();

}  // namespace

bool fromHex(std::string_view hex, std::string& out) {
  // Empty text passes both checks and decodes to an empty out.
  if (hex.size() % 2 != 0) return false;
  unsigned char bad = 0;
  // The upper bits of all the values are gathered and tested once after the loop. Because this
  // comes before the resize, out keeps its old content when the text is rejected.
  for (char c : hex) bad |= kHexValues[static_cast<unsigned char>(c)] & 0xf0;
  if (bad != 0) return false;
  // Decoded into out's own buffer, so that a caller decoding in a loop allocates once;
  // text that lies in that buffer is decoded into a copy first.
  const bool overlaps = !out.empty() && hex.data() >= out.data() && hex.data() < out.data() + out.size();
  std::string copy;
  std::string& bytes = overlaps ? copy : out;
  bytes.resize(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // "4f" gives 4 << 4 | 15, which is 0x4f.
    bytes[i] = static_cast<char>(kHexValues[static_cast<unsigned char>(hex[2 * i])] << 4 |
                                 kHexValues[static_cast<unsigned char>(hex[2 * i + 1])]);
  }
  // hex points into out in this case, so out may be replaced only after the last digit is read.
  if (overlaps) out = std::move(copy);
  return true;
}

// ---------------------------------------------------------------- UTF-8

int decodeUTF8(const unsigned char* p, size_t n, uint32_t* cp) {
  // The first byte is read without looking at n, so n must be at least 1; quote() ensures it
  // through its loop condition. *cp is set only when the result is not 0.
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin two-byte forms of
  // ASCII characters.
  if (c < 0xC2) return 0;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xE0) {
    if (n < 2 || !cont(p[1])) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xE0, a second byte below 0xA0 would encode a value under 0x800, which has a shorter
    // form. After 0xED, one above 0x9F would give a surrogate: ED A0 80 would be U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi) return 0;
    if (n < 3 || !cont(p[2])) return 0;
    *cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  // Lead bytes from 0xF5 up would encode values beyond U+10FFFF.
  if (c < 0xF5) {
    if (n < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF,
    // the last one allowed.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi) return 0;
    if (n < 3 || !cont(p[2])) return 0;
    if (n < 4 || !cont(p[3])) return 0;
    *cp = (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// cp has to be a Unicode scalar value, because the branches choose the length from its size alone
// and do not look for surrogates.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC is written as E2 82 AC: the top 4 bits give 2, the middle 6 give 0x02 and the low 6
    // give 0x2C, each added to its marker bits.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------- white space and case

std::string_view trimAsciiSpace(std::string_view text) {
  // A fixed list, unlike isspace, does not depend on the current locale.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  // The result is a view into the caller's text and is valid only as long as that is. For text
  // that is all white space, b reaches e and the view is empty.
  return text.substr(b, e - b);
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  // Bytes outside a to z are left alone, so multi-byte UTF-8 characters pass through intact and
  // the length does not change.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain range arithmetic keeps the result independent of the locale, which tolower would not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kestrel
