// scrypt (RFC 7914) over PBKDF2-HMAC-SHA-256 (RFC 8018).
//
// The working buffers are arrays of 32-bit words, converted from and to little-endian bytes
// only at the ends of ROMix. With r = 1 every Salsa20/8 core depends on the previous one, so
// speed is set by the latency of one core: the scalar form, four independent quarter-rounds
// per step with a native rotate, is shorter than a vector form that needs three instructions
// per rotation. Vectors pay off across independent hashes instead: the batched header hash
// below runs one header per 32-bit lane (romix_lanes.inc) and keeps PBKDF2 per lane here.

// The low-level SHA-256 context is plain memory that can be copied part way through a
// message, which keyed HMAC states need; OpenSSL 3 keeps it only as a deprecated interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "scrypt/scrypt.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "scrypt/romix_lanes.h"

namespace kestrel {
namespace {

inline uint32_t load32le(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32le(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void loadWords(const unsigned char* p, uint32_t* w, size_t n) {
  for (size_t i = 0; i < n; i++) w[i] = load32le(p + 4 * i);
}

void storeWords(const uint32_t* w, unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) store32le(p + 4 * i, w[i]);
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// b = Salsa20/8(b ^ in), the core with its feed-forward addition.
inline void salsaXor(uint32_t b[16], const uint32_t in[16]) {
  uint32_t s[16];
  for (int i = 0; i < 16; i++) s[i] = b[i] ^ in[i];
  uint32_t x0 = s[0], x1 = s[1], x2 = s[2], x3 = s[3], x4 = s[4], x5 = s[5], x6 = s[6], x7 = s[7];
  uint32_t x8 = s[8], x9 = s[9], x10 = s[10], x11 = s[11], x12 = s[12], x13 = s[13], x14 = s[14], x15 = s[15];
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    // Column round.
    x4 ^= rotl(x0 + x12, 7), x9 ^= rotl(x5 + x1, 7), x14 ^= rotl(x10 + x6, 7), x3 ^= rotl(x15 + x11, 7);
    x8 ^= rotl(x4 + x0, 9), x13 ^= rotl(x9 + x5, 9), x2 ^= rotl(x14 + x10, 9), x7 ^= rotl(x3 + x15, 9);
    x12 ^= rotl(x8 + x4, 13), x1 ^= rotl(x13 + x9, 13), x6 ^= rotl(x2 + x14, 13), x11 ^= rotl(x7 + x3, 13);
    x0 ^= rotl(x12 + x8, 18), x5 ^= rotl(x1 + x13, 18), x10 ^= rotl(x6 + x2, 18), x15 ^= rotl(x11 + x7, 18);
    // Row round.
    x1 ^= rotl(x0 + x3, 7), x6 ^= rotl(x5 + x4, 7), x11 ^= rotl(x10 + x9, 7), x12 ^= rotl(x15 + x14, 7);
    x2 ^= rotl(x1 + x0, 9), x7 ^= rotl(x6 + x5, 9), x8 ^= rotl(x11 + x10, 9), x13 ^= rotl(x12 + x15, 9);
    x3 ^= rotl(x2 + x1, 13), x4 ^= rotl(x7 + x6, 13), x9 ^= rotl(x8 + x11, 13), x14 ^= rotl(x13 + x12, 13);
    x0 ^= rotl(x3 + x2, 18), x5 ^= rotl(x4 + x7, 18), x10 ^= rotl(x9 + x8, 18), x15 ^= rotl(x14 + x13, 18);
  }
  b[0] = s[0] + x0, b[1] = s[1] + x1, b[2] = s[2] + x2, b[3] = s[3] + x3;
  b[4] = s[4] + x4, b[5] = s[5] + x5, b[6] = s[6] + x6, b[7] = s[7] + x7;
  b[8] = s[8] + x8, b[9] = s[9] + x9, b[10] = s[10] + x10, b[11] = s[11] + x11;
  b[12] = s[12] + x12, b[13] = s[13] + x13, b[14] = s[14] + x14, b[15] = s[15] + x15;
}

// out = BlockMix(in ^ mask) over 2r blocks of 16 words; mask may be null. out must not
// alias in or mask.
void blockMix(const uint32_t* in, const uint32_t* mask, uint32_t* out, size_t r) {
  uint32_t x[16], t[16];
  std::memcpy(x, in + (2 * r - 1) * 16, sizeof x);
  if (mask) {
    for (int k = 0; k < 16; k++) x[k] ^= mask[(2 * r - 1) * 16 + k];
  }
  for (size_t i = 0; i < 2 * r; i++) {
    const uint32_t* src = in + 16 * i;
    if (mask) {
      for (int k = 0; k < 16; k++) t[k] = src[k] ^ mask[16 * i + k];
      src = t;
    }
    salsaXor(x, src);
    std::memcpy(out + 16 * ((i & 1) ? r + i / 2 : i / 2), x, sizeof x);
  }
}

// ROMix on x (32r words); v holds N * 32r words, y 32r words of scratch.
void roMix(uint32_t* x, uint32_t* v, uint32_t* y, uint64_t n, size_t r) {
  const size_t len = 32 * r;
  for (uint64_t j = 0; j < n; j++) {
    std::memcpy(v + j * len, x, len * sizeof(uint32_t));
    blockMix(x, nullptr, y, r);
    std::memcpy(x, y, len * sizeof(uint32_t));
  }
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t j = x[len - 16] & (n - 1);
    blockMix(x, v + j * len, y, r);
    std::memcpy(x, y, len * sizeof(uint32_t));
  }
}

// ROMix for r = 1, BlockMix done in place: a = salsa(a ^ b), then b = salsa(b ^ a).
void roMix1(uint32_t x[32], uint32_t* v, uint32_t n) {
  uint32_t* a = x;
  uint32_t* b = x + 16;
  for (uint32_t j = 0; j < n; j++) {
    std::memcpy(v + 32 * size_t(j), x, 128);
    salsaXor(a, b);
    salsaXor(b, a);
  }
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t* s = v + 32 * size_t(b[0] & (n - 1));
    for (int k = 0; k < 32; k++) x[k] ^= s[k];
    salsaXor(a, b);
    salsaXor(b, a);
  }
}

// HMAC-SHA-256 under one key: the SHA-256 states after the padded key (inner and outer) are
// computed once by setKey, and every MAC starts from copies of them, so the key is hashed
// and padded once however many MACs follow. The salt of a PBKDF2 pass is the same for each
// of its blocks, so its prefix state is shared too (absorb). Plain memory: copyable, one per
// thread or per call.
class HmacSha256 {
 public:
  HmacSha256() = default;  // unkeyed: setKey before use
  explicit HmacSha256(std::string_view key) { setKey(key); }

  void setKey(std::string_view key) {
    unsigned char k[64] = {};
    if (key.size() > sizeof k) {
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, key.data(), key.size());
      SHA256_Final(k, &c);
    } else if (!key.empty()) {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[64];
    for (int i = 0; i < 64; i++) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (int i = 0; i < 64; i++) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
  }

  // The inner state after the key and then `prefix`: the start of every MAC over prefix || x.
  SHA256_CTX absorb(std::string_view prefix) const {
    SHA256_CTX c = inner_;
    SHA256_Update(&c, prefix.data(), prefix.size());
    return c;
  }
  // out = HMAC(key, prefix || suffix), with `started` from absorb(prefix).
  void mac(const SHA256_CTX& started, const unsigned char* suffix, size_t n, unsigned char out[32]) const {
    SHA256_CTX c = started;
    SHA256_Update(&c, suffix, n);
    unsigned char inner[32];
    SHA256_Final(inner, &c);
    c = outer_;
    SHA256_Update(&c, inner, sizeof inner);
    SHA256_Final(out, &c);
  }

 private:
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
};

std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// PBKDF2-HMAC-SHA-256 with an already keyed HMAC, into out[0..length).
void pbkdf2(const HmacSha256& h, std::string_view salt, uint32_t iterations, unsigned char* out, size_t length) {
  const SHA256_CTX salted = h.absorb(salt);
  const SHA256_CTX bare = h.absorb({});
  for (uint32_t block = 1; length > 0; block++) {
    unsigned char counter[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    unsigned char u[32], t[32];
    h.mac(salted, counter, sizeof counter, u);
    std::memcpy(t, u, 32);
    for (uint32_t c = 1; c < iterations; c++) {
      h.mac(bare, u, sizeof u, u);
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
  uint32_t w[16];
  static const uint32_t kZero[16] = {};
  loadWords(block, w, 16);
  salsaXor(w, kZero);
  storeWords(w, block, 16);
}

std::string blockMixSalsa8(std::string_view b, uint32_t r) {
  if (r == 0 || b.size() != size_t(128) * r) return {};
  const size_t words = 32 * size_t(r);
  std::vector<uint32_t> in(words), out(words);
  loadWords(reinterpret_cast<const unsigned char*>(b.data()), in.data(), words);
  blockMix(in.data(), nullptr, out.data(), r);
  std::string res(b.size(), '\0');
  storeWords(out.data(), reinterpret_cast<unsigned char*>(res.data()), words);
  return res;
}

Result<std::string> scryptHash(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                               size_t length) {
  const Error invalid(ErrorCode::kInvalid, "invalid scrypt parameters");
  if (N < 2) return invalid;
  if ((N & (N - 1)) != 0) return invalid;
  if (r < 1) return invalid;
  if (p < 1) return invalid;
  if (N > 262144) return invalid;
  if (r > 1024 || p > 1024 || r * p > 1024) return invalid;
  if (length < 1 || length > 1024) return invalid;

  const size_t lane = 128 * size_t(r);
  const size_t words = 32 * size_t(r);
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[(size_t(N) + 2) * words]);
  if (!table) return Error("scrypt: out of memory");
  uint32_t* v = table.get();
  uint32_t* x = v + size_t(N) * words;
  uint32_t* y = x + words;

  HmacSha256 h(password);
  std::string b(size_t(p) * lane, '\0');
  auto* bp = reinterpret_cast<unsigned char*>(b.data());
  pbkdf2(h, salt, 1, bp, b.size());
  for (uint64_t k = 0; k < p; k++) {
    unsigned char* l = bp + k * lane;
    loadWords(l, x, words);
    if (r == 1) {
      roMix1(x, v, static_cast<uint32_t>(N));
    } else {
      roMix(x, v, y, N, r);
    }
    storeWords(x, l, words);
  }
  std::string out(length, '\0');
  pbkdf2(h, b, 1, reinterpret_cast<unsigned char*>(out.data()), length);
  return out;
}

void scryptHeader32(std::string_view header, unsigned char out[32]) {
  constexpr uint32_t kN = 1024;
  // The table is reused by every call on the same thread: 128 KiB, allocated once.
  thread_local std::unique_ptr<uint32_t[]> table(new uint32_t[32 * kN]);
  HmacSha256 h(header);
  unsigned char b[128];
  pbkdf2(h, header, 1, b, sizeof b);
  uint32_t x[32];
  loadWords(b, x, 32);
  roMix1(x, table.get(), kN);
  storeWords(x, b, 32);
  pbkdf2(h, bytes(b, sizeof b), 1, out, 32);
}

// ---------------------------------------------------------------- batched header hash

namespace {

// A lane-parallel ROMix and its width.
struct LaneKernel {
  size_t lanes;
  void (*roMix)(uint32_t* x, uint32_t* v, uint32_t n);
};

constexpr size_t kMaxLanes = 16;

// The kernel of a width, or null for kScalar and for widths this build does not have.
const LaneKernel* laneKernel(ScryptLanes lanes) {
#if defined(__x86_64__)
  static constexpr LaneKernel kSSE2{4, romix_lanes::roMixSSE2};
  static constexpr LaneKernel kAVX2{8, romix_lanes::roMixAVX2};
  static constexpr LaneKernel kAVX512{16, romix_lanes::roMixAVX512};
  switch (lanes) {
    case ScryptLanes::kSSE2: return &kSSE2;
    case ScryptLanes::kAVX2: return &kAVX2;
    case ScryptLanes::kAVX512: return &kAVX512;
    case ScryptLanes::kScalar: break;
  }
#endif
  return nullptr;
}

bool cpuHas(ScryptLanes lanes) {
#if defined(__x86_64__)
  switch (lanes) {
    case ScryptLanes::kScalar: return true;
    case ScryptLanes::kSSE2: return __builtin_cpu_supports("sse2");
    case ScryptLanes::kAVX2: return __builtin_cpu_supports("avx2");
    case ScryptLanes::kAVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
#else
  return lanes == ScryptLanes::kScalar;
#endif
}

// One thread's working memory for the lane kernels: the lane states and a table of
// 128 KiB per lane, grown to the widest width used so far and freed with the thread.
class LaneMemory {
 public:
  LaneMemory() = default;
  LaneMemory(const LaneMemory&) = delete;
  LaneMemory& operator=(const LaneMemory&) = delete;
  ~LaneMemory() { std::free(table_); }

  uint32_t* table(size_t lanes) {
    if (lanes > tableLanes_) {
      std::free(table_);
      table_ =
          static_cast<uint32_t*>(std::aligned_alloc(64, romix_lanes::kTableWordsPerLane * sizeof(uint32_t) * lanes));
      if (table_ == nullptr) {
        // The hash has no error to return; like a failed allocation of the scalar table.
        std::fputs("scrypt: out of memory\n", stderr);
        std::abort();
      }
      tableLanes_ = lanes;
    }
    return table_;
  }
  uint32_t* states() { return states_; }
  HmacSha256& mac(size_t lane) { return macs_[lane]; }

 private:
  alignas(64) uint32_t states_[32 * kMaxLanes];
  uint32_t* table_ = nullptr;
  size_t tableLanes_ = 0;
  HmacSha256 macs_[kMaxLanes];
};

LaneMemory& laneMemory() {
  thread_local LaneMemory memory;
  return memory;
}

// Hashes count <= kernel.lanes headers in one pass; spare lanes repeat the last header.
void hashGroup(const LaneKernel& kernel, const std::string_view* headers, size_t count, unsigned char (*out)[32]) {
  LaneMemory& mem = laneMemory();
  uint32_t* x = mem.states();
  unsigned char b[128];
  for (size_t l = 0; l < count; l++) {
    HmacSha256& h = mem.mac(l);
    h.setKey(headers[l]);
    pbkdf2(h, headers[l], 1, b, sizeof b);
    loadWords(b, x + 32 * l, 32);
  }
  for (size_t l = count; l < kernel.lanes; l++) std::memcpy(x + 32 * l, x + 32 * (count - 1), 128);
  kernel.roMix(x, mem.table(kernel.lanes), romix_lanes::kMaxN);
  for (size_t l = 0; l < count; l++) {
    storeWords(x + 32 * l, b, 32);
    pbkdf2(mem.mac(l), bytes(b, sizeof b), 1, out[l], 32);
  }
}

// Groups of kernel.lanes headers; the last one may be partial.
void hashGroups(const LaneKernel& kernel, const std::string_view* headers, size_t count, unsigned char (*out)[32]) {
  for (size_t i = 0; i < count; i += kernel.lanes) {
    const size_t n = count - i < kernel.lanes ? count - i : kernel.lanes;
    hashGroup(kernel, headers + i, n, out + i);
  }
}

void hashScalar(const std::string_view* headers, size_t count, unsigned char (*out)[32]) {
  for (size_t i = 0; i < count; i++) scryptHeader32(headers[i], out[i]);
}

}  // namespace

size_t scryptLaneCount(ScryptLanes lanes) {
  switch (lanes) {
    case ScryptLanes::kScalar: return 1;
    case ScryptLanes::kSSE2: return 4;
    case ScryptLanes::kAVX2: return 8;
    case ScryptLanes::kAVX512: return 16;
  }
  return 1;
}

const char* scryptLanesName(ScryptLanes lanes) {
  switch (lanes) {
    case ScryptLanes::kScalar: return "scalar";
    case ScryptLanes::kSSE2: return "sse2";
    case ScryptLanes::kAVX2: return "avx2";
    case ScryptLanes::kAVX512: return "avx512";
  }
  return "scalar";
}

bool scryptLanesSupported(ScryptLanes lanes) {
  if (lanes == ScryptLanes::kScalar) return true;
  return laneKernel(lanes) != nullptr && cpuHas(lanes);
}

ScryptLanes scryptBestLanes() {
  static const ScryptLanes best = [] {
    for (ScryptLanes l : {ScryptLanes::kAVX512, ScryptLanes::kAVX2, ScryptLanes::kSSE2}) {
      if (scryptLanesSupported(l)) return l;
    }
    return ScryptLanes::kScalar;
  }();
  return best;
}

bool scryptHeader32BatchWith(ScryptLanes lanes, const std::string_view* headers, size_t count,
                             unsigned char (*out)[32]) {
  if (!scryptLanesSupported(lanes)) return false;
  const LaneKernel* kernel = laneKernel(lanes);
  if (kernel == nullptr) {
    hashScalar(headers, count, out);
  } else {
    hashGroups(*kernel, headers, count, out);
  }
  return true;
}

void scryptHeader32Batch(const std::string_view* headers, size_t count, unsigned char (*out)[32]) {
  // Full groups of the best width, then of each narrower supported width; what is left
  // (fewer than the narrowest group) is hashed one at a time, which is faster than a pass
  // over mostly repeated lanes.
  size_t done = 0;
  for (ScryptLanes l : {ScryptLanes::kAVX512, ScryptLanes::kAVX2, ScryptLanes::kSSE2}) {
    if (scryptLaneCount(l) > scryptLaneCount(scryptBestLanes()) || !scryptLanesSupported(l)) continue;
    const LaneKernel& kernel = *laneKernel(l);
    const size_t whole = (count - done) / kernel.lanes * kernel.lanes;
    hashGroups(kernel, headers + done, whole, out + done);
    done += whole;
  }
  hashScalar(headers + done, count - done, out + done);
}

}  // namespace kestrel
