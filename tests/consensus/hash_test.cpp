#include "consensus/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "consensus/codec.h"

namespace kestrel {
namespace {

std::string bytesOf(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

std::string unhex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(fromHex(hex, out)) << hex;
  return out;
}

TEST(Hash, DigestsAndGenesis) {
  EXPECT_EQ(toHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexHash("abc"), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(toHex(doubleSHA("abc")), hexHash("abc"));
  EXPECT_EQ(genesisHash(), "5a0d8281401b5878657ceb2ef6b3e6a21868bbf9b9a3467caf159363d341d29b");
  EXPECT_EQ(&genesisHash(), &genesisHash());
}

TEST(Hash, HexHelpers) {
  const unsigned char raw[] = {0x00, 0x9f, 0xA0, 0xff};
  EXPECT_EQ(toHex(raw, 4), "009fa0ff");
  std::string out = "untouched";
  EXPECT_TRUE(fromHex("009FA0ff", out));
  EXPECT_EQ(out, std::string("\x00\x9f\xa0\xff", 4));
  EXPECT_TRUE(fromHex("", out));
  EXPECT_EQ(out, "");
  out = "untouched";
  EXPECT_FALSE(fromHex("abc", out));
  EXPECT_FALSE(fromHex("0g", out));
  EXPECT_FALSE(fromHex(" 0", out));
  EXPECT_EQ(out, "untouched");
}

TEST(Hash, ValidHashAndOwner) {
  const std::string h = genesisHash();
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validHash(h));
  EXPECT_TRUE(validHash(upper));
  EXPECT_FALSE(validHash(h.substr(1)));
  EXPECT_FALSE(validHash(h + "0"));
  EXPECT_FALSE(validHash(h.substr(1) + "g"));
  EXPECT_FALSE(validHash(""));

  const std::string a = "aef3d4156e0a1799663a4e21811cf05dddc9ac3d";
  std::string aUpper = a;
  for (char& c : aUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validOwner(a));
  EXPECT_FALSE(validOwner(aUpper));
  EXPECT_FALSE(validOwner("Aef3d4156e0a1799663a4e21811cf05dddc9ac3d"));
  EXPECT_FALSE(validOwner(a.substr(1)));
  EXPECT_FALSE(validOwner(a + "0"));
  EXPECT_FALSE(validOwner(a.substr(1) + "g"));
  EXPECT_FALSE(validOwner(h));
}

TEST(Hash, OwnerAddress) {
  // The fixture wallet's address is derived from its public key.
  EXPECT_EQ(owner(unhex("1720e232484778002f20544c52fef8b9c40458787649f595feb7832404a7756b")),
            "aef3d4156e0a1799663a4e21811cf05dddc9ac3d");
  EXPECT_EQ(owner(std::string(32, '\0')), "6bf176ed1869ce94cfd91303344345b0ec99f6e3");
  EXPECT_TRUE(validOwner(owner(std::string(32, '\x7f'))));
}

TEST(Hash, ParseAmount) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  };
  const char* kInvalid = "invalid KRL amount";
  const char* kFraction = "invalid fractional KRL amount";
  const char* kRange = "amount outside accepted range";
  const std::vector<Case> cases = {
      {"1.25000000", 125000000, nullptr},
      {"1.25", 125000000, nullptr},
      {"1.250", 125000000, nullptr},
      {"1", 100000000, nullptr},
      {"0.00000001", 1, nullptr},
      {"0.5", 50000000, nullptr},
      {"0.00001", 1000, nullptr},
      {"42000000", 4200000000000000, nullptr},
      {"41999999.99999999", 4199999999999999, nullptr},
      {"10.1", 1010000000, nullptr},
      {"0", 0, kRange},
      {"0.0", 0, kRange},
      {"0.00000000", 0, kRange},
      {"42000000.00000001", 0, kRange},
      {"1.", 0, kFraction},
      {"1.000000001", 0, kFraction},
      {"1.5a", 0, kFraction},
      {"1.-5", 0, kFraction},
      {"1. 5", 0, kFraction},
      {".5", 0, kInvalid},
      {"", 0, kInvalid},
      {".", 0, kInvalid},
      {"+1", 0, kInvalid},
      {"-1", 0, kInvalid},
      {" 1", 0, kInvalid},
      {"1 ", 0, kInvalid},
      {"01", 0, kInvalid},
      {"00", 0, kInvalid},
      {"1,5", 0, kInvalid},
      {"1e3", 0, kInvalid},
      {"0x10", 0, kInvalid},
      {"1.2.3", 0, kInvalid},
      {"1..", 0, kInvalid},
      {"42000001", 0, kInvalid},
      {"99999999.5", 0, kInvalid},              // the whole part fails before the fraction
      {"99999999999999999999999", 0, kInvalid},
      {"\xd9\xa1", 0, kInvalid},                // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    auto r = parseAmount(c.text);
    EXPECT_EQ(r.value, c.want) << c.text;
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << c.text << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.text;
    }
  }
}

TEST(Hash, FormatAmount) {
  EXPECT_EQ(formatAmount(250000000), "2.50000000");
  EXPECT_EQ(formatAmount(1000), "0.00001000");
  EXPECT_EQ(formatAmount(0), "0.00000000");
  EXPECT_EQ(formatAmount(1), "0.00000001");
  EXPECT_EQ(formatAmount(4200000000000000), "42000000.00000000");
  EXPECT_EQ(formatAmount(123456789012), "1234.56789012");
}

Transaction coinbase(int64_t height, const char* engine) {
  Transaction tx;
  tx.Kind = "coinbase";
  tx.Inputs = std::vector<Input>{};
  tx.Outputs = std::vector<Output>{{250000000, "aef3d4156e0a1799663a4e21811cf05dddc9ac3d"}};
  tx.CoinbaseHeight = height;
  tx.CoinbaseEngine = engine;
  return tx;
}

Transaction transfer() {
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs = std::vector<Input>{{genesisHash(), 0, std::string(64, 'a'), std::string(128, 'b')},
                                 {genesisHash(), 1, std::string(64, 'a'), std::string(128, 'c')}};
  tx.Outputs = std::vector<Output>{{100, "6bf176ed1869ce94cfd91303344345b0ec99f6e3"}};
  return tx;
}

TEST(Hash, TransactionIDs) {
  Transaction present = coinbase(1, "bitcoin");
  Transaction absent = present;
  absent.Inputs.reset();
  EXPECT_EQ(ID(present), hexHash(encode(present)));
  EXPECT_NE(ID(present), ID(absent));

  const Transaction base = transfer();
  std::vector<Transaction> changed(8, base);
  changed[0].Kind = "coinbase";
  changed[1].Inputs->at(0).Sig[5] = 'x';
  changed[2].Inputs->at(1).Index = 2;
  changed[3].Outputs->at(0).Amount = 101;
  changed[4].CoinbaseHeight = 1;
  changed[5].CoinbaseEngine = "bitcoin";
  changed[6].Outputs->push_back(Output{1, "x"});
  std::swap(changed[7].Inputs->at(0), changed[7].Inputs->at(1));
  for (const auto& tx : changed) EXPECT_NE(ID(tx), ID(base)) << encode(tx);
  EXPECT_EQ(ID(base), ID(transfer()));
}

TEST(Hash, SigningBytes) {
  const Transaction tx = transfer();
  std::string s0 = signingBytes(0, tx), s1 = signingBytes(1, tx);
  Transaction blanked = tx;
  for (auto& in : *blanked.Inputs) in.Sig.clear();
  EXPECT_EQ(s0, R"({"domain":"KRL-TESTNET-TRANSFER-02","index":0,"tx":)" + encode(blanked) + "}");
  ASSERT_EQ(s0.size(), s1.size());
  size_t differences = 0;
  for (size_t i = 0; i < s0.size(); ++i) differences += s0[i] != s1[i];
  EXPECT_EQ(differences, 1u);
  EXPECT_NE(s1.find(R"("index":1,"tx")"), std::string::npos);
  EXPECT_EQ(s0.find(std::string(128, 'b')), std::string::npos);
  EXPECT_EQ(s0.find(std::string(128, 'c')), std::string::npos);

  Transaction resigned = tx;
  resigned.Inputs->at(0).Sig = "anything";
  EXPECT_EQ(signingBytes(0, resigned), s0);
  Transaction other = tx;
  other.Outputs->at(0).Amount = 99;
  EXPECT_NE(signingBytes(0, other), s0);

  // The inputs inside the signing record are always a present list.
  Transaction noInputs = coinbase(2, "digibyte");
  noInputs.Inputs.reset();
  EXPECT_NE(signingBytes(0, noInputs).find(R"("inputs":[])"), std::string::npos);
  EXPECT_FALSE(noInputs.Inputs.has_value());
}

Block blockWith(std::vector<Transaction> txs) {
  Block b;
  b.Height = 1;
  b.Previous = genesisHash();
  b.Engine = "bitcoin";
  b.Timestamp = 1796750846;
  b.Bits = 10;
  b.Transactions = std::move(txs);
  return b;
}

std::string pairHash(const std::string& l, const std::string& r) { return bytesOf(doubleSHA(l + r)); }

TEST(Hash, MerkleRoot) {
  std::vector<Transaction> txs;
  for (int i = 0; i < 5; ++i) txs.push_back(coinbase(i + 1, "bitcoin"));
  std::vector<std::string> leaf;
  for (const auto& tx : txs) leaf.push_back(unhex(ID(tx)));

  EXPECT_EQ(Merkle(blockWith({})), "");
  Block none = blockWith({});
  none.Transactions.reset();
  EXPECT_EQ(Merkle(none), "");
  EXPECT_EQ(Merkle(blockWith({txs[0]})), ID(txs[0]));
  EXPECT_EQ(Merkle(blockWith({txs[0], txs[1]})), toHex(doubleSHA(leaf[0] + leaf[1])));
  EXPECT_EQ(Merkle(blockWith({txs[0], txs[1], txs[2]})),
            toHex(doubleSHA(pairHash(leaf[0], leaf[1]) + pairHash(leaf[2], leaf[2]))));
  std::string ab = pairHash(leaf[0], leaf[1]), cd = pairHash(leaf[2], leaf[3]), ee = pairHash(leaf[4], leaf[4]);
  std::string left = pairHash(ab, cd), right = pairHash(ee, ee);
  EXPECT_EQ(Merkle(blockWith(txs)), toHex(doubleSHA(left + right)));
  EXPECT_NE(Merkle(blockWith({txs[1], txs[0]})), Merkle(blockWith({txs[0], txs[1]})));
}

TEST(Hash, HeaderAndBlockHash) {
  Block b = blockWith({coinbase(1, "bitcoin")});
  b.Nonce = 876;
  const std::string want = R"({"domain":"KRL-TESTNET-BLOCK-02","network":"kestrel-krl-testnet-02-NOT-MAINNET",)"
                           R"("height":1,"previous":")" +
                           genesisHash() + R"(","engine":"bitcoin","timestamp":1796750846,"bits":10,"nonce":876,)"
                           R"("merkle":")" +
                           Merkle(b) + R"("})";
  EXPECT_EQ(header(b), want);
  auto h = hashBytes(b);
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value, doubleSHA(want));
  EXPECT_EQ(Hash(b), toHex(doubleSHA(want)));

  Block empty = blockWith({});
  EXPECT_NE(header(empty).find(R"("merkle":"")"), std::string::npos);
  EXPECT_EQ(Hash(empty).size(), 64u);

  Block other = b;
  other.Nonce = 877;
  EXPECT_NE(Hash(other), Hash(b));
  EXPECT_EQ(Merkle(other), Merkle(b));

  for (const char* engine : {"Bitcoin", "", "scrypt", "bitcoin "}) {
    Block bad = b;
    bad.Engine = engine;
    EXPECT_EQ(hashBytes(bad).err.message(), "unknown engine") << engine;
    EXPECT_EQ(Hash(bad), "INVALID");
    EXPECT_FALSE(validWork(bad));
  }
}

TEST(Hash, Engines) {
  EXPECT_EQ(engineBits("bitcoin"), 10);
  EXPECT_EQ(engineBits("digibyte"), 7);
  EXPECT_EQ(engineBits("Bitcoin"), 0);
  EXPECT_EQ(engineBits(""), 0);
  EXPECT_STREQ(engineForHeight(1), "bitcoin");
  EXPECT_STREQ(engineForHeight(2), "digibyte");
  EXPECT_STREQ(engineForHeight(29999), "bitcoin");
  EXPECT_STREQ(engineForHeight(30000), "digibyte");
}

TEST(Hash, MeetsBits) {
  auto digest = [](std::initializer_list<unsigned char> head) {
    Digest d;
    d.fill(0xff);
    size_t i = 0;
    for (unsigned char c : head) d[i++] = c;
    return d;
  };
  Digest zero{};
  EXPECT_TRUE(meetsBits(digest({0x00, 0x3f}), 10));   // 003...
  EXPECT_FALSE(meetsBits(digest({0x00, 0x40}), 10));  // 004...
  EXPECT_TRUE(meetsBits(digest({0x01}), 7));          // 01...
  EXPECT_FALSE(meetsBits(digest({0x02}), 7));         // 02...
  EXPECT_TRUE(meetsBits(digest({0x00}), 8));
  EXPECT_FALSE(meetsBits(digest({0x01}), 8));
  EXPECT_TRUE(meetsBits(digest({0x7f}), 1));
  EXPECT_FALSE(meetsBits(digest({0x80}), 1));
  EXPECT_TRUE(meetsBits(digest({0x00, 0x00, 0x00}), 24));
  EXPECT_FALSE(meetsBits(digest({0x00, 0x00, 0x01}), 24));
  EXPECT_TRUE(meetsBits(digest({0x00, 0x00, 0x7f}), 17));
  EXPECT_TRUE(meetsBits(zero, 24));
  for (int64_t bits : std::vector<int64_t>{0, 25, -1, 64, INT64_MIN, INT64_MAX}) EXPECT_FALSE(meetsBits(zero, bits)) << bits;
}

// The Merkle root and header bytes are prepared once per search; each result must be
// exactly what validWork computes from header().
void expectSmallestNonce(Block b, uint64_t limit) {
  auto r = mine(b, limit);
  ASSERT_FALSE(r.err) << r.err.message();
  const uint64_t found = r.value.Nonce;
  Block want = b;
  want.Nonce = found;
  EXPECT_EQ(r.value, want);
  EXPECT_TRUE(validWork(r.value));
  for (uint64_t n = 0; n < found; ++n) {
    b.Nonce = n;
    ASSERT_FALSE(validWork(b)) << "nonce " << n << " already qualifies, search returned " << found;
  }
  // The limit is exclusive.
  b.Nonce = 0;
  auto capped = mine(b, found);
  EXPECT_EQ(capped.err.message(), "nonce search exhausted");
  EXPECT_EQ(capped.value, Block());
}

TEST(Hash, MineReturnsTheSmallestQualifyingNonce) {
  Block b = blockWith({coinbase(1, "bitcoin"), transfer()});
  b.Nonce = 999;  // ignored: the search starts at 0
  for (int64_t bits : {1, 10, 12}) {
    b.Bits = bits;
    expectSmallestNonce(b, 10000000);
  }
  // Searches that cross 9, 99 and 999 re-lay the nonce digits.
  b.Bits = 13;
  auto r = mine(b, 10000000);
  ASSERT_FALSE(r.err);
  EXPECT_GT(r.value.Nonce, 1000u);
  expectSmallestNonce(b, 10000000);

  Block d = blockWith({coinbase(2, "digibyte")});
  d.Height = 2;
  d.Engine = "digibyte";
  d.Bits = 7;
  expectSmallestNonce(d, 100000);
}

TEST(Hash, MineFailures) {
  Block b = blockWith({coinbase(1, "bitcoin")});
  for (auto [engine, bits, limit] : {std::tuple<const char*, int64_t, uint64_t>{"bitcoin", 10, 0},
                                     {"Bitcoin", 1, 1000}, {"bitcoin", 0, 1000}, {"bitcoin", 25, 1000},
                                     {"bitcoin", 24, 3}}) {
    b.Engine = engine;
    b.Bits = bits;
    auto r = mine(b, limit);
    EXPECT_EQ(r.err.message(), "nonce search exhausted") << engine << " " << bits;
    EXPECT_EQ(r.value, Block());
    EXPECT_FALSE(r.value.Transactions.has_value());
  }
}

std::vector<Block> fixtureBlocks() {
  std::ifstream in(std::string(KESTREL_FIXTURES_DIR) + "/chain-30000/chain.TESTNET.json", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto parsed = json::parse(s.str());
  EXPECT_FALSE(parsed.err) << parsed.err.message();
  List<Block> blocks;
  json::forEachField(parsed.value, {"blocks"}, [&](size_t, const json::Value& m) {
    EXPECT_FALSE(decodeList(m, blocks));
  });
  EXPECT_TRUE(blocks.has_value());
  return blocks ? *blocks : std::vector<Block>();
}

// Blocks mined elsewhere: hashes link up, the work holds, the final hash is the known tip,
// and a fresh search reproduces each block's nonce.
TEST(Hash, FixtureChainHashes) {
  const std::vector<Block> blocks = fixtureBlocks();
  ASSERT_EQ(blocks.size(), 30000u);
  EXPECT_EQ(blocks[0].Previous, genesisHash());
  std::vector<size_t> picks;
  for (size_t i = 0; i < 12; ++i) picks.push_back(i);
  for (size_t i = 29000; i < 29012; ++i) picks.push_back(i);
  for (size_t i : picks) {
    const Block& b = blocks[i];
    ASSERT_EQ(b.Engine, engineForHeight(b.Height));
    EXPECT_EQ(Hash(b), blocks[i + 1].Previous) << "height " << b.Height;
    EXPECT_TRUE(validWork(b)) << "height " << b.Height;
    Block fresh = b;
    fresh.Nonce = 0;
    auto r = mine(fresh, 4000000);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.Nonce, b.Nonce) << "height " << b.Height;
  }
  EXPECT_GT(blocks[29000].Transactions->size(), 1u);
  EXPECT_EQ(Hash(blocks.back()), "00b6237e176a7e41299d168d2b66251aee1ca17e0b0f87a6be801064a2c68d11");
}

}  // namespace
}  // namespace kestrel
