// The JSON parser: strings (escapes, UTF-8 repair), numbers and the value tree, built with
// an explicit stack so that deep nesting costs memory, not the call stack.
#include "consensus/json_parser.h"

namespace kestrel::json {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string excerpt(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  return std::string(s.substr(0, 40)) + "...";
}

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
      default: ++p_; return syntax("invalid escape in string");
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
  std::vector<bool> openObjects;  // check mode: whether each open container is an object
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
      if (c != ',')
        return syntax(object ? "expected , or } after an object member" : "expected , or ] after an array element");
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

}  // namespace kestrel::json
