// The JSON reader: the parser (whole-buffer and stream modes), key folding, record field
// matching and the typed field reads of Decoder.
#include "consensus/json.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/strings.h"

namespace kestrel::json {

namespace {

// Nesting deeper than this is a syntax error. The parser keeps its own stack, so the
// limit guards memory and the recursive consumers, not the parser itself.
constexpr size_t kMaxDepth = 10000;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A bounded excerpt of a literal for error texts.
std::string excerpt(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  return std::string(s.substr(0, 40)) + "...";
}

class Parser {
 public:
  // In stream mode the input may be a prefix of a longer stream, so running out of it is
  // kTruncated; in whole-buffer mode there is no more to come and it is kInvalid.
  Parser(std::string_view s, bool streamMode, size_t maxTreeBytes = SIZE_MAX)
      : begin_(reinterpret_cast<const unsigned char*>(s.data())), p_(begin_), end_(begin_ + s.size()),
        endKind_(streamMode ? ErrorCode::kTruncated : ErrorCode::kInvalid), budget_(maxTreeBytes) {}

  // Reads one value at the current position into `root`, or only checks it when root is
  // null. `depth` counts the containers already open around it.
  Error value(Value* root, size_t depth = 0);
  void skipSpace() {
    while (p_ < end_ && isWhiteSpace(*p_)) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  // The byte at the current position (0 at the end).
  unsigned char peek() const { return p_ < end_ ? *p_ : 0; }
  void advance() { ++p_; }
  Error key(std::string& out) { return string(out); }
  // Starts a fresh tree budget of `bytes` for the next value.
  void resetBudget(size_t bytes) {
    budget_ = bytes;
    used_ = 0;
  }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  Error syntax(const char* what) const {
    if (p_ >= end_) return Error(endKind_, "json: unexpected end of JSON input");
    return Error(ErrorCode::kInvalid, strprintf("json: syntax error at offset %zu: %s", offset(), what));
  }

 private:
  Error string(std::string& out);
  Error number(std::string& out);
  // Counts n bytes of tree against the budget; false once it is spent.
  bool charge(size_t n) {
    if (n > budget_ - used_) return false;
    used_ += n;
    return true;
  }
  // The heap bytes of a string beyond what it holds inline.
  static size_t heapBytes(const std::string& s) { return s.size() < sizeof(std::string) / 2 ? 0 : s.size() + 1; }
  Error tooLarge() const {
    return Error(ErrorCode::kInvalid, strprintf("json: value too large to decode at offset %zu", offset()));
  }
  // Charges a new member (its key included) or element; false once the budget is spent.
  bool chargeMember(const std::string& key) { return charge(sizeof(std::pair<std::string, Value>) + heapBytes(key)); }
  bool chargeItem() { return charge(sizeof(Value)); }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const ErrorCode endKind_;   // the kind of "unexpected end of JSON input"
  size_t budget_;             // most bytes the tree may take (estimated)
  size_t used_ = 0;
};

Error Parser::string(std::string& out) {
  // p_ is at the opening quotation mark.
  ++p_;
  out.clear();
  const unsigned char* run = p_;
  for (;;) {
    while (p_ < end_) {
      unsigned char c = *p_;
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    if (p_ == end_) return syntax("unterminated string");
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return Error();
    }
    if (c < 0x20) return syntax("control character in string");
    if (c >= 0x80) {
      uint32_t cp;
      int n = decodeUTF8(p_, static_cast<size_t>(end_ - p_), &cp);
      if (n == 0) {
        out += kReplacement;
        ++p_;
      } else {
        out.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
        p_ += n;
      }
      run = p_;
      continue;
    }
    // Backslash escape.
    if (end_ - p_ < 2) {
      p_ = end_;
      return syntax("unterminated string");
    }
    unsigned char e = p_[1];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [this](const unsigned char* q) -> int32_t {
          if (end_ - q < 4) return -1;
          int32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hexDigitValue(static_cast<char>(q[i]));
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int32_t u = hex4(p_ + 2);
        if (u < 0) {
          ++p_;
          return syntax("invalid \\u escape");
        }
        p_ += 6;
        if (u >= 0xD800 && u <= 0xDFFF) {
          // A high surrogate joins with an immediately following escaped low surrogate;
          // anything else is unpaired and reads as U+FFFD.
          if (u <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            int32_t lo = hex4(p_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              p_ += 6;
              appendUTF8(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00));
              run = p_;
              continue;
            }
          }
          out += kReplacement;
        } else {
          appendUTF8(out, static_cast<uint32_t>(u));
        }
        run = p_;
        continue;
      }
      default:
        ++p_;
        return syntax("invalid escape in string");
    }
    p_ += 2;
    run = p_;
  }
}

Error Parser::number(std::string& out) {
  const unsigned char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return syntax("number without digits");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  } else {
    return syntax("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return syntax("invalid number fraction");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return syntax("invalid number exponent");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  out.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  return Error();
}

Error Parser::value(Value* root, size_t depth) {
  // Without a root the value is only checked: the same steps, errors and tree charges,
  // with one scratch string for every string and a stack of container kinds for the tree.
  const bool build = root != nullptr;
  // Open containers, innermost last. Each one is the last element of its parent, which
  // does not grow while the child is open, so the pointers stay valid.
  std::vector<Value*> open;
  std::vector<bool> openObjects;   // check mode: whether each open container is an object
  Value* cur = root;
  std::string key;
  std::string scratch;
  auto openCount = [&] { return build ? open.size() : openObjects.size(); };
  for (;;) {
    // Read one value into *cur; containers open here and continue below.
    skipSpace();
    if (p_ == end_) return syntax("expected a value");
    bool opened = false;
    switch (*p_) {
      case '{':
      case '[': {
        bool object = *p_ == '{';
        if (depth + openCount() >= kMaxDepth) return syntax("nesting too deep");
        if (build) cur->type = object ? Type::Object : Type::Array;
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          break;
        }
        if (build) {
          open.push_back(cur);
        } else {
          openObjects.push_back(object);
        }
        if (object) {
          if (p_ == end_ || *p_ != '"') return syntax("expected an object key");
          if (Error e = string(key)) return e;
          skipSpace();
          if (p_ == end_ || *p_ != ':') return syntax("expected a colon after an object key");
          ++p_;
          if (!chargeMember(key)) return tooLarge();
          if (build) {
            cur->members.emplace_back(std::move(key), Value());
            cur = &cur->members.back().second;
          }
        } else {
          if (!chargeItem()) return tooLarge();
          if (build) {
            cur->items.emplace_back();
            cur = &cur->items.back();
          }
        }
        opened = true;
        break;
      }
      case '"': {
        std::string& text = build ? cur->text : scratch;
        if (build) cur->type = Type::String;
        if (Error e = string(text)) return e;
        if (!charge(heapBytes(text))) return tooLarge();
        break;
      }
      case 't':
        if (!literal("true", 4)) return syntax("invalid literal");
        if (build) {
          cur->type = Type::Bool;
          cur->boolean = true;
        }
        break;
      case 'f':
        if (!literal("false", 5)) return syntax("invalid literal");
        if (build) {
          cur->type = Type::Bool;
          cur->boolean = false;
        }
        break;
      case 'n':
        if (!literal("null", 4)) return syntax("invalid literal");
        if (build) cur->type = Type::Null;
        break;
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          std::string& text = build ? cur->text : scratch;
          if (Error e = number(text)) return e;
          if (build) cur->type = Type::Number;
          if (!charge(heapBytes(text))) return tooLarge();
        } else {
          return syntax("invalid character looking for a value");
        }
    }
    if (opened) continue;

    // A value is complete: close containers or move on to the next member or element.
    for (;;) {
      if (openCount() == 0) return Error();
      skipSpace();
      if (p_ == end_) return syntax("unterminated container");
      bool object = build ? open.back()->type == Type::Object : bool(openObjects.back());
      unsigned char c = *p_;
      if (c == (object ? '}' : ']')) {
        ++p_;
        if (build) {
          open.pop_back();
        } else {
          openObjects.pop_back();
        }
        continue;
      }
      if (c != ',') return syntax(object ? "expected , or } after an object member" : "expected , or ] after an array element");
      ++p_;
      if (object) {
        skipSpace();
        if (p_ == end_ || *p_ != '"') return syntax("expected an object key");
        if (Error e = string(key)) return e;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return syntax("expected a colon after an object key");
        ++p_;
        if (!chargeMember(key)) return tooLarge();
        if (build) {
          open.back()->members.emplace_back(std::move(key), Value());
          cur = &open.back()->members.back().second;
        }
      } else {
        if (!chargeItem()) return tooLarge();
        if (build) {
          open.back()->items.emplace_back();
          cur = &open.back()->items.back();
        }
      }
      break;
    }
  }
}

// Simple case folding restricted to what can equal an ASCII field name: ASCII letters,
// KELVIN SIGN (to k) and LATIN SMALL LETTER LONG S (to s). Other characters stay as they are.
inline uint32_t fold(uint32_t r) {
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
  if (consumed != nullptr) *consumed = p.offset();
  return v;
}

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
    if (fold(nextRune(key, &i)) != fold(nextRune(field, &j))) return false;
  }
  return i == key.size() && j == field.size();
}

size_t matchField(std::string_view key, const std::vector<std::string_view>& fields) {
  const size_t n = fields.size();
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
  Impl(std::string_view bytes, size_t maxValueBytes) : parser(bytes, false), maxValueBytes(maxValueBytes) {}
  Parser parser;
  const size_t maxValueBytes;
  size_t depth = 0;     // containers opened and not yet closed
  bool first = false;   // a container was just opened: no member or element read yet
};

Cursor::Cursor(std::string_view bytes, size_t maxValueBytes) : impl_(std::make_unique<Impl>(bytes, maxValueBytes)) {}

Cursor::~Cursor() = default;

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

Error Cursor::step(unsigned char close, bool& more) {
  Parser& p = impl_->parser;
  p.skipSpace();
  if (p.atEnd()) return p.syntax("unterminated container");
  if (p.peek() == close) {
    p.advance();
    --impl_->depth;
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
  v = Value();
  impl_->parser.resetBudget(impl_->maxValueBytes);
  return impl_->parser.value(&v, impl_->depth);
}

Error Cursor::skip() {
  impl_->parser.resetBudget(SIZE_MAX);   // nothing is built
  return impl_->parser.value(nullptr, impl_->depth);
}

Error Cursor::finish() {
  Parser& p = impl_->parser;
  p.skipSpace();
  if (!p.atEnd()) return p.syntax("invalid character after top-level value");
  return Error();
}

void Decoder::readInt(const Value& v, int64_t& out) {
  if (v.type == Type::Null) return;
  if (v.type != Type::Number) {
    fail(strprintf("json: cannot read %s into an integer field", typeName(v.type)));
    return;
  }
  std::string_view s = v.text;
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t mag = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (!isDigit(static_cast<unsigned char>(c))) {
      ok = false;
      break;
    }
    unsigned d = static_cast<unsigned>(c - '0');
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
  if (!first_) first_ = Error(ErrorCode::kInvalid, message);
}

void Decoder::merge(const Error& err) {
  if (!first_ && err) first_ = err;
}

}  // namespace kestrel::json
