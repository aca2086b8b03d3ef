// Ed25519 public keys of small order written in non-canonical encodings, and signatures
// for them made without any private key. With S = 0 the cofactorless equation reads
// encode(-[k]A) == R; for R = the encoding of the identity (01 00 .. 00) it holds exactly
// when [k]A is the identity, that is when k = SHA-512(R || A || M) mod L is a multiple of
// the order of A. The challenge k is computed here on its own (OpenSSL's SHA-512 and big
// numbers), not through the verifier under test. Header-only.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "consensus/hash.h"
#include "consensus/records.h"
#include "consensus/transfer.h"

namespace kestrel::test {

struct SmallOrderKey {
  const char* name;
  std::string hex;  // the 32 key bytes as written on the wire
  int order;        // order of the point the bytes decode to
};

inline std::string repeat(const std::string& pair, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += pair;
  return s;
}

// Each encoding is refused by the strict decoding of RFC 8032 and accepted by the common
// one (y taken modulo p = 2^255 - 19; a sign bit on x = 0 ignored).
inline const std::vector<SmallOrderKey>& nonCanonicalSmallOrderKeys() {
  static const std::vector<SmallOrderKey> keys = {
      {"(0,-1), sign bit set on x = 0", "ec" + repeat("ff", 31), 2},
      {"identity, sign bit set on x = 0", "01" + repeat("00", 30) + "80", 1},
      {"identity, y = p + 1", "ee" + repeat("ff", 30) + "7f", 1},
      {"(sqrt(-1),0), y = p", "ed" + repeat("ff", 30) + "7f", 4},
  };
  return keys;
}

inline std::string rawBytes(const std::string& hex) {
  std::string out;
  fromHex(hex, out);
  return out;
}

inline std::string keyAddress(const SmallOrderKey& key) { return owner(rawBytes(key.hex)); }

// R = the identity's encoding, S = 0: 128 hexadecimal digits.
inline std::string keylessSignatureHex() { return "01" + repeat("00", 63); }

// k = SHA-512(R || A || message) mod L; true when it is a multiple of `order`.
inline bool challengeIsMultipleOf(std::string_view r32, std::string_view pub32, std::string_view message, int order) {
  std::string input;
  input.append(r32).append(pub32).append(message);
  unsigned char digest[64];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha512(), nullptr);
  // L = 2^252 + 27742317777372353535851937790883648493; the digest is little-endian.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* k = BN_lebin2bn(digest, static_cast<int>(len), nullptr);
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  BN_mod(k, k, l, ctx);
  const bool multiple = BN_mod_word(k, static_cast<BN_ULONG>(order)) == 0;
  BN_free(l);
  BN_free(k);
  BN_CTX_free(ctx);
  return multiple;
}

// Gives every input of tx the key and the keyless signature, lowering the last output by
// one base unit at a time until the signature holds for every input. False when 256 tries
// do not find such an amount (each try succeeds with probability 1/order per input).
inline bool signWithoutKey(Transaction& tx, const SmallOrderKey& key) {
  for (auto& in : *tx.Inputs) {
    in.Pub = key.hex;
    in.Sig = keylessSignatureHex();
  }
  const std::string r = rawBytes(keylessSignatureHex()).substr(0, 32);
  const std::string pub = rawBytes(key.hex);
  for (int attempt = 0; attempt < 256; ++attempt) {
    bool all = true;
    for (size_t i = 0; i < tx.Inputs->size() && all; ++i) {
      all = challengeIsMultipleOf(r, pub, signingBytes(static_cast<int64_t>(i), tx), key.order);
    }
    if (all) return true;
    tx.Outputs->back().Amount -= 1;
  }
  return false;
}

}  // namespace kestrel::test
