// The wallet file of a data directory: a wallet record written as indented JSON at 0600.
// No function here logs or prints; errors are returned.
#pragma once

#include <string>

#include "base/error.h"
#include "consensus/wallet.h"

namespace kestrel {

// A new key pair, written to path.
Result<WalletFile> createWallet(const std::string& path);
// Read errors unchanged (Error::notFound() for a missing file); "wallet private key
// damaged"; "wallet public key or address mismatch".
Result<WalletFile> loadWallet(const std::string& path);
// loadWallet, and createWallet only when the file does not exist (a damaged wallet is
// never replaced); `created` tells the caller to announce the new address.
Result<WalletFile> loadOrCreateWallet(const std::string& path, bool& created);

}  // namespace kestrel
