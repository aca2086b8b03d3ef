// The pin table file ("peer-pins.json"): endpoint -> OpenPGP fingerprint of the peer that
// first answered there. Pure encoding and decoding; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// The pin file's name inside the data directory.
inline constexpr const char* kPinFileName = "peer-pins.json";

// The pin table as one canonical JSON object, members in ascending byte order.
std::string encodePins(const std::map<std::string, std::string>& pins);

// Decodes pin-file bytes: a JSON object of endpoint -> fingerprint texts (the last of
// duplicate keys wins), or null for none. Anything else is an error.
Result<std::map<std::string, std::string>> decodePins(std::string_view bytes);

}  // namespace kestrel
