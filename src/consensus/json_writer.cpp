// The JSON writer: the canonical string and integer encoders, the shortest double text,
// the indented re-layout and the free-form encoder.
#include "consensus/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/strings.h"

namespace kestrel::json {

namespace {

// Bytes that appendString copies unchanged when they stand alone (ASCII only).
struct EscapeTable {
  bool plain[256];
  constexpr EscapeTable() : plain() {
    // Control bytes stay false because JSON forbids them raw inside strings. Bytes from 0x80 up
    // stay false so that appendString decodes them as UTF-8 instead of copying them blindly.
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = false;
    plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
  }
};
constexpr EscapeTable kEscape;

void encodeFree(std::string& out, const Value& v);

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  // The bytes from run up to i are accepted but not yet copied. Each escape first flushes them in
  // one append and then moves run past the replaced bytes, so plain text is copied in long pieces.
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (kEscape.plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      int len = decodeUTF8(s + i, n - i, &cp);
      // Valid multi-byte characters stay in the pending run and go out unchanged. Only malformed
      // input, U+2028 and U+2029 go on to the flush below; cp is read only when len is positive.
      if (len > 0 && cp != 0x2028 && cp != 0x2029) {
        i += static_cast<size_t>(len);
        continue;
      }
      out.append(text.data() + run, i - run);
      if (len == 0) {
        out += "\\ufffd";
        // Skipping a single byte lets decoding resume at the very next one, so a malformed
        // sequence of several bytes can give several replacement escapes.
        i += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += static_cast<size_t>(len);
      }
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        // Only bytes below 0x80 get here, so the first two hex digits are always 00.
        char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  // Copies what is left since the last escape; this is the whole text when nothing needed escaping
  // and nothing when the text ended in an escape.
  out.append(text.data() + run, n - run);
  out += '"';
}

void appendStrings(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    appendString(out, texts[i]);
  }
  out.push_back(']');
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t text, -9223372036854775808, has 20 characters, so the conversion always
  // fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string formatDouble(double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  // The shortest digits that read back to v, from the scientific form d.ddde[+-]XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp10 = 0;
  // std::from_chars accepts a minus sign but rejects a plus sign, so a '+' is stepped over and a
  // '-' is left in. For 125 the text is 1.25e+02, which gives exp10 = 2 and, below, the digits
  // 125.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  std::string s;
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) s += '-';
  double mag = std::fabs(v);
  // Zero must be excluded, or it would count as a tiny number. The bounds are exact: 1e-6 still
  // prints as 0.000001, while 1e21 prints as 1e+21.
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    s += digits[0];
    if (digits.size() > 1) {
      s += '.';
      s.append(digits, 1);
    }
    // The exponent is rebuilt from the integer because std::to_chars pads it to two digits: 1e-07
    // becomes 1e-7 here.
    s += exp10 < 0 ? "e-" : "e+";
    int a = exp10 < 0 ? -exp10 : exp10;
    if (exp10 > 0 && a < 10) s += '0';  // positive exponents keep two digits: 1e+21
    s += std::to_string(a);
    return s;
  }
  if (exp10 >= 0) {
    // The count of digits before the decimal point. 1.5e+03 has the digits 15 and needs four, so
    // two zeros are added to give 1500; 1.25e+01 needs two of its three digits, giving 12.5.
    size_t intDigits = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= intDigits) {
      s += digits;
      s.append(intDigits - digits.size(), '0');
    } else {
      s.append(digits, 0, intDigits);
      s += '.';
      s.append(digits, intDigits);
    }
  } else {
    s += "0.";
    // An exponent of -1 puts the first digit right after the point, so each further step down adds
    // one zero: 1.25e-03 gets two and becomes 0.00125.
    s.append(static_cast<size_t>(-exp10 - 1), '0');
    s += digits;
  }
  return s;
}

std::string indent(std::string_view canonical) {
  std::string out;
  out.reserve(canonical.size() * 2);
  int depth = 0;
  // Set after an opening bracket until the next token shows whether the container is empty. This
  // defers the line break, so {} and [] stay on one line.
  bool needIndent = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  const char* p = canonical.data();
  const char* end = p + canonical.size();
  while (p < end) {
    char c = *p;
    // Whitespace between tokens is dropped, so text that is already indented is laid out afresh.
    // Whitespace inside strings never gets here, since the string case copies a literal whole.
    if (isWhiteSpace(static_cast<unsigned char>(c))) {
      ++p;
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;
        out += c;
        ++p;
        break;
      case ',':
        out += c;
        newline(depth);
        ++p;
        break;
      case ':':
        out += ": ";
        ++p;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          // A surplus closing bracket must not take depth below zero: newline casts it to size_t,
          // and a negative value would ask for an enormous run of spaces.
          if (depth > 0) --depth;
          newline(depth);
        }
        out += c;
        ++p;
        break;
      case '"': {
        // Copy the whole string literal, escapes included, up to its closing quotation mark.
        const char* q = p + 1;
        while (q < end && *q != '"') q += (*q == '\\' && end - q >= 2) ? 2 : 1;
        // Steps over the closing quotation mark; an unterminated literal is copied up to the end
        // of the input.
        if (q < end) ++q;
        out.append(p, static_cast<size_t>(q - p));
        p = q;
        break;
      }
      default: {
        // Numbers and literals.
        const char* q = p + 1;
        while (q < end && *q != ',' && *q != '}' && *q != ']' && *q != ':' && *q != '"' && *q != '{' && *q != '[' &&
               !isWhiteSpace(static_cast<unsigned char>(*q)))
          ++q;
        out.append(p, static_cast<size_t>(q - p));
        p = q;
      }
    }
  }
  return out;
}

namespace {

void encodeFree(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += v.boolean ? "true" : "false"; return;
    case Type::Number: {
      double d = 0;
      const char* first = v.text.data();
      auto r = std::from_chars(first, first + v.text.size(), d);
      // std::from_chars leaves d unchanged when the value is out of range and does not say in
      // which direction. strtod does: 1e400 becomes infinity and keeps its original text, while
      // 1e-400 becomes 0.
      if (r.ec == std::errc::result_out_of_range) d = std::strtod(v.text.c_str(), nullptr);
      if (r.ec != std::errc::invalid_argument && std::isfinite(d)) {
        // Numbers are normalised through double, so 1.0 is written as 1 and 1e2 as 100. An integer
        // above 2^53 may come out as its nearest double.
        out += formatDouble(d);
      } else {
        out += v.text;
      }
      return;
    }
    case Type::String: appendString(out, v.text); return;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items) {
        if (!first) out += ',';
        first = false;
        encodeFree(out, item);
      }
      out += ']';
      return;
    }
    case Type::Object: {
      // Sorts the keys bytewise, so member order in the input does not affect the output. When a
      // key repeats, the last member wins. The map holds only views and pointers into v, which
      // must stay unchanged during the call.
      std::map<std::string_view, const Value*> sorted;
      for (const auto& [key, member] : v.members) sorted[key] = &member;
      out += '{';
      bool first = true;
      for (const auto& [key, member] : sorted) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        encodeFree(out, *member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string encodeFreeForm(const Value& v) {
  std::string out;
  encodeFree(out, v);
  return out;
}

}  // namespace kestrel::json
