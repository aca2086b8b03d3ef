// Digests, transaction IDs, the genesis hash and addresses.

// The low-level SHA-256 context is plain memory and the fastest way to a digest; OpenSSL 3
// keeps it only as a deprecated interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "consensus/hash.h"

#include <openssl/sha.h>

#include "consensus/codec.h"

namespace kestrel {

namespace {

// These bytes are hashed as they stand, without a terminator. Changing one character changes
// genesisHash() and with it the parent that a first block must name.
constexpr std::string_view kGenesisText = "KESTREL TESTNET V0.2 NON-PRODUCTION GENESIS 2026";
constexpr std::string_view kWalletTag = "KRL-TESTNET-WALLET-02";

inline void sha256Raw(const void* data, size_t n, unsigned char out[32]) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data, n);
  SHA256_Final(out, &c);
}

}  // namespace

Digest sha256(std::string_view bytes) {
  Digest d;
  sha256Raw(bytes.data(), bytes.size(), d.data());
  return d;
}

// The second round hashes the 32 raw bytes of the first digest, not their hex text.
Digest doubleSHA(std::string_view bytes) {
  Digest first, d;
  sha256Raw(bytes.data(), bytes.size(), first.data());
  sha256Raw(first.data(), first.size(), d.data());
  return d;
}

std::string toHex(const Digest& d) { return toHex(d.data(), d.size()); }

std::string hexHash(std::string_view bytes) { return toHex(doubleSHA(bytes)); }

// A function-local static is initialised once even when threads race, so the returned reference
// stays valid and constant.
const std::string& genesisHash() {
  static const std::string hash = hexHash(kGenesisText);
  return hash;
}

bool validHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

// Upper case is refused here, though validHash accepts it, so an address has just one spelling and
// can be compared as plain text.
bool validOwner(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The tag goes before the key, and the first 20 of the 32 digest bytes become the 40 hex digits
// that validOwner expects. The key's length is not checked here.
std::string owner(std::string_view publicKey32) {
  std::string tagged;
  tagged.reserve(kWalletTag.size() + publicKey32.size());
  tagged += kWalletTag;
  tagged += publicKey32;
  Digest d = sha256(tagged);
  return toHex(d.data(), 20);
}

std::string transactionID(const Transaction& tx) { return hexHash(encode(tx)); }

}  // namespace kestrel
