// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The JSON codec: the reader (json_reader.cpp) and the canonical writer with its indented
// re-layout (json_writer.cpp). Every ID, hash and signature is computed over the canonical
// bytes, so the writer is consensus-critical. Syntax and type errors are kInvalid.
//
//   Result<json::Value> v = json::parse(R"({"kind":"transfer"})");
//   std::string out;
//   json::appendString(out, v.value.members[0].second.text);   // "\"transfer\""
//   std::string pretty = json::indent(canonicalBytes);           // as files are written
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrel::json {

// ---------------------------------------------------------------- reading

enum class Type { Null, Bool, Number, String, Array, Object };

// How typeName spells the Bool type. The reader's own messages say "bool"; the messages
// about the peer-pins file have always said "boolean", and their text must not change.
enum class BoolName { kBool, kBoolean };
// The name of a type in error messages: "null", "bool" (or "boolean"), "number",
// "string", "array", "object".
const char* typeName(Type t, BoolName boolName = BoolName::kBool);

// JSON white space: space, tab, line feed and carriage return.
inline bool isWhiteSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A parsed JSON value. Object members keep document order and duplicates; numbers keep
// their literal text so integer fields can apply exact range rules.
struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::string text;                                    // String: unescaped bytes; Number: literal
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object

  bool isNull() const { return type == Type::Null; }

  // Declared here and defaulted below, where Value is complete: clang with libstdc++
  // otherwise instantiates the member list's destructor while Value is still incomplete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Whole-buffer mode: exactly one value, optionally surrounded by white space; anything
// else is a syntax error. Raw control characters in strings are syntax errors; invalid
// UTF-8 bytes and unpaired escaped surrogates read as U+FFFD. Every syntax error is kInvalid.
//
// maxTreeBytes bounds the memory of the tree (estimated as the Value, member and string
// bytes it allocates, rounding aside): a document whose tree would take more fails with
// kInvalid ("json: value too large to decode at offset N") as soon as the bound is
// passed. Many tiny values ("[{},{},...]") take about 30 times their text; readers of
// input from outside pass a small multiple of its size.
Result<Value> parse(std::string_view bytes, size_t maxTreeBytes = SIZE_MAX);
// Checks bytes as parse reads them, building nothing: the same errors (offsets and the
// maxTreeBytes bound included), with memory for one string and the nesting only.
Error check(std::string_view bytes, size_t maxTreeBytes = SIZE_MAX);
// Stream mode: the first complete value (after optional white space); whatever follows
// is ignored. *consumed receives the bytes used up to the end of that value. Input that
// ends before the value is complete gives kTruncated ("json: unexpected end of JSON
// input"), so a reader can tell a cut-short value from a malformed one (kInvalid).
Result<Value> parseFirst(std::string_view bytes, size_t* consumed = nullptr);

// Key matching of the reader: exact key first, otherwise equality under simple Unicode
// case folding (so "KIND", "Kind" and "\u212Aind"-style folds fill "kind").
bool keyFolds(std::string_view key, std::string_view field);

// The index into `fields` of the field that `key` fills (exact match first, then folded),
// or fields.size() when none does.
size_t matchField(std::string_view key, const std::vector<std::string_view>& fields);

// Decodes the members of an object into record fields. For every member, in document
// order, the field it names (exact match preferred, then folded) is passed to `onField`
// with its index into `fields`; unmatched members are ignored. A duplicate key is handed
// over again, so the last scalar wins. Callers record type errors in a Decoder.
// Returns a type error when `v` is neither an object nor null (null: no call, no error).
Error forEachField(const Value& v, const std::vector<std::string_view>& fields,
                   const std::function<void(size_t index, const Value& member)>& onField);

// Collects the first type error while decoding continues (reading rule: the remaining
// members are still decoded, the read reports the first error). Null leaves a scalar
// field unchanged.
class Decoder {
 public:
  void readInt(const Value& v, int64_t& out);    // plain integer in signed 64-bit range
  void readUint(const Value& v, uint64_t& out);  // non-negative integer fitting 64 bits
  void readBool(const Value& v, bool& out);
  void readText(const Value& v, std::string& out);
  void fail(const std::string& message);  // records a type error if none yet
  void merge(const Error& err);           // keeps err (a nested read's result) if first
  const Error& error() const { return first_; }

 private:
  Error first_;
};

// Walks a whole-buffer document piece by piece, so that a long list can be decoded element
// by element, each from a small tree that is freed before the next, instead of from the
// tree of the whole document:
//
//   json::Cursor c(bytes);
//   bool more;
//   std::string key;
//   if (c.next() != json::Type::Object || c.enter()) ...;          // fall back
//   while (!c.nextMember(more, key) && more) { json::Value v; c.read(v); ... }
//
// Its errors say that the document is not what the caller walks; they do not carry the
// texts and offsets of parse, so callers that report errors fall back to parse (or check)
// and report theirs.
class Cursor {
 public:
  // maxValueBytes bounds the tree of each value that read() builds, as in parse.
  explicit Cursor(std::string_view bytes, size_t maxValueBytes = SIZE_MAX);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The type of the next value, judged by its first byte after white space (anything
  // unexpected reads as Number and fails when read).
  Type next();
  // Enters the object or array that comes next.
  Error enter();
  // In an open object: more = true and the next member's key (the value comes next), or
  // more = false once the object is closed.
  Error nextMember(bool& more, std::string& key);
  // In an open array: more = true when an element comes next, false once it is closed.
  Error nextItem(bool& more);
  // Reads the next value into v (a fresh tree within maxValueBytes), or checks it and
  // builds nothing (no bound applies then).
  Error read(Value& v);
  Error skip();
  // After the top-level value: only white space may remain.
  Error finish();

 private:
  Error step(unsigned char close, bool& more);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- writing

// Appends text as a JSON string with the canonical escaping table (\" \\ \b \f \n \r \t,
// \u00xx for other control bytes, \u003c \u003e \u0026, \u2028 \u2029, and \ufffd once
// per byte that does not start a valid UTF-8 sequence).
void appendString(std::string& out, std::string_view text);
// Appends an array of strings, each as appendString writes it: ["a","b"], or [] for none.
void appendStrings(std::string& out, const std::vector<std::string>& texts);
// Appends a signed / unsigned decimal integer.
void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);
// Shortest decimal text that reads back to the same double: plain notation for
// magnitudes in [1e-6, 1e21), exponent notation (1e+21, 1e-7) outside.
std::string formatDouble(double v);

// Re-lays canonical bytes: two-space indentation, one member or element per line,
// ": " after keys, empty containers kept as {} and [], no final line feed.
std::string indent(std::string_view canonical);

// Canonical encoding of a free-form value (status command): objects with keys in
// ascending byte order (duplicates: last wins), numbers as doubles via formatDouble.
std::string encodeFreeForm(const Value& v);

}  // namespace kestrel::json
