// Engines, header bytes, the Merkle root and the nonce search.

// The low-level SHA-256 context is plain memory, so a hashed prefix can be copied per
// nonce attempt without allocation; OpenSSL 3 keeps it only as a deprecated interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "consensus/pow.h"

#include <openssl/sha.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "consensus/codec.h"
#include "consensus/json.h"
#include "scrypt/scrypt.h"

namespace kestrel {

namespace {

constexpr std::string_view kBlockTag = "KRL-TESTNET-BLOCK-02";

// The engines: the one table every engine lookup reads.
enum class EngineKind { kDoubleSHA, kScrypt };
struct EngineRule {
  std::string_view name;
  int64_t bits;  // target bits
  EngineKind kind;
};
constexpr EngineRule kEngines[] = {
    {kEngineBitcoin, 10, EngineKind::kDoubleSHA},
    {kEngineDigibyte, 7, EngineKind::kScrypt},
};

// The rule of an engine name, or null for an unknown name.
const EngineRule* findEngine(std::string_view name) {
  for (const EngineRule& e : kEngines) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

Digest hashHeader(const EngineRule& engine, std::string_view bytes) {
  if (engine.kind == EngineKind::kDoubleSHA) return doubleSHA(bytes);
  Digest d;
  scryptHeader32(bytes, d.data());
  return d;
}

Error unknownEngine() { return Error(ErrorCode::kInvalid, "unknown engine"); }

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

// ---------------------------------------------------------------- engines

int64_t engineBits(std::string_view engine) {
  const EngineRule* rule = findEngine(engine);
  return rule != nullptr ? rule->bits : 0;
}

const char* engineForHeight(int64_t height) { return height % 2 != 0 ? kEngineBitcoin : kEngineDigibyte; }

Result<Digest> engineHash(std::string_view engine, std::string_view headerBytes) {
  const EngineRule* rule = findEngine(engine);
  if (rule == nullptr) return unknownEngine();
  return hashHeader(*rule, headerBytes);
}

void hashDigibyteHeaders(const std::string_view* headers, size_t n, unsigned char (*out)[32]) {
  scryptHeader32Batch(headers, n, out);  // as many lanes at once as the CPU has
}

// ---------------------------------------------------------------- header bytes

std::string merkleRoot(const Block& b) {
  if (!b.Transactions || b.Transactions->empty()) return std::string();
  std::vector<Digest> leaves;
  leaves.reserve(b.Transactions->size() + 1);
  for (const Transaction& tx : *b.Transactions) leaves.push_back(doubleSHA(encode(tx)));  // transactionID(tx) as bytes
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

std::string header(const Block& b) { return headerFor(b, merkleRoot(b)); }

// ---------------------------------------------------------------- work

Result<Digest> hashBytes(const Block& b) {
  const EngineRule* rule = findEngine(b.Engine);
  if (rule == nullptr) return unknownEngine();
  return hashHeader(*rule, header(b));
}

std::string blockHash(const Block& b) {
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
  const Error exhausted(ErrorCode::kNotFound, "nonce search exhausted");
  const EngineRule* engine = findEngine(b.Engine);
  // Without a known engine or with Bits outside 1..24 no nonce can qualify.
  if (engine == nullptr || b.Bits < 1 || b.Bits > 24 || limit == 0) return Result<Block>(Block(), exhausted);

  HeaderParts parts = headerParts(b, merkleRoot(b));
  NonceText nonce(0);

  if (engine->kind == EngineKind::kDoubleSHA) {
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
      SHA256_Update(&c, tail.data(), tail.size());
      SHA256_Final(first, &c);
      const Digest d = sha256(std::string_view(reinterpret_cast<const char*>(first), sizeof first));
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

  // "digibyte": as many nonces per pass as the batched scrypt hashes at once. The digests
  // of a pass are checked in nonce order, so the first qualifying one is the one a serial
  // search would return, and a pass never reaches past the limit.
  const size_t width = scryptLaneCount(scryptBestLanes());
  std::vector<std::string> bytes(width);
  std::vector<std::string_view> views(width);
  std::unique_ptr<unsigned char[][32]> digests(new unsigned char[width][32]);
  for (uint64_t n = 0; n < limit;) {
    const size_t count = limit - n < width ? static_cast<size_t>(limit - n) : width;
    for (size_t i = 0; i < count; ++i) {
      bytes[i].assign(parts.prefix);
      bytes[i] += nonce.view();
      bytes[i] += parts.suffix;
      views[i] = bytes[i];
      nonce.increment();
    }
    scryptHeader32Batch(views.data(), count, digests.get());
    for (size_t i = 0; i < count; ++i) {
      Digest d;
      std::memcpy(d.data(), digests[i], d.size());
      if (meetsBits(d, b.Bits)) {
        b.Nonce = n + i;
        return b;
      }
    }
    n += count;
  }
  return Result<Block>(Block(), exhausted);
}

}  // namespace kestrel
