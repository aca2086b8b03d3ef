// Ed25519 through OpenSSL: RFC 8032 vectors and the encodings the verifier must refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "base/strings.h"
#include "consensus/ed25519.h"

namespace kestrel {
namespace {

std::string bytes(const std::string& hex) {
  std::string out;
  EXPECT_TRUE(fromHex(hex, out));
  return out;
}

// RFC 8032 section 7.1, test 1 (empty message) and test 2 (one byte 0x72).
const std::string kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";
const std::string kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const std::string kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00";

TEST(Ed25519, Rfc8032Vectors) {
  auto sig1 = ed25519Sign(bytes(kSeed1 + kPub1), "");
  ASSERT_FALSE(sig1.err);
  EXPECT_EQ(toHex(reinterpret_cast<const unsigned char*>(sig1.value.data()), 64), kSig1);
  EXPECT_TRUE(ed25519Verify(bytes(kPub1), bytes(kSig1), ""));
  auto sig2 = ed25519Sign(bytes(kSeed2 + kPub2), "\x72");
  ASSERT_FALSE(sig2.err);
  EXPECT_EQ(toHex(reinterpret_cast<const unsigned char*>(sig2.value.data()), 64), kSig2);
  EXPECT_TRUE(ed25519Verify(bytes(kPub2), bytes(kSig2), "\x72"));
  EXPECT_FALSE(ed25519Verify(bytes(kPub2), bytes(kSig2), "\x73"));
  EXPECT_FALSE(ed25519Verify(bytes(kPub1), bytes(kSig2), "\x72"));
}

TEST(Ed25519, WrongLengthsRefused) {
  EXPECT_TRUE(ed25519Sign(bytes(kSeed1), "").err) << "a 32-byte key is not a 64-byte private key";
  EXPECT_EQ(ed25519Sign("", "").err.message(), "wallet private key damaged");
  EXPECT_FALSE(ed25519Verify(bytes(kPub1).substr(1), bytes(kSig1), ""));
  EXPECT_FALSE(ed25519Verify(bytes(kPub1), bytes(kSig1).substr(1), ""));
}

// L, little-endian.
const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

std::string addOrderToScalar(std::string sig) {
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int s = static_cast<unsigned char>(sig[32 + i]) + kOrder[i] + carry;
    sig[32 + i] = static_cast<char>(s & 0xff);
    carry = s >> 8;
  }
  return sig;
}

TEST(Ed25519, ScalarNotBelowOrderRefused) {
  std::string sig = bytes(kSig1);
  std::string bigger = addOrderToScalar(sig);
  ASSERT_EQ(static_cast<unsigned char>(bigger[63]) & 0xe0, 0) << "only the scalar range can refuse it";
  EXPECT_FALSE(ed25519Verify(bytes(kPub1), bigger, ""));
}

TEST(Ed25519, TopThreeBitsOfLastByteRefused) {
  for (unsigned char bit : {0x20, 0x40, 0x80}) {
    std::string sig = bytes(kSig1);
    sig[63] = static_cast<char>(static_cast<unsigned char>(sig[63]) | bit);
    EXPECT_FALSE(ed25519Verify(bytes(kPub1), sig, "")) << int(bit);
  }
}

// With the neutral element as public key, [k]A vanishes, so R = [1]B, S = 1 is a valid
// signature on any message: the encodings below differ only in how A is written.
TEST(Ed25519, PublicKeyMustDecodeCanonically) {
  std::string sig(64, '\0');
  sig[0] = 0x58;
  for (int i = 1; i < 32; ++i) sig[i] = 0x66;   // the base point
  sig[32] = 1;
  std::string identity(32, '\0');
  identity[0] = 1;
  EXPECT_TRUE(ed25519Verify(identity, sig, "any message")) << "control: the canonical form verifies";

  std::string nonCanonicalY(32, '\xff');   // y = p + 1
  nonCanonicalY[0] = '\xee';
  nonCanonicalY[31] = '\x7f';
  EXPECT_FALSE(ed25519Verify(nonCanonicalY, sig, "any message"));

  std::string signedZeroX = identity;   // x = 0 written with the sign bit
  signedZeroX[31] = '\x80';
  EXPECT_FALSE(ed25519Verify(signedZeroX, sig, "any message"));

  std::string minusOneSigned(32, '\xff');   // (0, -1) with the sign bit
  minusOneSigned[0] = '\xec';
  EXPECT_FALSE(ed25519Verify(minusOneSigned, sig, "any message"));
}

TEST(Ed25519, SignatureIsDeterministic) {
  std::string priv = bytes(kSeed1 + kPub1);
  EXPECT_EQ(ed25519Sign(priv, "m").value, ed25519Sign(priv, "m").value);
  EXPECT_NE(ed25519Sign(priv, "m").value, ed25519Sign(priv, "n").value);
}

}  // namespace
}  // namespace kestrel
