// The low-level SHA-256 context is plain memory, so a hashed prefix can be copied per
// nonce attempt without allocation; OpenSSL 3 keeps it only as a deprecated interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "consensus/hash.h"

#include <openssl/sha.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "consensus/codec.h"
#include "consensus/json.h"
#include "scrypt/scrypt.h"

namespace kestrel {

namespace {

constexpr std::string_view kGenesisText = "KESTREL TESTNET V0.2 NON-PRODUCTION GENESIS 2026";
constexpr std::string_view kWalletTag = "KRL-TESTNET-WALLET-02";
constexpr std::string_view kTransferTag = "KRL-TESTNET-TRANSFER-02";
constexpr std::string_view kBlockTag = "KRL-TESTNET-BLOCK-02";
constexpr int64_t kMaxWholeCoins = 42000000;

inline void sha256Raw(const void* data, size_t n, unsigned char out[32]) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data, n);
  SHA256_Final(out, &c);
}

inline int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The header record up to and including the "nonce" key, and from the Merkle member on.
// header() is prefix + decimal nonce + suffix.
struct HeaderParts {
  std::string prefix;
  std::string suffix;
};

HeaderParts headerParts(const Block& b, const std::string& merkle) {
  HeaderParts h;
  std::string& p = h.prefix;
  p.reserve(256);
  p += "{\"domain\":";
  json::appendString(p, kBlockTag);
  p += ",\"network\":";
  json::appendString(p, kNetworkID);
  p += ",\"height\":";
  json::appendInt(p, b.Height);
  p += ",\"previous\":";
  json::appendString(p, b.Previous);
  p += ",\"engine\":";
  json::appendString(p, b.Engine);
  p += ",\"timestamp\":";
  json::appendInt(p, b.Timestamp);
  p += ",\"bits\":";
  json::appendInt(p, b.Bits);
  p += ",\"nonce\":";
  h.suffix = ",\"merkle\":";
  json::appendString(h.suffix, merkle);
  h.suffix += '}';
  return h;
}

enum class Engine { Bitcoin, Digibyte, Unknown };

Engine engineOf(std::string_view name) {
  if (name == kEngineBitcoin) return Engine::Bitcoin;
  if (name == kEngineDigibyte) return Engine::Digibyte;
  return Engine::Unknown;
}

// Decimal digits of a counter kept as text, incremented in place.
class NonceText {
 public:
  explicit NonceText(uint64_t v) {
    auto r = std::to_chars(buf_, buf_ + sizeof buf_, v);
    len_ = static_cast<size_t>(r.ptr - buf_);
  }
  std::string_view view() const { return std::string_view(buf_, len_); }
  // Adds one; returns false when the number of digits grew (callers re-lay their buffer).
  bool increment() {
    for (size_t i = len_; i-- > 0;) {
      if (buf_[i] != '9') {
        ++buf_[i];
        return true;
      }
      buf_[i] = '0';
    }
    std::memmove(buf_ + 1, buf_, len_);
    buf_[0] = '1';
    ++len_;
    return false;
  }

 private:
  char buf_[24];
  size_t len_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- digests and text

Digest sha256(std::string_view bytes) {
  Digest d;
  sha256Raw(bytes.data(), bytes.size(), d.data());
  return d;
}

Digest doubleSHA(std::string_view bytes) {
  Digest first, d;
  sha256Raw(bytes.data(), bytes.size(), first.data());
  sha256Raw(first.data(), first.size(), d.data());
  return d;
}

std::string toHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string toHex(const Digest& d) { return toHex(d.data(), d.size()); }

bool fromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  std::string bytes(hex.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  out = std::move(bytes);
  return true;
}

std::string hexHash(std::string_view bytes) { return toHex(doubleSHA(bytes)); }

const std::string& genesisHash() {
  static const std::string hash = hexHash(kGenesisText);
  return hash;
}

bool validHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hexNibble(c) < 0) return false;
  }
  return true;
}

bool validOwner(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string owner(std::string_view publicKey32) {
  std::string tagged;
  tagged.reserve(kWalletTag.size() + publicKey32.size());
  tagged += kWalletTag;
  tagged += publicKey32;
  Digest d = sha256(tagged);
  return toHex(d.data(), 20);
}

std::string ID(const Transaction& tx) { return hexHash(encode(tx)); }

std::string signingBytes(int64_t index, const Transaction& tx) {
  Transaction copy;
  copy.Kind = tx.Kind;
  copy.Inputs.emplace();
  if (tx.Inputs) {
    copy.Inputs->reserve(tx.Inputs->size());
    for (const Input& in : *tx.Inputs) copy.Inputs->push_back(Input{in.TxID, in.Index, in.Pub, std::string()});
  }
  copy.Outputs = tx.Outputs;
  copy.CoinbaseHeight = tx.CoinbaseHeight;
  copy.CoinbaseEngine = tx.CoinbaseEngine;
  std::string out = "{\"domain\":";
  json::appendString(out, kTransferTag);
  out += ",\"index\":";
  json::appendInt(out, index);
  out += ",\"tx\":";
  appendJSON(out, copy);
  out += '}';
  return out;
}

Result<int64_t> parseAmount(std::string_view text) {
  const Error invalid("invalid KRL amount");
  const Error invalidFraction("invalid fractional KRL amount");

  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  bool hasFraction = dot != std::string_view::npos;
  std::string_view fraction = hasFraction ? text.substr(dot + 1) : std::string_view();
  if (hasFraction && fraction.find('.') != std::string_view::npos) return Result<int64_t>(0, invalid);

  if (whole.empty() || whole.size() > 8) return Result<int64_t>(0, invalid);
  if (whole.size() > 1 && whole[0] == '0') return Result<int64_t>(0, invalid);
  int64_t wholeValue = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return Result<int64_t>(0, invalid);
    wholeValue = wholeValue * 10 + (c - '0');
  }
  if (wholeValue > kMaxWholeCoins) return Result<int64_t>(0, invalid);

  int64_t fractionValue = 0;
  if (hasFraction) {
    if (fraction.empty() || fraction.size() > 8) return Result<int64_t>(0, invalidFraction);
    for (char c : fraction) {
      if (c < '0' || c > '9') return Result<int64_t>(0, invalidFraction);
      fractionValue = fractionValue * 10 + (c - '0');
    }
    for (size_t i = fraction.size(); i < 8; ++i) fractionValue *= 10;
  }

  int64_t amount = wholeValue * kUnitsPerCoin + fractionValue;
  if (amount < 1 || amount > kTotalSupplyCap) return Result<int64_t>(0, Error("amount outside accepted range"));
  return amount;
}

std::string formatAmount(int64_t amount) {
  return strprintf("%lld.%08lld", static_cast<long long>(amount / kUnitsPerCoin),
                   static_cast<long long>(amount % kUnitsPerCoin));
}

// ---------------------------------------------------------------- blocks and proof of work

int64_t engineBits(std::string_view engine) {
  switch (engineOf(engine)) {
    case Engine::Bitcoin: return 10;
    case Engine::Digibyte: return 7;
    case Engine::Unknown: break;
  }
  return 0;
}

const char* engineForHeight(int64_t height) { return height % 2 != 0 ? kEngineBitcoin : kEngineDigibyte; }

std::string Merkle(const Block& b) {
  if (!b.Transactions || b.Transactions->empty()) return std::string();
  std::vector<Digest> leaves;
  leaves.reserve(b.Transactions->size() + 1);
  for (const Transaction& tx : *b.Transactions) leaves.push_back(doubleSHA(encode(tx)));  // ID(tx) as bytes
  return merkleRoot(std::move(leaves));
}

std::string merkleRoot(std::vector<Digest> level) {
  if (level.empty()) return std::string();
  while (level.size() > 1) {
    if (level.size() % 2 != 0) level.push_back(level.back());
    std::vector<Digest> next(level.size() / 2);
    unsigned char pair[64];
    for (size_t i = 0; i < next.size(); ++i) {
      std::memcpy(pair, level[2 * i].data(), 32);
      std::memcpy(pair + 32, level[2 * i + 1].data(), 32);
      next[i] = doubleSHA(std::string_view(reinterpret_cast<const char*>(pair), 64));
    }
    level = std::move(next);
  }
  return toHex(level[0]);
}

std::string headerFor(const Block& b, std::string_view merkle) {
  HeaderParts h = headerParts(b, std::string(merkle));
  std::string out = std::move(h.prefix);
  json::appendUint(out, b.Nonce);
  out += h.suffix;
  return out;
}

std::string header(const Block& b) { return headerFor(b, Merkle(b)); }

namespace {

Result<Digest> hashHeader(Engine engine, std::string_view bytes) {
  Digest d;
  switch (engine) {
    case Engine::Bitcoin:
      return doubleSHA(bytes);
    case Engine::Digibyte:
      scryptHeader32(bytes, d.data());
      return d;
    case Engine::Unknown:
      break;
  }
  return Error("unknown engine");
}

}  // namespace

Result<Digest> engineHash(std::string_view engine, std::string_view headerBytes) {
  return hashHeader(engineOf(engine), headerBytes);
}

Result<Digest> hashBytes(const Block& b) {
  Engine engine = engineOf(b.Engine);
  if (engine == Engine::Unknown) return Error("unknown engine");
  return hashHeader(engine, header(b));
}

std::string Hash(const Block& b) {
  Result<Digest> h = hashBytes(b);
  if (h.err) return "INVALID";
  return toHex(h.value);
}

bool meetsBits(const Digest& d, int64_t bits) {
  if (bits < 1 || bits > 24) return false;
  size_t whole = static_cast<size_t>(bits / 8);
  for (size_t i = 0; i < whole; ++i) {
    if (d[i] != 0) return false;
  }
  int rest = static_cast<int>(bits % 8);
  return rest == 0 || (d[whole] >> (8 - rest)) == 0;
}

bool validWork(const Block& b) {
  Result<Digest> h = hashBytes(b);
  if (h.err) return false;
  return meetsBits(h.value, b.Bits);
}

Result<Block> mine(Block b, uint64_t limit) {
  const Error exhausted("nonce search exhausted");
  Engine engine = engineOf(b.Engine);
  // Without a known engine or with Bits outside 1..24 no nonce can qualify.
  if (engine == Engine::Unknown || b.Bits < 1 || b.Bits > 24 || limit == 0) return Result<Block>(Block(), exhausted);

  HeaderParts parts = headerParts(b, Merkle(b));
  NonceText nonce(0);

  if (engine == Engine::Bitcoin) {
    // Whole 64-byte blocks of the prefix are hashed once; each attempt resumes from a
    // copy of that state over the rest of the prefix, the digits and the suffix.
    const size_t fixed = parts.prefix.size() / 64 * 64;
    SHA256_CTX base;
    SHA256_Init(&base);
    SHA256_Update(&base, parts.prefix.data(), fixed);
    std::string tail;
    size_t digitsAt = 0;
    auto layout = [&] {
      tail.assign(parts.prefix, fixed);
      digitsAt = tail.size();
      tail += nonce.view();
      tail += parts.suffix;
    };
    layout();
    for (uint64_t n = 0; n < limit; ++n) {
      SHA256_CTX c = base;
      unsigned char first[32];
      Digest d;
      SHA256_Update(&c, tail.data(), tail.size());
      SHA256_Final(first, &c);
      sha256Raw(first, sizeof first, d.data());
      if (meetsBits(d, b.Bits)) {
        b.Nonce = n;
        return b;
      }
      if (nonce.increment()) {
        std::memcpy(tail.data() + digitsAt, nonce.view().data(), nonce.view().size());
      } else {
        layout();
      }
    }
    return Result<Block>(Block(), exhausted);
  }

  std::string bytes;
  size_t digitsAt = parts.prefix.size();
  auto layout = [&] {
    bytes = parts.prefix;
    bytes += nonce.view();
    bytes += parts.suffix;
  };
  layout();
  for (uint64_t n = 0; n < limit; ++n) {
    Digest d;
    scryptHeader32(bytes, d.data());
    if (meetsBits(d, b.Bits)) {
      b.Nonce = n;
      return b;
    }
    if (nonce.increment()) {
      std::memcpy(bytes.data() + digitsAt, nonce.view().data(), nonce.view().size());
    } else {
      layout();
    }
  }
  return Result<Block>(Block(), exhausted);
}

}  // namespace kestrel
