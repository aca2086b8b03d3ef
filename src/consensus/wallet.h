// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Wallet keys: the wallet record (an Ed25519 key pair and its address) as stored in the
// wallet file, its canonical bytes, the consistency check of a loaded record, and key
// generation. Reading and writing the file itself belongs to the store.
//
//   Result<WalletFile> w = generateWallet();
//   std::string bytes = encodeWallet(w.value);     // canonical JSON
//   WalletFile back;
//   Error err = decodeWallet(bytes, back);         // then checkWallet(back)
//
// Pure functions apart from the randomness of generateWallet; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

struct WalletFile {
  std::string Type;        // "type"
  std::string PublicKey;   // "public_key"
  std::string PrivateKey;  // "private_key"
  std::string Address;     // "address"
  bool operator==(const WalletFile&) const = default;
};

std::string encodeWallet(const WalletFile& w);  // canonical bytes
// Reads the four fields of a wallet record (whole-buffer JSON rules).
Error decodeWallet(std::string_view bytes, WalletFile& w);
// kInvalid: "wallet private key damaged" when the private key is not 64 bytes of hex;
// "wallet public key or address mismatch" when the public key or address do not follow
// from it.
Error checkWallet(const WalletFile& w);
// A new key pair from the system's random source ("ed25519: key generation failed").
Result<WalletFile> generateWallet();

}  // namespace kestrel
