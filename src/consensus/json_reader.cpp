// The JSON reader: whole-buffer and stream parsing over the parser (json_parser.h), key
// folding, record field matching, the Cursor and the typed field reads of Decoder.
#include "consensus/json.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "consensus/json_parser.h"

namespace kestrel::json {

namespace {

// Simple case folding restricted to what can equal an ASCII field name: ASCII letters,
// KELVIN SIGN (to k) and LATIN SMALL LETTER LONG S (to s). Other characters stay as they are.
inline uint32_t fold(uint32_t r) {
  // Folding goes to lower case and is applied to both sides of a comparison, so a capital in the
  // field name matches as well.
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

// Next character of s at *i for folding; invalid bytes count as U+FFFD, one per byte.
inline uint32_t nextRune(std::string_view s, size_t* i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + *i;
  uint32_t cp;
  int n = decodeUTF8(p, s.size() - *i, &cp);
  // Stepping one byte on invalid input guarantees progress, so the loop in keyFolds ends for any
  // bytes.
  if (n == 0) {
    *i += 1;
    return 0xFFFD;
  }
  *i += static_cast<size_t>(n);
  return cp;
}

}  // namespace

// ---------------------------------------------------------------- reading

const char* typeName(Type t, BoolName boolName) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return boolName == BoolName::kBoolean ? "boolean" : "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  // Reached only if t holds a value outside the enumeration.
  return "value";
}

Result<Value> parse(std::string_view bytes, size_t maxTreeBytes) {
  Parser p(bytes, false, maxTreeBytes);
  Value v;
  if (Error e = p.value(&v)) return e;
  p.skipSpace();
  if (!p.atEnd()) return p.syntax("invalid character after top-level value");
  return v;
}

Error check(std::string_view bytes, size_t maxTreeBytes) {
  Parser p(bytes, false, maxTreeBytes);
  if (Error e = p.value(nullptr)) return e;
  p.skipSpace();
  if (!p.atEnd()) return p.syntax("invalid character after top-level value");
  return Error();
}

Result<Value> parseFirst(std::string_view bytes, size_t* consumed) {
  Parser p(bytes, true);
  Value v;
  if (Error e = p.value(&v)) return e;
  // Written only on success, and before any trailing white space is skipped: for "12 34" it
  // receives 2.
  if (consumed != nullptr) *consumed = p.offset();
  return v;
}

// The two indexes advance separately because equal characters can differ in length: KELVIN SIGN
// takes three bytes in UTF-8 and matches the single byte k.
bool keyFolds(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    unsigned char b = static_cast<unsigned char>(field[j]);
    if (a < 0x80 && b < 0x80) {
      if (a != b && fold(a) != fold(b)) return false;
      ++i;
      ++j;
      continue;
    }
    // One non-ASCII byte on either side is enough to decode both, since an ASCII letter may equal
    // a folded non-ASCII one.
    if (fold(nextRune(key, &i)) != fold(nextRune(field, &j))) return false;
  }
  // Both must be used up, otherwise a prefix such as "kin" would match "kind".
  return i == key.size() && j == field.size();
}

size_t matchField(std::string_view key, const std::vector<std::string_view>& fields) {
  const size_t n = fields.size();
  // The exact pass covers all fields before any folding, so with fields "Kind" and "kind" the key
  // "kind" gives 1, although folding alone would stop at 0.
  for (size_t i = 0; i < n; ++i) {
    if (fields[i] == key) return i;
  }
  for (size_t i = 0; i < n; ++i) {
    if (keyFolds(key, fields[i])) return i;
  }
  return n;
}

Error forEachField(const Value& v, const std::vector<std::string_view>& fields,
                   const std::function<void(size_t index, const Value& member)>& onField) {
  if (v.type == Type::Null) return Error();
  if (v.type != Type::Object) {
    return Error(ErrorCode::kInvalid, strprintf("json: cannot read %s into a record", typeName(v.type)));
  }
  for (const auto& [key, member] : v.members) {
    size_t index = matchField(key, fields);
    if (index < fields.size()) onField(index, member);
  }
  return Error();
}

// ---------------------------------------------------------------- Cursor

struct Cursor::Impl {
  // The parser starts without a tree limit; read() sets maxValueBytes afresh for each value.
  Impl(std::string_view bytes, size_t maxValueBytes) : parser(bytes, false), maxValueBytes(maxValueBytes) {}
  Parser parser;
  const size_t maxValueBytes;
  size_t depth = 0;    // containers opened and not yet closed
  bool first = false;  // a container was just opened: no member or element read yet
};

Cursor::Cursor(std::string_view bytes, size_t maxValueBytes) : impl_(std::make_unique<Impl>(bytes, maxValueBytes)) {}

// Defined here because destroying the unique_ptr needs Impl to be complete, and the header only
// declares it.
Cursor::~Cursor() = default;

// Consumes nothing but white space. At the end of input peek() gives 0, which also reads as
// Number, and the following read reports the error.
Type Cursor::next() {
  Parser& p = impl_->parser;
  p.skipSpace();
  switch (p.peek()) {
    case '{': return Type::Object;
    case '[': return Type::Array;
    case '"': return Type::String;
    case 't':
    case 'f': return Type::Bool;
    case 'n': return Type::Null;
    default: return Type::Number;
  }
}

// The kind of container is not remembered, so the caller must continue with nextMember after an
// object and nextItem after an array.
Error Cursor::enter() {
  Parser& p = impl_->parser;
  p.skipSpace();
  if (p.peek() != '{' && p.peek() != '[') return p.syntax("expected an object or array");
  if (impl_->depth >= kMaxDepth) return p.syntax("nesting too deep");
  p.advance();
  ++impl_->depth;
  impl_->first = true;
  return Error();
}

// In "[1,2]" the first call finds first set and asks for no comma, the second consumes the comma,
// and the third consumes the bracket and reports more = false. Between calls the caller must
// consume the value with read, skip or enter, or the next call finds it where a comma belongs.
// After "[1," a closing bracket counts as the end here, so "[1,]" is caught only by the element
// read when the comma has just been consumed.
Error Cursor::step(unsigned char close, bool& more) {
  Parser& p = impl_->parser;
  p.skipSpace();
  if (p.atEnd()) return p.syntax("unterminated container");
  if (p.peek() == close) {
    p.advance();
    --impl_->depth;
    // An empty inner container leaves the flag set. In "[[],1]" it must be cleared here, or the
    // outer array would not ask for the comma before 1.
    impl_->first = false;
    more = false;
    return Error();
  }
  if (!impl_->first) {
    if (p.peek() != ',') return p.syntax("expected , or the end of the container");
    p.advance();
    p.skipSpace();
  }
  impl_->first = false;
  more = true;
  return Error();
}

Error Cursor::nextMember(bool& more, std::string& key) {
  if (Error e = step('}', more)) return e;
  if (!more) return Error();
  Parser& p = impl_->parser;
  if (p.peek() != '"') return p.syntax("expected an object key");
  if (Error e = p.key(key)) return e;
  p.skipSpace();
  if (p.peek() != ':') return p.syntax("expected a colon after an object key");
  p.advance();
  return Error();
}

Error Cursor::nextItem(bool& more) { return step(']', more); }

Error Cursor::read(Value& v) {
  // Clearing v first matters because the parser appends members and items to what it is given, and
  // leftovers from the previous element would stay.
  v = Value();
  impl_->parser.resetBudget(impl_->maxValueBytes);
  // Passing the open depth makes kMaxDepth count from the top of the document, not from this
  // value.
  return impl_->parser.value(&v, impl_->depth);
}

Error Cursor::skip() {
  impl_->parser.resetBudget(SIZE_MAX);  // nothing is built
  return impl_->parser.value(nullptr, impl_->depth);
}

Error Cursor::finish() {
  Parser& p = impl_->parser;
  p.skipSpace();
  if (!p.atEnd()) return p.syntax("invalid character after top-level value");
  return Error();
}

// On null or any error out keeps its earlier value, so a default set by the caller survives.
void Decoder::readInt(const Value& v, int64_t& out) {
  if (v.type == Type::Null) return;
  if (v.type != Type::Number) {
    fail(strprintf("json: cannot read %s into an integer field", typeName(v.type)));
    return;
  }
  std::string_view s = v.text;
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  // The negative side reaches one further: 9223372036854775808 is allowed only after a minus sign.
  uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t mag = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    // A point or exponent is refused even when the value is whole, so "1.0" and "1e3" both fail.
    if (!isDigit(static_cast<unsigned char>(c))) {
      ok = false;
      break;
    }
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests the bound before multiplying, so mag cannot wrap. With limit 9223372036854775807 and
    // mag 922337203685477580, a final 7 gives a quotient equal to mag and passes, while a final 8
    // gives one less and fails.
    if (mag > (limit - d) / 10) {
      ok = false;
      break;
    }
    mag = mag * 10 + d;
  }
  if (!ok) {
    fail("json: cannot read number " + excerpt(s) + " into a signed 64-bit integer field");
    return;
  }
  // Negating while unsigned avoids signed overflow for the smallest value, whose magnitude does
  // not fit int64_t.
  out = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

void Decoder::readUint(const Value& v, uint64_t& out) {
  if (v.type == Type::Null) return;
  if (v.type != Type::Number) {
    fail(strprintf("json: cannot read %s into an unsigned integer field", typeName(v.type)));
    return;
  }
  std::string_view s = v.text;
  uint64_t mag = 0;
  bool ok = !s.empty();
  for (char c : s) {
    // A minus sign is not a digit, so even "-0" is refused here, while readInt takes it as 0.
    if (!isDigit(static_cast<unsigned char>(c))) {
      ok = false;
      break;
    }
    unsigned d = static_cast<unsigned>(c - '0');
    if (mag > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    mag = mag * 10 + d;
  }
  if (!ok) {
    fail("json: cannot read number " + excerpt(s) + " into an unsigned 64-bit integer field");
    return;
  }
  out = mag;
}

void Decoder::readBool(const Value& v, bool& out) {
  if (v.type == Type::Null) return;
  if (v.type != Type::Bool) {
    fail(strprintf("json: cannot read %s into a bool field", typeName(v.type)));
    return;
  }
  out = v.boolean;
}

void Decoder::readText(const Value& v, std::string& out) {
  if (v.type == Type::Null) return;
  if (v.type != Type::String) {
    fail(strprintf("json: cannot read %s into a text field", typeName(v.type)));
    return;
  }
  out = v.text;
}

void Decoder::fail(const std::string& message) {
  // Later errors are dropped, so the message names the earliest problem in decoding order.
  if (!first_) first_ = Error(ErrorCode::kInvalid, message);
}

void Decoder::merge(const Error& err) {
  // Unlike fail, this keeps the nested error whole, with its own code.
  if (!first_ && err) first_ = err;
}

}  // namespace kestrel::json
