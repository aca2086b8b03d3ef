// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The peer-pins file: for every endpoint the node dialled, the fingerprint of the OpenPGP
// key that endpoint first authenticated with. Stored as one JSON object, members in
// ascending byte order, indented, at 0600.
//
//   Result<PinTable> pins = loadPins(dir.pinsFile());   // an absent file: no pins
//   pins.value["127.0.0.1:18444"] = fingerprint;
//   if (Error err = savePins(dir.pinsFile(), pins.value)) ...
//
// Pure functions apart from the file access; thread-safe, but callers order concurrent
// writes of one file themselves.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/file.h"

namespace kestrel {

// The largest pins file read: about 10,000 pinned endpoints.
inline constexpr size_t kMaxPinsFileBytes = 1024 * 1024;

// Endpoint -> fingerprint.
using PinTable = std::map<std::string, std::string>;

// Decodes pin-file bytes: a JSON object of endpoint -> fingerprint texts (the last of
// duplicate keys wins), or null for none. Anything else is kInvalid ("peer pins: ...", or
// the JSON syntax error).
Result<PinTable> decodePins(std::string_view bytes);
// The canonical bytes of the table (not indented).
std::string encodePins(const PinTable& pins);

// Reads and decodes the file: an absent file gives an empty table; read errors and
// decoding errors are returned unchanged, but under DecodeErrors::kNamed a file that is
// not JSON at all is reported with its path.
Result<PinTable> loadPins(const std::string& path, DecodeErrors decodeErrors = DecodeErrors::kAsRead);
// Writes the table, indented, with the atomic writer at 0600.
Error savePins(const std::string& path, const PinTable& pins);

}  // namespace kestrel
