// Wallet keys: the wallet record, its canonical bytes, its check and key generation.
#include "consensus/wallet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "consensus/hash.h"
#include "consensus/json.h"

namespace kestrel {

namespace {
// Generates Ed25519 wallet records, writes and reads them as JSON, and checks that a record agrees
// with itself. Decoding fills the fields without judging them, so a loaded record still needs
// checkWallet. The private key text holds 64 bytes, the 32-byte seed followed by the 32-byte
// public key, and both generation and checking rely on that layout.
constexpr const char* kWalletType = "ED25519-TESTNET-ONLY";
}  // namespace

std::string encodeWallet(const WalletFile& w) {
  std::string out;
  out.append("{\"type\":");
  json::appendString(out, w.Type);
  out.append(",\"public_key\":");
  json::appendString(out, w.PublicKey);
  out.append(",\"private_key\":");
  json::appendString(out, w.PrivateKey);
  out.append(",\"address\":");
  json::appendString(out, w.Address);
  out.push_back('}');
  return out;
}

Error decodeWallet(std::string_view bytes, WalletFile& w) {
  auto parsed = json::parse(bytes);
  if (parsed.err) return parsed.err;
  json::Decoder d;
  // The order must match the name list below, since the index passed to the callback picks the
  // target. A failed decode may leave some fields already filled.
  std::string* fields[] = {&w.Type, &w.PublicKey, &w.PrivateKey, &w.Address};
  Error shape = json::forEachField(parsed.value, {"type", "public_key", "private_key", "address"},
                                   [&](size_t index, const json::Value& m) { d.readText(m, *fields[index]); });
  return shape ? shape : d.error();
}

Error checkWallet(const WalletFile& w) {
  std::string priv;
  if (!fromHex(w.PrivateKey, priv) || priv.size() != 64) {
    return Error(ErrorCode::kInvalid, "wallet private key damaged");
  }
  // The public key is the second half of the private key bytes; the stored public key and address
  // are compared with values made from it. The hex comparison is exact, so letter case counts.
  const std::string_view pub = std::string_view(priv).substr(32);
  if (toHex(reinterpret_cast<const unsigned char*>(pub.data()), pub.size()) != w.PublicKey || owner(pub) != w.Address) {
    return Error(ErrorCode::kInvalid, "wallet public key or address mismatch");
  }
  return Error();
}

Result<WalletFile> generateWallet() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Error("ed25519: key generation failed");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  unsigned char priv[64];
  // OpenSSL reads these as buffer capacities and overwrites them with the lengths written, hence
  // the check against 32 afterwards.
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), priv + 32, &pubLen) != 1 || seedLen != 32 || pubLen != 32) {
    return Error("ed25519: key generation failed");
  }
  WalletFile w;
  w.Type = kWalletType;
  w.PublicKey = toHex(priv + 32, 32);
  w.PrivateKey = toHex(priv, 64);
  w.Address = owner(std::string_view(reinterpret_cast<const char*>(priv + 32), 32));
  // Wipes the raw key from the stack once its hex form is made; a plain memset could be optimised
  // away.
  OPENSSL_cleanse(priv, sizeof priv);
  return w;
}

}  // namespace kestrel
