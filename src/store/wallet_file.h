// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The wallet file: a wallet record written as indented JSON at 0600.
//
//   bool created = false;
//   Result<WalletFile> w = loadOrCreateWallet(dir.walletFile(), created);
//   if (created) ...                           // the caller announces the new address
//
// Thread-safe as far as the file allows: two processes creating one wallet at once race.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "consensus/wallet.h"
#include "store/file.h"

namespace kestrel {

// The largest wallet file read: one written here is about 330 bytes.
inline constexpr size_t kMaxWalletFileBytes = 64 * 1024;

// A new key pair, written to path.
Result<WalletFile> createWallet(const std::string& path);
// Read errors unchanged (Error::notFound() for a missing file); kInvalid: not a regular
// file within kMaxWalletFileBytes (readFileCapped, a link refused), the decoding
// error (named with the path under DecodeErrors::kNamed), "wallet private key damaged",
// "wallet public key or address mismatch".
Result<WalletFile> loadWallet(const std::string& path, DecodeErrors decodeErrors = DecodeErrors::kAsRead);
// loadWallet, and createWallet only when the file does not exist (a damaged wallet is
// never replaced); `created` tells the caller to announce the new address.
Result<WalletFile> loadOrCreateWallet(const std::string& path, bool& created,
                                      DecodeErrors decodeErrors = DecodeErrors::kAsRead);

}  // namespace kestrel
