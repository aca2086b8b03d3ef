// The peer-pins file: its bytes, loading and saving.
#include "store/pins_file.h"

#include "base/strings.h"
#include "consensus/json.h"
#include "store/file.h"

namespace kestrel {

namespace {
// The pins messages name the Bool type "boolean".
const char* pinTypeName(json::Type t) { return json::typeName(t, json::BoolName::kBoolean); }
}  // namespace

namespace {

// Checks the shape of parsed pins for both decodePins and loadPins, so the two report a wrong
// shape in the same words. These errors name the endpoint or the JSON type, not the file.
Result<PinTable> pinsOf(const json::Value& v) {
  PinTable pins;
  if (v.type == json::Type::Null) return pins;
  if (v.type != json::Type::Object) {
    return Error(ErrorCode::kInvalid,
                 strprintf("peer pins: cannot read a JSON %s as an object of endpoints", pinTypeName(v.type)));
  }
  for (const auto& [endpoint, fingerprint] : v.members) {
    if (fingerprint.type != json::Type::String) {
      return Error(ErrorCode::kInvalid, strprintf("peer pins: pin of %s is a JSON %s, not a string",
                                                  quote(endpoint).c_str(), pinTypeName(fingerprint.type)));
    }
    // Assigning through [] lets a later duplicate replace an earlier pin, where emplace would keep
    // the first. The text is stored as read; its form is not checked here.
    pins[endpoint] = fingerprint.text;
  }
  return pins;
}

}  // namespace

Result<PinTable> decodePins(std::string_view bytes) {
  Result<json::Value> parsed = json::parse(bytes);
  if (!parsed.ok()) return parsed.err;
  return pinsOf(parsed.value);
}

// The map iterates in ascending key order, so equal tables give equal bytes. An empty table gives
// "{}".
std::string encodePins(const PinTable& pins) {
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

// Parses here instead of calling decodePins, to tell a syntax error from a wrong shape: under
// kNamed only the syntax error gains the path and the advice, while an error from pinsOf is
// returned as it is.
Result<PinTable> loadPins(const std::string& path, DecodeErrors decodeErrors) {
  Result<std::string> bytes = readFileCapped(path, {.maxBytes = kMaxPinsFileBytes});
  if (bytes.err) {
    if (bytes.err.notFound()) return PinTable();
    return bytes.err;
  }
  Result<json::Value> parsed = json::parse(bytes.value);
  if (parsed.err && decodeErrors == DecodeErrors::kNamed) {
    return namedDecodeError(path, parsed.err,
                            "the peer pins file is damaged: remove it, and each peer is pinned again when it is "
                            "next dialled");
  }
  if (parsed.err) return parsed.err;
  return pinsOf(parsed.value);
}

Error savePins(const std::string& path, const PinTable& pins) { return savePrivateJSON(path, encodePins(pins)); }

}  // namespace kestrel
