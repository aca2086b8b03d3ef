// Digests, the genesis hash, hash and address texts, and transaction IDs.
#include "consensus/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "consensus/codec.h"
#include "sample_records.h"

namespace kestrel {
namespace {

using namespace sample_records;

TEST(Hash, DigestsAndGenesis) {
  EXPECT_EQ(toHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // hexHash is SHA-256 applied twice and written in hex, so it differs from the single digest of
  // the same input above.
  EXPECT_EQ(hexHash("abc"), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(toHex(doubleSHA("abc")), hexHash("abc"));
  EXPECT_EQ(genesisHash(), "5a0d8281401b5878657ceb2ef6b3e6a21868bbf9b9a3467caf159363d341d29b");
  // Comparing addresses shows that each call returns a reference to the same object, not a new
  // string.
  EXPECT_EQ(&genesisHash(), &genesisHash());
}

// Hashes are accepted in either letter case, owners in lower case only.
TEST(Hash, ValidHashAndOwner) {
  const std::string h = genesisHash();
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validHash(h));
  EXPECT_TRUE(validHash(upper));
  EXPECT_FALSE(validHash(h.substr(1)));
  EXPECT_FALSE(validHash(h + "0"));
  // Dropping one digit before adding g keeps the length at 64, so only the letter can cause the
  // refusal.
  EXPECT_FALSE(validHash(h.substr(1) + "g"));
  EXPECT_FALSE(validHash(""));

  const std::string a = "aef3d4156e0a1799663a4e21811cf05dddc9ac3d";
  std::string aUpper = a;
  for (char& c : aUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validOwner(a));
  EXPECT_FALSE(validOwner(aUpper));
  // A single capital is enough to refuse an owner.
  EXPECT_FALSE(validOwner("Aef3d4156e0a1799663a4e21811cf05dddc9ac3d"));
  EXPECT_FALSE(validOwner(a.substr(1)));
  EXPECT_FALSE(validOwner(a + "0"));
  EXPECT_FALSE(validOwner(a.substr(1) + "g"));
  // All its characters are valid; the text is refused because it has 64 digits where an owner has
  // 40.
  EXPECT_FALSE(validOwner(h));
}

TEST(Hash, OwnerAddress) {
  // The fixture wallet's address is derived from its public key.
  EXPECT_EQ(owner(unhex("1720e232484778002f20544c52fef8b9c40458787649f595feb7832404a7756b")),
            "aef3d4156e0a1799663a4e21811cf05dddc9ac3d");
  EXPECT_EQ(owner(std::string(32, '\0')), "6bf176ed1869ce94cfd91303344345b0ec99f6e3");
  EXPECT_TRUE(validOwner(owner(std::string(32, '\x7f'))));
}

TEST(Hash, TransactionIDs) {
  Transaction present = coinbase(1, "bitcoin");
  Transaction absent = present;
  // This turns inputs from [] into null in the encoding, and the ID follows the encoded bytes.
  absent.Inputs.reset();
  EXPECT_EQ(transactionID(present), hexHash(encode(present)));
  EXPECT_NE(transactionID(present), transactionID(absent));

  const Transaction base = transfer();
  // Each copy gets one change, so every failure names one member the ID does not cover. The last
  // copy only swaps its inputs, which shows that their order counts.
  std::vector<Transaction> changed(8, base);
  changed[0].Kind = "coinbase";
  changed[1].Inputs->at(0).Sig[5] = 'x';
  changed[2].Inputs->at(1).Index = 2;
  changed[3].Outputs->at(0).Amount = 101;
  changed[4].CoinbaseHeight = 1;
  changed[5].CoinbaseEngine = "bitcoin";
  changed[6].Outputs->push_back(Output{1, "x"});
  std::swap(changed[7].Inputs->at(0), changed[7].Inputs->at(1));
  for (const auto& tx : changed) EXPECT_NE(transactionID(tx), transactionID(base)) << encode(tx);
  // Two records built separately share an ID, so it depends on content alone.
  EXPECT_EQ(transactionID(base), transactionID(transfer()));
}

}  // namespace
}  // namespace kestrel
