// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The mempool file: the transfers a node held pending when it last saved them, so that a
// restart takes them up again. One JSON object {"network": ..., "transactions": [...]},
// transfers in ascending ID order, indented, at 0600.
//
//   if (Error err = saveMempoolFile(dir.mempoolFile(), pending)) ...
//   Result<std::vector<Transaction>> back = readMempoolFile(dir.mempoolFile());
//
// Pure functions apart from the file access; thread-safe, but callers order concurrent
// writes of one file themselves.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/records.h"
#include "store/file.h"

namespace kestrel {

// The largest mempool file read: the node writes at most 200 transfers, each within the
// 65,536-byte request limit, and their indentation.
inline constexpr size_t kMaxMempoolFileBytes = 16 * 1024 * 1024;

// The canonical bytes (not indented) of the file for these transfers (ID -> transfer).
std::string encodeMempoolFile(const std::map<std::string, Transaction>& pending);
// Decodes the bytes: kInvalid for anything but an object with "network" equal to this
// network's ID and "transactions" a list of transfer records (null: none).
Result<std::vector<Transaction>> decodeMempoolFile(std::string_view bytes);

// Writes the file with the atomic writer at 0600.
Error saveMempoolFile(const std::string& path, const std::map<std::string, Transaction>& pending);
// Reads and decodes the file: an absent file holds no transfers (kNotFound is never
// returned); read errors, anything but a regular file within kMaxMempoolFileBytes
// (readFileCapped, a link refused) and decoding errors are returned.
Result<std::vector<Transaction>> readMempoolFile(const std::string& path);
// Moves a damaged file aside to "<path>.damaged-<unixSeconds>" (or, when that name is
// taken, with a further "-N"), never over another file; returns the new name.
Result<std::string> moveAside(const std::string& path, int64_t unixSeconds);

}  // namespace kestrel
