// The mempool file of a data directory: its bytes, reading and writing.
#include "store/mempool_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "store/file.h"

namespace kestrel {

// Turns the pending transfers into one JSON object and back, and keeps that object on disk. Saving
// runs from the map through the encoder to savePrivateJSON; reading runs through the size-capped
// reader to the decoder, which compares the network ID before it takes a transfer. Damaged bytes
// come back as an error and the file stays where it is; moving it away is a separate call, left to
// the caller.
std::string encodeMempoolFile(const std::map<std::string, Transaction>& pending) {
  std::string out = "{\"network\":";
  json::appendString(out, kNetworkID);
  out += ",\"transactions\":[";
  bool first = true;
  for (const auto& [id, tx] : pending) {
    if (!first) out.push_back(',');
    first = false;
    appendJSON(out, tx);
  }
  out += "]}";
  return out;
}

Result<std::vector<Transaction>> decodeMempoolFile(std::string_view bytes) {
  Result<json::Value> parsed = json::parse(bytes);
  if (parsed.err) return parsed.err;
  const json::Value& v = parsed.value;
  if (v.type != json::Type::Object) return Error(ErrorCode::kInvalid, "mempool file: not a JSON object");
  const json::Value* network = nullptr;
  const json::Value* transactions = nullptr;
  // Unknown keys are passed over. If a key appears twice among the members, the later one wins.
  for (const auto& [key, member] : v.members) {
    if (key == "network") network = &member;
    if (key == "transactions") transactions = &member;
  }
  if (!network || network->type != json::Type::String || network->text != kNetworkID) {
    return Error(ErrorCode::kInvalid, "mempool file: wrong chain/network ID");
  }
  std::vector<Transaction> out;
  if (!transactions || transactions->isNull()) return out;
  if (transactions->type != json::Type::Array) {
    return Error(ErrorCode::kInvalid, "mempool file: \"transactions\" is not a list");
  }
  for (const json::Value& item : transactions->items) {
    Transaction tx;
    // One bad record fails the whole file: the transfers decoded before it are dropped, not
    // returned as a partial list.
    if (Error err = decodeValue(item, tx)) return err;
    out.push_back(std::move(tx));
  }
  return out;
}

Error saveMempoolFile(const std::string& path, const std::map<std::string, Transaction>& pending) {
  return savePrivateJSON(path, encodeMempoolFile(pending));
}

Result<std::vector<Transaction>> readMempoolFile(const std::string& path) {
  Result<std::string> bytes = readFileCapped(path, {.maxBytes = kMaxMempoolFileBytes});
  if (bytes.err) {
    if (bytes.err.notFound()) return std::vector<Transaction>();
    return bytes.err;
  }
  return decodeMempoolFile(bytes.value);
}

Result<std::string> moveAside(const std::string& path, int64_t unixSeconds) {
  const std::string base = path + ".damaged-" + std::to_string(unixSeconds);
  // Tries up to 100 names: for path "m" and second 5 these are "m.damaged-5", "m.damaged-5-1" and
  // so on to "m.damaged-5-99".
  for (int n = 0; n < 100; ++n) {
    const std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    // renameat2 with RENAME_NOREPLACE: never over a file moved aside earlier.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    // Only a taken name is worth another try; other failures end the loop at once.
    if (errno != EEXIST) return Error::fromErrno(errno, "rename " + path);
  }
  return Error(ErrorCode::kInvalid, "rename " + path + ": too many files moved aside already");
}

}  // namespace kestrel
