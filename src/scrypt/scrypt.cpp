// scrypt (RFC 7914) over PBKDF2-HMAC-SHA-256 (RFC 8018).
//
// Salsa20/8 works on four 128-bit vectors holding the 16 state words in "diagonal" order:
// stored position i holds input word (5 * i) mod 16, so each column round and each row round
// is four lane-parallel quarter-rounds with one lane rotation in between. ROMix keeps its
// working buffer and table in that order for the whole call and converts only at the ends.
// The vector type is a GCC/Clang vector extension, so the code is the same on every target;
// byte order is handled explicitly when converting from and to bytes.

#include "scrypt/scrypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

typedef uint32_t Vec __attribute__((vector_size(16)));

// One 64-byte block in diagonal order.
struct Block {
  Vec v[4];
};

#if defined(__clang__)
#define KESTREL_SHUFFLE(x, a, b, c, d) __builtin_shufflevector((x), (x), a, b, c, d)
#else
#define KESTREL_SHUFFLE(x, a, b, c, d) __builtin_shuffle((x), Vec{a, b, c, d})
#endif

inline uint32_t load32le(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32le(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// 64 bytes (16 little-endian words) into diagonal order.
inline Block loadBlock(const unsigned char* p) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load32le(p + 4 * i);
  Block b;
  b.v[0] = Vec{w[0], w[5], w[10], w[15]};
  b.v[1] = Vec{w[4], w[9], w[14], w[3]};
  b.v[2] = Vec{w[8], w[13], w[2], w[7]};
  b.v[3] = Vec{w[12], w[1], w[6], w[11]};
  return b;
}

inline void storeBlock(const Block& b, unsigned char* p) {
  for (int i = 0; i < 16; i++) store32le(p + 4 * ((5 * i) % 16), b.v[i / 4][i % 4]);
}

#define KESTREL_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

// The Salsa20/8 core with its feed-forward addition, in place.
inline void salsaCore(Vec& x0, Vec& x1, Vec& x2, Vec& x3) {
  const Vec s0 = x0, s1 = x1, s2 = x2, s3 = x3;
  for (int i = 0; i < 4; i++) {
    Vec t;
    // Column round: lanes hold (x0,x4,x8,x12), (x5,x9,x13,x1), (x10,x14,x2,x6), (x15,x3,x7,x11).
    t = x0 + x3;
    x1 ^= KESTREL_ROTL(t, 7);
    t = x1 + x0;
    x2 ^= KESTREL_ROTL(t, 9);
    t = x2 + x1;
    x3 ^= KESTREL_ROTL(t, 13);
    t = x3 + x2;
    x0 ^= KESTREL_ROTL(t, 18);
    x1 = KESTREL_SHUFFLE(x1, 3, 0, 1, 2);
    x2 = KESTREL_SHUFFLE(x2, 2, 3, 0, 1);
    x3 = KESTREL_SHUFFLE(x3, 1, 2, 3, 0);
    // Row round: the same lanes now hold the row tuples with b in x3 and d in x1.
    t = x0 + x1;
    x3 ^= KESTREL_ROTL(t, 7);
    t = x3 + x0;
    x2 ^= KESTREL_ROTL(t, 9);
    t = x2 + x3;
    x1 ^= KESTREL_ROTL(t, 13);
    t = x1 + x2;
    x0 ^= KESTREL_ROTL(t, 18);
    x1 = KESTREL_SHUFFLE(x1, 1, 2, 3, 0);
    x2 = KESTREL_SHUFFLE(x2, 2, 3, 0, 1);
    x3 = KESTREL_SHUFFLE(x3, 3, 0, 1, 2);
  }
  x0 += s0;
  x1 += s1;
  x2 += s2;
  x3 += s3;
}

inline void salsaCore(Block& b) { salsaCore(b.v[0], b.v[1], b.v[2], b.v[3]); }

inline void xorInto(Block& x, const Block& y) {
  for (int i = 0; i < 4; i++) x.v[i] ^= y.v[i];
}

// out = BlockMix(in ^ mask) over 2r blocks; mask may be null. out must not alias in or mask.
void blockMix(const Block* in, const Block* mask, Block* out, size_t r) {
  Block x = in[2 * r - 1];
  if (mask) xorInto(x, mask[2 * r - 1]);
  for (size_t i = 0; i < 2 * r; i++) {
    xorInto(x, in[i]);
    if (mask) xorInto(x, mask[i]);
    salsaCore(x);
    out[(i & 1) ? r + i / 2 : i / 2] = x;
  }
}

// ROMix in diagonal order on x (2r blocks); v holds N * 2r blocks, y 2r blocks of scratch.
void roMix(Block* x, Block* v, Block* y, uint64_t n, size_t r) {
  const size_t len = 2 * r;
  for (uint64_t j = 0; j < n; j++) {
    std::memcpy(v + j * len, x, len * sizeof(Block));
    blockMix(x, nullptr, y, r);
    std::memcpy(x, y, len * sizeof(Block));
  }
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t j = x[len - 1].v[0][0] & (n - 1);
    blockMix(x, v + j * len, y, r);
    std::memcpy(x, y, len * sizeof(Block));
  }
}

// ROMix for r = 1 with the whole working buffer held in registers.
void roMix1(Block x[2], Block* v, uint32_t n) {
  Vec a0 = x[0].v[0], a1 = x[0].v[1], a2 = x[0].v[2], a3 = x[0].v[3];
  Vec b0 = x[1].v[0], b1 = x[1].v[1], b2 = x[1].v[2], b3 = x[1].v[3];
  for (uint32_t j = 0; j < n; j++) {
    Block* d = v + 2 * size_t(j);
    d[0].v[0] = a0, d[0].v[1] = a1, d[0].v[2] = a2, d[0].v[3] = a3;
    d[1].v[0] = b0, d[1].v[1] = b1, d[1].v[2] = b2, d[1].v[3] = b3;
    a0 ^= b0, a1 ^= b1, a2 ^= b2, a3 ^= b3;
    salsaCore(a0, a1, a2, a3);
    b0 ^= a0, b1 ^= a1, b2 ^= a2, b3 ^= a3;
    salsaCore(b0, b1, b2, b3);
  }
  for (uint32_t i = 0; i < n; i++) {
    const Block* s = v + 2 * size_t(b0[0] & (n - 1));
    a0 ^= s[0].v[0], a1 ^= s[0].v[1], a2 ^= s[0].v[2], a3 ^= s[0].v[3];
    b0 ^= s[1].v[0], b1 ^= s[1].v[1], b2 ^= s[1].v[2], b3 ^= s[1].v[3];
    a0 ^= b0, a1 ^= b1, a2 ^= b2, a3 ^= b3;
    salsaCore(a0, a1, a2, a3);
    b0 ^= a0, b1 ^= a1, b2 ^= a2, b3 ^= a3;
    salsaCore(b0, b1, b2, b3);
  }
  x[0].v[0] = a0, x[0].v[1] = a1, x[0].v[2] = a2, x[0].v[3] = a3;
  x[1].v[0] = b0, x[1].v[1] = b1, x[1].v[2] = b2, x[1].v[3] = b3;
}

// HMAC-SHA-256 keyed once; each mac() restarts from the keyed state, so the key is
// hashed and padded only once however many MACs follow. Not thread-safe; one per call.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    static const unsigned char kEmpty = 0;
    const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    EVP_MAC_init(ctx_, k, key.size(), params);
  }
  ~HmacSha256() { EVP_MAC_CTX_free(ctx_); }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // out = HMAC(key, a || b).
  void mac(std::string_view a, std::string_view b, unsigned char out[32]) {
    EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    update(a);
    update(b);
    size_t outLen = 0;
    EVP_MAC_final(ctx_, out, &outLen, 32);
  }

 private:
  void update(std::string_view d) {
    if (!d.empty()) EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(d.data()), d.size());
  }
  EVP_MAC_CTX* ctx_ = nullptr;
};

std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// PBKDF2-HMAC-SHA-256 with an already keyed HMAC, into out[0..length).
void pbkdf2(HmacSha256& h, std::string_view salt, uint32_t iterations, unsigned char* out, size_t length) {
  for (uint32_t block = 1; length > 0; block++) {
    unsigned char counter[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    unsigned char u[32], t[32];
    h.mac(salt, bytes(counter, 4), u);
    std::memcpy(t, u, 32);
    for (uint32_t c = 1; c < iterations; c++) {
      h.mac(bytes(u, 32), {}, u);
      for (int k = 0; k < 32; k++) t[k] ^= u[k];
    }
    const size_t take = length < 32 ? length : 32;
    std::memcpy(out, t, take);
    out += take;
    length -= take;
  }
}

}  // namespace

std::string pbkdf2SHA256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length) {
  std::string out(length, '\0');
  HmacSha256 h(password);
  pbkdf2(h, salt, iterations, reinterpret_cast<unsigned char*>(out.data()), length);
  return out;
}

void salsa208(unsigned char block[64]) {
  Block b = loadBlock(block);
  salsaCore(b);
  storeBlock(b, block);
}

std::string blockMixSalsa8(std::string_view b, uint32_t r) {
  if (r == 0 || b.size() != size_t(128) * r) return {};
  const size_t len = 2 * size_t(r);
  std::vector<Block> in(len), out(len);
  for (size_t i = 0; i < len; i++) in[i] = loadBlock(reinterpret_cast<const unsigned char*>(b.data()) + 64 * i);
  blockMix(in.data(), nullptr, out.data(), r);
  std::string res(b.size(), '\0');
  for (size_t i = 0; i < len; i++) storeBlock(out[i], reinterpret_cast<unsigned char*>(res.data()) + 64 * i);
  return res;
}

Result<std::string> scryptHash(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                               size_t length) {
  const Error invalid("invalid scrypt parameters");
  if (N < 2) return invalid;
  if ((N & (N - 1)) != 0) return invalid;
  if (r < 1) return invalid;
  if (p < 1) return invalid;
  if (N > 262144) return invalid;
  if (r > 1024 || p > 1024 || r * p > 1024) return invalid;
  if (length < 1 || length > 1024) return invalid;

  const size_t lane = 128 * size_t(r);
  const size_t blocks = 2 * size_t(r);
  std::unique_ptr<Block[]> table(new (std::nothrow) Block[size_t(N) * blocks + 2 * blocks]);
  if (!table) return Error("scrypt: out of memory");
  Block* v = table.get();
  Block* x = v + size_t(N) * blocks;
  Block* y = x + blocks;

  HmacSha256 h(password);
  std::string b(size_t(p) * lane, '\0');
  auto* bp = reinterpret_cast<unsigned char*>(b.data());
  pbkdf2(h, salt, 1, bp, b.size());
  for (uint64_t k = 0; k < p; k++) {
    unsigned char* l = bp + k * lane;
    for (size_t i = 0; i < blocks; i++) x[i] = loadBlock(l + 64 * i);
    if (r == 1) {
      roMix1(x, v, static_cast<uint32_t>(N));
    } else {
      roMix(x, v, y, N, r);
    }
    for (size_t i = 0; i < blocks; i++) storeBlock(x[i], l + 64 * i);
  }
  std::string out(length, '\0');
  pbkdf2(h, b, 1, reinterpret_cast<unsigned char*>(out.data()), length);
  return out;
}

void scryptHeader32(std::string_view header, unsigned char out[32]) {
  constexpr uint32_t kN = 1024;
  // The table is reused by every call on the same thread: 128 KiB, allocated once.
  thread_local std::unique_ptr<Block[]> table(new Block[2 * kN]);
  HmacSha256 h(header);
  unsigned char b[128];
  pbkdf2(h, header, 1, b, sizeof b);
  Block x[2] = {loadBlock(b), loadBlock(b + 64)};
  roMix1(x, table.get(), kN);
  storeBlock(x[0], b);
  storeBlock(x[1], b + 64);
  pbkdf2(h, bytes(b, sizeof b), 1, out, 32);
}

}  // namespace kestrel
