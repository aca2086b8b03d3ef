// The wallet file and the one writer through which every file is written.
// No function here logs or prints; errors are returned.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrel {

struct WalletFile {
  std::string Type;        // "type"
  std::string PublicKey;   // "public_key"
  std::string PrivateKey;  // "private_key"
  std::string Address;     // "address"
  bool operator==(const WalletFile&) const = default;
};

std::string encodeWallet(const WalletFile& w);   // canonical bytes

Result<WalletFile> createWallet(const std::string& path);
// Read errors unchanged (Error::notFound() for a missing file); "wallet private key
// damaged"; "wallet public key or address mismatch".
Result<WalletFile> loadWallet(const std::string& path);
// loadWallet, and createWallet only when the file does not exist (a damaged wallet is
// never replaced); `created` tells the caller to announce the new address.
Result<WalletFile> loadOrCreateWallet(const std::string& path, bool& created);

// Indents canonical JSON bytes and writes them with writeAtomic at 0600.
Error savePrivateJSON(const std::string& path, std::string_view canonicalJSON);
// Writes data to path + ".new" (flushed to disk), renames it over path and flushes the
// directory. Missing directories are created with 0700.
Error writeAtomic(const std::string& path, std::string_view data, unsigned permission);
// Creates a directory and its missing ancestors with 0700; existing ones stay as they are.
Error makeDirs(const std::string& path);
// Reads a whole file (Error::notFound() when it does not exist).
Result<std::string> readFile(const std::string& path);

}  // namespace kestrel
