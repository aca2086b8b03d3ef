/*
 * Converts the pin table between a map and JSON text. Encoding writes the object by hand in map
 * order, so equal tables give equal bytes; decoding parses the text and checks the type of the top
 * value and of each member, and the first mismatch fails the whole decode.
 */
#include "network/node/pins.h"

#include "consensus/json.h"

namespace kestrel {

namespace {

const char* typeName(json::Type t) {
  switch (t) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "boolean";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

}  // namespace

std::string encodePins(const std::map<std::string, std::string>& pins) {
  std::string out = "{";
  bool first = true;
  for (const auto& [endpoint, fingerprint] : pins) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, endpoint);
    out.push_back(':');
    json::appendString(out, fingerprint);
  }
  out.push_back('}');
  return out;
}

Result<std::map<std::string, std::string>> decodePins(std::string_view bytes) {
  Result<json::Value> parsed = json::parse(bytes);
  if (!parsed.ok()) return parsed.err;
  std::map<std::string, std::string> pins;
  const json::Value& v = parsed.value;
  // A JSON null decodes to an empty table, not an error.
  if (v.type == json::Type::Null) return pins;
  if (v.type != json::Type::Object)
    return Error(strprintf("peer pins: cannot read a JSON %s as an object of endpoints", typeName(v.type)));
  for (const auto& [endpoint, fingerprint] : v.members) {
    if (fingerprint.type != json::Type::String)
      return Error(strprintf("peer pins: pin of %s is a JSON %s, not a string", quote(endpoint).c_str(),
                             typeName(fingerprint.type)));
    // Assignment, unlike insert, lets a later duplicate key replace the earlier one.
    pins[endpoint] = fingerprint.text;
  }
  return pins;
}

}  // namespace kestrel
