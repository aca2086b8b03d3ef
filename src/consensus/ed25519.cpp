// Ed25519 over OpenSSL: pure RFC 8032 signing, cofactorless verification.
#include "consensus/ed25519.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace kestrel {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The group order L, little-endian.
constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// True when the little-endian scalar is below L.
bool scalarBelowOrder(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

bool ed25519Verify(std::string_view pub32, std::string_view sig64, std::string_view message) {
  if (pub32.size() != 32 || sig64.size() != 64) return false;
  const auto* pub = reinterpret_cast<const unsigned char*>(pub32.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(sig64.data());
  if ((sig[63] & 0xe0) != 0 || !scalarBelowOrder(sig + 32)) return false;
  // OpenSSL decodes the key while verifying, by the common decoding the other nodes use
  // too: y is read modulo p and a sign bit on x = 0 is ignored. Bytes that decode to no
  // curve point fail the verification.
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

Result<std::string> ed25519Sign(std::string_view priv64, std::string_view message) {
  if (priv64.size() != 64) return Error(ErrorCode::kInvalid, "wallet private key damaged");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(priv64.data()), 32));
  if (!key) return Error("ed25519: cannot load private key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("ed25519: cannot start signing");
  }
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return Error("ed25519: signing failed");
  }
  return sig;
}

}  // namespace kestrel
