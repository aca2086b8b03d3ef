// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Canonical JSON form of the ledger records: encoders (keys in declaration order, every
// field written, absent lists as null) and readers (whole-buffer rules of json.h).
//
//   std::string bytes = encode(tx);          // what transactionID(tx) hashes
//   Transaction back;
//   Error err = decodeJSON(bytes, back);     // kInvalid on a syntax or type error
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/json.h"
#include "consensus/records.h"

namespace kestrel {

void appendJSON(std::string& out, const Output& v);
void appendJSON(std::string& out, const Input& v);
void appendJSON(std::string& out, const Transaction& v);
void appendJSON(std::string& out, const Block& v);
void appendJSON(std::string& out, const UTXO& v);
void appendJSON(std::string& out, const AvailableUTXO& v);

// Canonical bytes of a record.
template <class T>
std::string encode(const T& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

// Record readers over a parsed value: fill `out` (which starts as the caller left it;
// pass a fresh record), return the first type error. Null leaves `out` unchanged.
Error decodeValue(const json::Value& v, Output& out);
Error decodeValue(const json::Value& v, Input& out);
Error decodeValue(const json::Value& v, Transaction& out);
Error decodeValue(const json::Value& v, Block& out);
Error decodeValue(const json::Value& v, UTXO& out);
Error decodeValue(const json::Value& v, AvailableUTXO& out);
// A list field: null -> absent; array -> present (elements decoded in order). A list that
// is already present (a repeated key) is decoded over: element i is read over the
// existing element i, and the list takes the new length. Returns the first type error;
// the remaining elements are still decoded.
template <class T>
Error decodeList(const json::Value& v, List<T>& out) {
  if (v.isNull()) {
    out.reset();
    return Error();
  }
  if (v.type != json::Type::Array) {
    return Error(ErrorCode::kInvalid, "json: cannot read a non-array value into a list field");
  }
  if (!out) out.emplace();
  std::vector<T>& items = *out;
  if (items.size() > v.items.size()) items.resize(v.items.size());
  items.reserve(v.items.size());
  Error first;
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (i == items.size()) items.emplace_back();
    Error e = decodeValue(v.items[i], items[i]);
    if (e && !first) first = e;
  }
  return first;
}

// Appends a list field: absent as null, present as [elements].
template <class T>
void appendList(std::string& out, const List<T>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  bool firstItem = true;
  for (const T& item : *list) {
    if (!firstItem) out += ',';
    firstItem = false;
    appendJSON(out, item);
  }
  out += ']';
}

// Whole-buffer read of one record.
template <class T>
Error decodeJSON(std::string_view bytes, T& out) {
  auto parsed = json::parse(bytes);
  if (parsed.err) return parsed.err;
  return decodeValue(parsed.value, out);
}

}  // namespace kestrel
