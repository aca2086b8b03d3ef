// Ed25519 through OpenSSL: RFC 8032 vectors, the signatures the verifier must refuse, the
// key encodings it reads like every node, and the shared verification cases.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "base/strings.h"
#include "consensus/ed25519.h"
#include "consensus/json.h"
#include "support/consensus/small_order_keys.h"
#include "support/base/paths.h"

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
// signature on any message, however the key bytes write the neutral element.
TEST(Ed25519, KeyBytesAreDecodedModuloPAndIgnoreTheSignOfXZero) {
  std::string sig(64, '\0');
  sig[0] = 0x58;
  for (int i = 1; i < 32; ++i) sig[i] = 0x66;  // the base point
  sig[32] = 1;
  std::string identity(32, '\0');
  identity[0] = 1;
  EXPECT_TRUE(ed25519Verify(identity, sig, "any message")) << "the canonical form";

  std::string nonCanonicalY(32, '\xff');  // y = p + 1
  nonCanonicalY[0] = '\xee';
  nonCanonicalY[31] = '\x7f';
  EXPECT_TRUE(ed25519Verify(nonCanonicalY, sig, "any message"));

  std::string signedZeroX = identity;  // x = 0 written with the sign bit
  signedZeroX[31] = '\x80';
  EXPECT_TRUE(ed25519Verify(signedZeroX, sig, "any message"));

  std::string noPoint(32, '\0');  // y = 2: (y^2 - 1) / (d y^2 + 1) has no square root
  noPoint[0] = 2;
  EXPECT_FALSE(ed25519Verify(noPoint, sig, "any message"));
}

// Small-order keys in non-canonical encodings with the keyless signature R = identity,
// S = 0: the verdict follows the cofactorless equation, so it holds exactly for the
// messages whose challenge k is a multiple of the key's order (computed independently).
TEST(Ed25519, SmallOrderKeysInNonCanonicalEncodingsFollowTheEquation) {
  const std::string sig = test::rawBytes(test::keylessSignatureHex());
  for (const auto& key : test::nonCanonicalSmallOrderKeys()) {
    const std::string pub = bytes(key.hex);
    int holds = 0, fails = 0;
    for (int i = 0; i < 64; ++i) {
      const std::string message = "message " + std::to_string(i);
      const bool expected = test::challengeIsMultipleOf(sig.substr(0, 32), pub, message, key.order);
      EXPECT_EQ(ed25519Verify(pub, sig, message), expected) << key.name << ", " << message;
      ++(expected ? holds : fails);
    }
    EXPECT_GT(holds, 0) << key.name;
    if (key.order > 1) {
      EXPECT_GT(fails, 0) << key.name;
    }
  }
}

// The shared verification cases (small-order and mixed-order keys and R values, scalars at
// and above the order, non-canonical encodings) with the verdict every node gives.
TEST(Ed25519, SharedVerificationCases) {
  std::ifstream in(kestrel::test::vectorsDir() + "/ed25519-verify-cases.json");
  ASSERT_TRUE(in) << kestrel::test::vectorsDir();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Result<json::Value> cases = json::parse(text);
  ASSERT_FALSE(cases.err) << cases.err.message();
  ASSERT_EQ(cases.value.items.size(), 12u);
  int valid = 0;
  for (const json::Value& c : cases.value.items) {
    std::map<std::string, const json::Value*> field;
    for (const auto& [key, member] : c.members) field[key] = &member;
    for (const char* key : {"case", "message", "public_key", "signature", "valid"}) {
      ASSERT_TRUE(field.count(key)) << key;
    }
    ASSERT_EQ(field["valid"]->type, json::Type::Bool);
    const bool expected = field["valid"]->boolean;
    valid += expected;
    EXPECT_EQ(ed25519Verify(bytes(field["public_key"]->text), bytes(field["signature"]->text),
                            bytes(field["message"]->text)),
              expected)
        << "case " << field["case"]->text;
  }
  EXPECT_GT(valid, 0) << "the cases hold both verdicts";
  EXPECT_LT(valid, 12) << "the cases hold both verdicts";
}

TEST(Ed25519, SignatureIsDeterministic) {
  std::string priv = bytes(kSeed1 + kPub1);
  EXPECT_EQ(ed25519Sign(priv, "m").value, ed25519Sign(priv, "m").value);
  EXPECT_NE(ed25519Sign(priv, "m").value, ed25519Sign(priv, "n").value);
}

}  // namespace
}  // namespace kestrel
