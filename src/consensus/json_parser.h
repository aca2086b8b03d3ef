// Part of the consensus library (pure: no I/O, no threads, no clock).
//
// The JSON parser behind the reader (consensus/json.h): one pass over a buffer that builds
// a Value tree within a memory budget, or only checks the syntax, in whole-buffer or
// stream mode. Internal to the JSON reader (json_reader.cpp); everyone else uses json.h.
//
//   Parser p(bytes, /*streamMode=*/false, maxTreeBytes);
//   Value v;
//   if (Error e = p.value(&v)) return e;
//   p.skipSpace();
//   if (!p.atEnd()) return p.syntax("invalid character after top-level value");
//
// Ownership and lifetime: a Parser reads the caller's bytes, which must outlive it.
//
// Thread safety: a Parser belongs to one thread; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/strings.h"
#include "consensus/json.h"

namespace kestrel::json {

// Nesting deeper than this is a syntax error. The parser keeps its own stack, so the
// limit guards memory and the recursive consumers, not the parser itself.
constexpr size_t kMaxDepth = 10000;

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A bounded excerpt of a literal for error texts.
std::string excerpt(std::string_view s);

class Parser {
 public:
  // In stream mode the input may be a prefix of a longer stream, so running out of it is
  // kTruncated; in whole-buffer mode there is no more to come and it is kInvalid.
  Parser(std::string_view s, bool streamMode, size_t maxTreeBytes = SIZE_MAX)
      : begin_(reinterpret_cast<const unsigned char*>(s.data())),
        p_(begin_),
        end_(begin_ + s.size()),
        endKind_(streamMode ? ErrorCode::kTruncated : ErrorCode::kInvalid),
        budget_(maxTreeBytes) {}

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
  const ErrorCode endKind_;  // the kind of "unexpected end of JSON input"
  size_t budget_;            // most bytes the tree may take (estimated)
  size_t used_ = 0;
};

}  // namespace kestrel::json
