// The wallet file: loading, creating and the one-step load-or-create of a data directory.
#include "store/wallet_file.h"

#include "store/file.h"

namespace kestrel {

// Creates, loads and checks the wallet file. A new wallet is returned only after its bytes were
// written, so the caller does not get a key that failed to save. Loading decodes the size-capped
// file, then checks the record as a whole.
Result<WalletFile> createWallet(const std::string& path) {
  Result<WalletFile> w = generateWallet();
  if (w.err) return w.err;
  if (Error err = savePrivateJSON(path, encodeWallet(w.value))) return err;
  return w;
}

Result<WalletFile> loadWallet(const std::string& path, DecodeErrors decodeErrors) {
  auto bytes = readFileCapped(path, {.maxBytes = kMaxWalletFileBytes});
  if (bytes.err) return bytes.err;
  WalletFile w;
  if (Error err = decodeWallet(bytes.value, w)) {
    if (decodeErrors == DecodeErrors::kAsRead) return err;
    return namedDecodeError(path, err,
                            "the wallet file is damaged: put back a copy of it; moving it away makes a new, empty "
                            "wallet, and the coins of the old one are lost");
  }
  // A record can decode and still fail this check; its error is returned without the path, even
  // under kNamed.
  if (Error err = checkWallet(w)) return err;
  return w;
}

Result<WalletFile> loadOrCreateWallet(const std::string& path, bool& created, DecodeErrors decodeErrors) {
  // Cleared first, so the early return below cannot leave a stale true.
  created = false;
  Result<WalletFile> wallet = loadWallet(path, decodeErrors);
  if (!wallet.err || !wallet.err.notFound()) return wallet;
  wallet = createWallet(path);
  created = !wallet.err;
  return wallet;
}

}  // namespace kestrel
