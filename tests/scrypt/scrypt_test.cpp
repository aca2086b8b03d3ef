/*
 * Checks the scrypt code from the bottom up: the Salsa20/8 core, BlockMix, PBKDF2, the general
 * hash, the fixed-shape header hash and finally the batched one that runs several headers side by
 * side. Expected values come from published vectors, from OpenSSL and from slow references written
 * on plain bytes. Those references call the public core and PBKDF2, so they are only as good as
 * the vector tests of these two. Once the scalar header hash has been compared with OpenSSL, the
 * batch tests use it as their main yardstick. Most inputs are random and differ on each run, so
 * failures are reported with the shape or position that produced them.
 */
#include "scrypt/scrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scrypt/romix_lanes.h"

namespace kestrel {
namespace {

// Bytes are read as unsigned char so that values from 0x80 up index the digit table correctly:
// 0xa5 gives d[10] and d[5], "a5". Tests compare hex strings so that a failure prints readably.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string hex(const unsigned char* p, size_t n) { return hex(std::string_view(reinterpret_cast<const char*>(p), n)); }

// Accepts lower-case digits only, since anything above '9' is taken as an offset from 'a'. A
// trailing odd digit is dropped. "7e" becomes 7 << 4 | 14, the byte 0x7e.
std::string unhex(std::string_view h) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1]));
  return out;
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns one. The same holds for the other value-returning helpers.
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)), 1);
  return s;
}

// The independent reference. The 1 GiB argument is OpenSSL's memory ceiling: parameters needing
// more make the call fail, which shows up as a failed expectation here and not as a wrong hash.
std::string opensslScrypt(std::string_view pass, std::string_view salt, uint64_t n, uint64_t r, uint64_t p,
                          size_t len) {
  std::string out(len, '\0');
  EXPECT_EQ(EVP_PBE_scrypt(pass.data(), pass.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                           n, r, p, uint64_t(1) << 30, reinterpret_cast<unsigned char*>(out.data()), len),
            1);
  return out;
}

struct ScryptVector {
  const char* password;
  const char* salt;
  uint64_t n, r, p;
  const char* expected;
};

TEST(Scrypt, PublishedVectors) {
  const ScryptVector vectors[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.password);
    // 64 bytes of output take two SHA-256 blocks in the final PBKDF2, so both the first block and
    // its successor are compared.
    auto res = scryptHash(v.password, v.salt, v.n, v.r, v.p, 64);
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(hex(res.value), v.expected);
  }
}

TEST(Scrypt, Salsa208CoreVector) {
  std::string b = unhex(
      "7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1d"
      "ee24f319df9b3d8514121e4b5ac5aa3276021d2909c74829edebc68db8b8c25e");
  ASSERT_EQ(b.size(), 64u);
  // The core works in place, overwriting the 64 input bytes with the result.
  salsa208(reinterpret_cast<unsigned char*>(b.data()));
  EXPECT_EQ(hex(b),
            "a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
            "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81");
}

// BlockMix written straight from its definition on bytes, using the public core.
void referenceBlockMix(const unsigned char* in, unsigned char* out, uint32_t r) {
  // x carries the chain: it starts as the last input block, then each step XORs in block i and
  // runs the core. Even results fill the first half of the output and odd ones the second, so with
  // r = 2 results 0, 1, 2, 3 land at positions 0, 2, 1, 3. The buffers must not overlap: with r =
  // 2, step 1 writes position 2 before step 2 has read input block 2.
  unsigned char x[64];
  std::memcpy(x, in + (2 * r - 1) * 64, 64);
  for (uint32_t i = 0; i < 2 * r; i++) {
    for (int k = 0; k < 64; k++) x[k] ^= in[i * 64 + k];
    salsa208(x);
    const uint32_t pos = (i % 2 == 0) ? i / 2 : r + (i - 1) / 2;
    std::memcpy(out + pos * 64, x, 64);
  }
}

TEST(Scrypt, BlockMixOrdersEvenResultsBeforeOdd) {
  // With r = 1 the two results stay in their natural order, so a missing shuffle shows only from r
  // = 2 on. The odd value 3 covers sizes that are not a power of two.
  for (uint32_t r : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(r);
    const std::string b = randomBytes(128 * r);
    const std::string got = blockMixSalsa8(b, r);
    ASSERT_EQ(got.size(), b.size());
    std::string want(b.size(), '\0');
    referenceBlockMix(reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<unsigned char*>(want.data()),
                      r);
    EXPECT_EQ(hex(got), hex(want));
  }
  // The input must be exactly 128 * r bytes. One byte short gives an empty result, and so does r =
  // 0, even though the empty input has the matching length.
  EXPECT_TRUE(blockMixSalsa8(std::string(127, 'x'), 1).empty());
  EXPECT_TRUE(blockMixSalsa8("", 0).empty());
}

TEST(Pbkdf2, PublishedVectors) {
  EXPECT_EQ(hex(pbkdf2SHA256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hex(pbkdf2SHA256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Keys either side of the 64-byte HMAC block (longer ones are hashed first) and salts whose
// last block with the counter and padding needs one or two more SHA-256 blocks.
TEST(Pbkdf2, MatchesOpenSslAcrossKeyAndSaltLengths) {
  for (size_t keyLen : {0u, 1u, 32u, 63u, 64u, 65u, 128u, 250u}) {
    for (size_t saltLen : {0u, 1u, 51u, 52u, 55u, 56u, 64u, 115u, 116u, 128u, 250u}) {
      for (uint32_t iterations : {1u, 2u, 5u}) {
        SCOPED_TRACE(testing::Message() << keyLen << "/" << saltLen << "/" << iterations);
        const std::string key = randomBytes(keyLen), salt = randomBytes(saltLen);
        // Derives a varied output length between 1 and 100 from the inputs, so that partial blocks
        // are covered too: 32 + 64 gives 97 bytes, three full blocks and one byte of a fourth,
        // while 250 + 250 gives a single byte.
        const size_t len = 1 + (keyLen + saltLen) % 100;
        std::string want(len, '\0');
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(len),
                                    reinterpret_cast<unsigned char*>(want.data())),
                  1);
        EXPECT_EQ(hex(pbkdf2SHA256(key, salt, iterations, len)), hex(want));
      }
    }
  }
}

// PBKDF2 computes each 32-byte block on its own, so the requested length may only cut the output
// and never change it. The lengths 31 and 33 sit on either side of the first block boundary, and
// 199 ends inside the seventh block.
TEST(Pbkdf2, ShortLengthIsPrefixOfLongerOutput) {
  const std::string longer = pbkdf2SHA256("key", "salt", 3, 200);
  ASSERT_EQ(longer.size(), 200u);
  for (size_t len : {1u, 31u, 33u, 75u, 199u}) {
    const std::string shorter = pbkdf2SHA256("key", "salt", 3, len);
    EXPECT_EQ(shorter.size(), len);
    EXPECT_EQ(hex(shorter), hex(longer.substr(0, len)));
  }
  // Counts below 2 both mean U1 alone.
  EXPECT_EQ(hex(pbkdf2SHA256("key", "salt", 0, 40)), hex(pbkdf2SHA256("key", "salt", 1, 40)));
}

TEST(Scrypt, RefusesParametersOutsideTheLimits) {
  struct Case {
    uint64_t n, r, p;
    size_t len;
  };
  // Most rows break one rule and keep the other values acceptable: N must be a power of two above
  // 1, r and p must not be zero, and the output must be 1 to 1024 bytes. 32 * 33 = 1056 is just
  // over the r * p limit of 1024. In the last row 2^63 * 2 wraps to 0, so a check on the plain
  // product would let it through.
  const Case refused[] = {
      {1048576, 8, 1, 64},  // the fourth published vector
      {0, 1, 1, 32},       {1, 1, 1, 32},    {1000, 1, 1, 32},
      {16, 0, 1, 32},      {16, 1, 0, 32},   {16, 32, 33, 32},
      {16, 1, 1, 0},       {16, 1, 1, 1025}, {16, uint64_t(1) << 63, 2, 32},  // r*p wraps around in 64 bits
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::Message() << c.n << "/" << c.r << "/" << c.p << "/" << c.len);
    auto res = scryptHash("pleaseletmein", "SodiumChloride", c.n, c.r, c.p, c.len);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err.message(), "invalid scrypt parameters");
    EXPECT_TRUE(res.value.empty());
  }
}

// scrypt written straight from its definition on bytes, over the public PBKDF2 and the
// reference BlockMix.
std::string referenceScrypt(std::string_view pw, std::string_view salt, uint64_t n, uint32_t r, uint32_t p,
                            size_t len) {
  const size_t lane = 128 * size_t(r);
  // One PBKDF2 round stretches the password into p lanes of 128 * r bytes. Each lane is then mixed
  // on its own with the same table v, which the next lane refills from the start.
  std::string b = pbkdf2SHA256(pw, salt, 1, p * lane);
  std::vector<unsigned char> v(n * lane), x(lane), y(lane);
  for (uint32_t k = 0; k < p; k++) {
    std::memcpy(x.data(), b.data() + k * lane, lane);
    for (uint64_t j = 0; j < n; j++) {
      // The state is saved before it is mixed, so v[0] is the unmixed lane and v[j] the state
      // after j BlockMix calls.
      std::memcpy(&v[j * lane], x.data(), lane);
      referenceBlockMix(x.data(), y.data(), r);
      // BlockMix needs separate input and output buffers, so the swap makes the result the next
      // input without copying.
      x.swap(y);
    }
    for (uint64_t i = 0; i < n; i++) {
      uint64_t j = 0;
      // Reads the first eight bytes of the last 64-byte block as a little-endian number, going
      // from byte 7 down so that byte 0 ends up lowest. The mask below is a remainder only because
      // n is a power of two: bytes 34 12 followed by zeros give 0x1234, and with n = 16 that
      // selects entry 4.
      for (int q = 7; q >= 0; q--) j = j << 8 | x[(2 * r - 1) * 64 + q];
      j &= n - 1;
      for (size_t q = 0; q < lane; q++) x[q] ^= v[j * lane + q];
      referenceBlockMix(x.data(), y.data(), r);
      x.swap(y);
    }
    std::memcpy(b.data() + k * lane, x.data(), lane);
  }
  // The mixed lanes serve as the salt of the final round, with the password as key again.
  return pbkdf2SHA256(pw, b, 1, len);
}

TEST(Scrypt, AcceptsLimitValues) {
  // Largest N, with the longest output. OpenSSL refuses N >= 2^(16r), so the reference here is
  // the definition itself.
  auto big = scryptHash("pw", "salt", 262144, 1, 1, 1024);
  ASSERT_TRUE(big.ok()) << big.err.message();
  EXPECT_EQ(big.value.size(), 1024u);
  EXPECT_EQ(hex(big.value), hex(referenceScrypt("pw", "salt", 262144, 1, 1, 1024)));
  // Smallest N, r*p exactly at the limit, one output byte.
  auto small = scryptHash("pw", "salt", 2, 32, 32, 1);
  ASSERT_TRUE(small.ok()) << small.err.message();
  EXPECT_EQ(hex(small.value), hex(opensslScrypt("pw", "salt", 2, 32, 32, 1)));
}

TEST(Scrypt, MatchesOpenSslAcrossShapes) {
  struct Case {
    uint64_t n, r, p;
    size_t len;
  };
  // Small shapes that vary N, r and p separately, including several lanes with r above 1. The
  // lengths 33 and 100 end inside a SHA-256 block, and the last row has the N, r and p of the
  // header hash with a single output byte.
  const Case cases[] = {{2, 1, 1, 32}, {4, 2, 3, 100}, {64, 3, 2, 33}, {256, 1, 4, 64}, {1024, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "/" << c.r << "/" << c.p << "/" << c.len);
    const std::string pw = randomBytes(17), salt = randomBytes(70);
    auto res = scryptHash(pw, salt, c.n, c.r, c.p, c.len);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(hex(res.value), hex(opensslScrypt(pw, salt, c.n, c.r, c.p, c.len)));
  }
}

// The header hash is scrypt with the header as both password and salt, N = 1024, r = p = 1 and 32
// bytes of output. The lengths include the empty header and headers past the 64-byte HMAC key
// limit.
TEST(ScryptHeader, EqualsGeneralScryptAndOpenSsl) {
  for (size_t len : {0u, 1u, 64u, 80u, 350u, 1000u}) {
    SCOPED_TRACE(len);
    const std::string header = randomBytes(len);
    unsigned char out[32];
    scryptHeader32(header, out);
    auto general = scryptHash(header, header, 1024, 1, 1, 32);
    ASSERT_TRUE(general.ok());
    EXPECT_EQ(hex(out, 32), hex(general.value));
    EXPECT_EQ(hex(out, 32), hex(opensslScrypt(header, header, 1024, 1, 1, 32)));
  }
}

TEST(ScryptHeader, EveryHeaderByteMatters) {
  const std::string header = randomBytes(350);
  unsigned char base[32];
  scryptHeader32(header, base);
  for (size_t i = 0; i < header.size(); i++) {
    std::string changed = header;
    // Flips one bit per byte and moves through the bit positions, bit 0 in byte 0 and bit 1 in
    // byte 9, so a part of the header that never reaches the hash is caught.
    changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
    unsigned char out[32];
    scryptHeader32(changed, out);
    EXPECT_NE(hex(out, 32), hex(base, 32)) << "byte " << i;
  }
  // A one-byte-longer header differs as well.
  unsigned char longer[32];
  // A zero byte is the telling choice: HMAC pads short keys with zeros, so appending one to a
  // short key would change nothing there. At 350 bytes the key is hashed first, and the salt is
  // longer as well.
  scryptHeader32(header + '\0', longer);
  EXPECT_NE(hex(longer, 32), hex(base, 32));
}

// The expected values are computed before the threads start. Both threads then hash at the same
// time, so shared scratch memory would mix up their states. Only the last of the 20 results is
// kept, in a string per thread that is read after the join.
TEST(ScryptHeader, ThreadsHashIndependently) {
  const std::string a = randomBytes(350), b = randomBytes(350);
  unsigned char wantA[32], wantB[32];
  scryptHeader32(a, wantA);
  scryptHeader32(b, wantB);
  std::string gotA, gotB;
  std::thread ta([&] {
    unsigned char o[32];
    for (int i = 0; i < 20; i++) scryptHeader32(a, o);
    gotA = hex(o, 32);
  });
  std::thread tb([&] {
    unsigned char o[32];
    for (int i = 0; i < 20; i++) scryptHeader32(b, o);
    gotB = hex(o, 32);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, hex(wantA, 32));
  EXPECT_EQ(gotB, hex(wantB, 32));
}

// ---------------------------------------------------------------- batched header hash

// ROMix with r = 1 written from its definition on bytes.
std::string referenceRomix(std::string x, uint64_t n) {
  std::vector<std::string> v(n);
  std::string y(128, '\0');
  for (uint64_t j = 0; j < n; j++) {
    v[j] = x;
    referenceBlockMix(reinterpret_cast<const unsigned char*>(x.data()), reinterpret_cast<unsigned char*>(y.data()), 1);
    x.swap(y);
  }
  for (uint64_t i = 0; i < n; i++) {
    uint64_t j = 0;
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set all
    // the higher bits of j.
    for (int q = 7; q >= 0; q--) j = j << 8 | static_cast<unsigned char>(x[64 + q]);
    j &= n - 1;
    for (size_t q = 0; q < 128; q++) x[q] = static_cast<char>(x[q] ^ v[j][q]);
    referenceBlockMix(reinterpret_cast<const unsigned char*>(x.data()), reinterpret_cast<unsigned char*>(y.data()), 1);
    x.swap(y);
  }
  return x;
}

// Names each instance after its lane width, so a failing or skipped width can be read from the
// test name.
std::string laneName(const testing::TestParamInfo<ScryptLanes>& info) { return scryptLanesName(info.param); }

// Runs each test once per lane width. Skipping in SetUp keeps the test body from running, so the
// kernels are never called on a processor that lacks their instructions.
class ScryptBatch : public testing::TestWithParam<ScryptLanes> {
 protected:
  void SetUp() override {
    if (!scryptLanesSupported(GetParam())) {
      GTEST_SKIP() << "this CPU or build has no " << scryptLanesName(GetParam()) << " lanes";
    }
  }
};

// Headers of varied lengths: empty, shorter and longer than one SHA-256 block, and longer
// than the 64-byte HMAC key limit.
std::vector<std::string> randomHeaders(size_t count) {
  static const size_t kLengths[] = {0, 1, 31, 63, 64, 65, 80, 119, 120, 200, 350, 1000};
  std::vector<std::string> hs;
  // 7 shares no factor with the 12 lengths, so any 12 headers in a row use each length once.
  // Adding count shifts the starting point: for count = 4 the lengths are 64, 1000, 80 and 1.
  for (size_t i = 0; i < count; i++) hs.push_back(randomBytes(kLengths[(i * 7 + count) % std::size(kLengths)]));
  return hs;
}

TEST_P(ScryptBatch, EqualsScalarAndOpenSslForAnyCount) {
  const size_t w = scryptLaneCount(GetParam());
  // Covers no work, less than one full group, exactly one, one with a header left over, and two
  // with three left over. For w = 4 the counts are 0, 1, 2, 3, 4, 5 and 11.
  for (size_t count : {size_t(0), size_t(1), size_t(2), w - 1, w, w + 1, 2 * w + 3}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    const std::vector<std::string> hs = randomHeaders(count);
    // The views point into the strings of hs, so hs must stay alive and unchanged until the batch
    // call has returned.
    const std::vector<std::string_view> views(hs.begin(), hs.end());
    // One spare entry past the end must stay untouched.
    std::vector<std::array<unsigned char, 32>> out(count + 1);
    for (auto& o : out) o.fill(0xa5);
    ASSERT_TRUE(
        scryptHeader32BatchWith(GetParam(), views.data(), count, reinterpret_cast<unsigned char(*)[32]>(out.data())));
    for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(testing::Message() << "header " << i << ", " << hs[i].size() << " bytes");
      unsigned char want[32];
      scryptHeader32(hs[i], want);
      EXPECT_EQ(hex(out[i].data(), 32), hex(want, 32));
      EXPECT_EQ(hex(out[i].data(), 32), hex(opensslScrypt(hs[i], hs[i], 1024, 1, 1, 32)));
    }
    EXPECT_EQ(hex(out[count].data(), 32), hex(std::string(32, '\xa5')));
  }
}

// Lanes are independent: the same header gives the same hash in every lane, whatever its
// neighbours hold.
TEST_P(ScryptBatch, LaneDoesNotDependOnNeighbours) {
  const size_t w = scryptLaneCount(GetParam());
  const std::string fixed = randomBytes(350);
  unsigned char want[32];
  scryptHeader32(fixed, want);
  for (size_t pos = 0; pos < w; pos++) {
    // The neighbours are drawn anew for each position, then the fixed header replaces the one at
    // pos. Its result must equal the scalar hash wherever it sits.
    std::vector<std::string> hs = randomHeaders(w);
    hs[pos] = fixed;
    const std::vector<std::string_view> views(hs.begin(), hs.end());
    std::vector<std::array<unsigned char, 32>> out(w);
    ASSERT_TRUE(
        scryptHeader32BatchWith(GetParam(), views.data(), w, reinterpret_cast<unsigned char(*)[32]>(out.data())));
    EXPECT_EQ(hex(out[pos].data(), 32), hex(want, 32)) << "lane " << pos;
  }
}

// RFC 7914's ROMix vector (N = 16, r = 1) in each lane of the kernel in turn, the other
// lanes holding random states, so that a mix-up of lanes shows.
TEST_P(ScryptBatch, RomixKernelMatchesPublishedVector) {
  const std::string in = unhex(
      "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad"
      "89f68f4811d1e87bcc3bd7400a9ffd29094f0184639574f39ae5a1315217bcd7"
      "894991447213bb226c25b54da86370fbcd984380374666bb8ffcb5bf40c254b0"
      "67d27c51ce4ad5fed829c90b505a571b7f4d1cad6a523cda770e67bceaaf7e89");
  const std::string want =
      "79ccc193629debca047f0b70604bf6b62ce3dd4a9626e355fafc6198e6ea2b46"
      "d58413673b99b029d665c357601fb426a0b2f4bba200ee9f0a43d19b571a9c71"
      "ef1142e65d5a266fddca832ce59faa7cac0b9cf1be2bffca300d01ee387619c4"
      "ae12fd4438f203a0e4e1c47ec314861f4e9087cb33396a6873e8f9d2539a4b8e";
  if (GetParam() == ScryptLanes::kScalar) {
    // No kernel: the vector checks the definition the kernels' other lanes are compared with.
    EXPECT_EQ(hex(referenceRomix(in, 16)), want);
    return;
  }
#if defined(__x86_64__)
  // SSE2 is the default and the wider kernels replace it. Widths this machine cannot run were
  // already skipped in SetUp.
  void (*kernel)(uint32_t*, uint32_t*, uint32_t) = romix_lanes::roMixSSE2;
  if (GetParam() == ScryptLanes::kAVX2) kernel = romix_lanes::roMixAVX2;
  if (GetParam() == ScryptLanes::kAVX512) kernel = romix_lanes::roMixAVX512;
  const size_t w = scryptLaneCount(GetParam());
  // Loads 128 bytes as 32 little-endian words, the form the kernel takes. Lanes lie one after the
  // other in x, so lane l starts at word 32 * l.
  auto words = [](const std::string& b, uint32_t* x) {
    for (size_t k = 0; k < 32; k++) {
      const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + 4 * k;
      x[k] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
  };
  auto bytesOf = [](const uint32_t* x) {
    std::string b(128, '\0');
    // The inverse of words: byte 5 is word 1 shifted right by 8.
    for (size_t k = 0; k < 128; k++) b[k] = static_cast<char>(x[k / 4] >> (8 * (k % 4)));
    return b;
  };
  for (size_t pos = 0; pos < w; pos++) {
    SCOPED_TRACE(testing::Message() << "vector in lane " << pos);
    // The other lanes hold random states, checked against ROMix from its definition.
    alignas(64) uint32_t x[32 * 16];
    std::vector<std::string> others(w);
    for (size_t l = 0; l < w; l++) {
      // The byte form is kept because the kernel overwrites x with its results, and the reference
      // needs the original state afterwards.
      others[l] = l == pos ? in : randomBytes(128);
      words(others[l], x + 32 * l);
    }
    // Memory from aligned_alloc has to be released with free, hence the custom deleter. The factor
    // 4 turns words into bytes.
    std::unique_ptr<uint32_t[], void (*)(void*)> table(
        static_cast<uint32_t*>(std::aligned_alloc(64, romix_lanes::kTableWordsPerLane * 4 * w)), std::free);
    kernel(x, table.get(), 16);
    EXPECT_EQ(hex(bytesOf(x + 32 * pos)), want);
    for (size_t l = 0; l < w; l++) {
      if (l != pos) {
        EXPECT_EQ(hex(bytesOf(x + 32 * l)), hex(referenceRomix(others[l], 16))) << "lane " << l;
      }
    }
  }
#else
  GTEST_SKIP() << "the lane kernels exist on x86-64 only";
#endif
}

INSTANTIATE_TEST_SUITE_P(Widths, ScryptBatch,
                         testing::Values(ScryptLanes::kScalar, ScryptLanes::kSSE2, ScryptLanes::kAVX2,
                                         ScryptLanes::kAVX512),
                         laneName);

TEST(ScryptBatchBest, IsSupportedAndMatchesScalarForAnyCount) {
  const ScryptLanes best = scryptBestLanes();
  EXPECT_TRUE(scryptLanesSupported(best)) << scryptLanesName(best);
  // The chosen width must be at least as wide as each supported vector width, so falling back to a
  // narrower one fails here even though the hashes would still be right.
  for (ScryptLanes l : {ScryptLanes::kSSE2, ScryptLanes::kAVX2, ScryptLanes::kAVX512}) {
    if (scryptLanesSupported(l)) {
      EXPECT_GE(scryptLaneCount(best), scryptLaneCount(l)) << scryptLanesName(l);
    }
  }
  // Counts that leave every kind of remainder for the narrower widths and the scalar tail.
  for (size_t count : {size_t(0), size_t(1), size_t(3), size_t(5), size_t(13), size_t(16 + 8 + 4 + 3)}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> hs = randomHeaders(count);
    const std::vector<std::string_view> views(hs.begin(), hs.end());
    std::vector<std::array<unsigned char, 32>> out(count);
    scryptHeader32Batch(views.data(), count, reinterpret_cast<unsigned char(*)[32]>(out.data()));
    for (size_t i = 0; i < count; i++) {
      unsigned char want[32];
      scryptHeader32(hs[i], want);
      EXPECT_EQ(hex(out[i].data(), 32), hex(want, 32)) << "header " << i;
    }
  }
}

// Both threads run the batch on their own headers, and the expected hashes come from the scalar
// function beforehand. Each thread writes only its own element of got, so no lock is needed, and
// the comparison waits for both joins.
TEST(ScryptBatchBest, ThreadsKeepTheirOwnMemory) {
  std::vector<std::string> hs[2] = {randomHeaders(20), randomHeaders(20)};
  std::vector<std::string> want[2];
  for (int t = 0; t < 2; t++) {
    for (const std::string& h : hs[t]) {
      unsigned char o[32];
      scryptHeader32(h, o);
      want[t].push_back(hex(o, 32));
    }
  }
  std::vector<std::string> got[2];
  auto run = [&](int t) {
    const std::vector<std::string_view> views(hs[t].begin(), hs[t].end());
    std::vector<std::array<unsigned char, 32>> out(views.size());
    // Repeating the batch lengthens the time in which the threads overlap. Each round overwrites
    // out, so the last one is what gets compared.
    for (int round = 0; round < 3; round++) {
      scryptHeader32Batch(views.data(), views.size(), reinterpret_cast<unsigned char(*)[32]>(out.data()));
    }
    for (const auto& o : out) got[t].push_back(hex(o.data(), 32));
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
}

}  // namespace
}  // namespace kestrel
