// Header bytes, the Merkle root, the engines, the target check and the nonce search.
#include "consensus/pow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "sample_records.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

using namespace sample_records;

// Checks hashing and mining by working out the expected values a second way: Merkle roots and
// headers are rebuilt by hand and hashed with doubleSHA, and search results are compared with
// validWork tried nonce by nonce. Most tests start from one fixed height-1 block and alter a few
// fields. Its timestamp and transactions decide which nonce wins, so changing them moves the
// search results. The last test re-mines blocks read from a stored chain, which ties these
// functions to hashes that the tests did not compute themselves.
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

// Returns the raw digest bytes, not hex, so that a result can be joined straight into the next
// level of the tree. Only the root is turned into hex.
std::string pairHash(const std::string& l, const std::string& r) { return bytesOf(doubleSHA(l + r)); }

TEST(Pow, MerkleRoot) {
  std::vector<Transaction> txs;
  // Distinct heights give the coinbases distinct ids, which the swapped-order check at the end
  // relies on.
  for (int i = 0; i < 5; ++i) txs.push_back(coinbase(i + 1, "bitcoin"));
  std::vector<std::string> leaf;
  // transactionID returns hex, while the tree hashes the decoded bytes.
  for (const auto& tx : txs) leaf.push_back(unhex(transactionID(tx)));

  EXPECT_EQ(merkleRoot(blockWith({})), "");
  Block none = blockWith({});
  none.Transactions.reset();
  EXPECT_EQ(merkleRoot(none), "");
  // A lone transaction's id is the root as it stands; it is not paired with itself.
  EXPECT_EQ(merkleRoot(blockWith({txs[0]})), transactionID(txs[0]));
  EXPECT_EQ(merkleRoot(blockWith({txs[0], txs[1]})), toHex(doubleSHA(leaf[0] + leaf[1])));
  EXPECT_EQ(merkleRoot(blockWith({txs[0], txs[1], txs[2]})),
            toHex(doubleSHA(pairHash(leaf[0], leaf[1]) + pairHash(leaf[2], leaf[2]))));
  // Five leaves shrink to three nodes (ab, cd, ee), then two, then one. An odd node is paired with
  // itself on each level, so the fifth leaf is doubled here and ee is doubled again one level up.
  std::string ab = pairHash(leaf[0], leaf[1]), cd = pairHash(leaf[2], leaf[3]), ee = pairHash(leaf[4], leaf[4]);
  std::string left = pairHash(ab, cd), right = pairHash(ee, ee);
  EXPECT_EQ(merkleRoot(blockWith(txs)), toHex(doubleSHA(left + right)));
  EXPECT_NE(merkleRoot(blockWith({txs[1], txs[0]})), merkleRoot(blockWith({txs[0], txs[1]})));
}

TEST(Pow, HeaderAndBlockHash) {
  Block b = blockWith({coinbase(1, "bitcoin")});
  b.Nonce = 876;
  // The hash covers this exact text, so field order, the lack of spaces and the unquoted numbers
  // all matter. The nonce stands before the Merkle root, so a nonce that gains a digit shifts the
  // bytes after it.
  const std::string want = R"({"domain":"KRL-TESTNET-BLOCK-02","network":"kestrel-krl-testnet-02-NOT-MAINNET",)"
                           R"("height":1,"previous":")" +
                           genesisHash() +
                           R"(","engine":"bitcoin","timestamp":1796750846,"bits":10,"nonce":876,)"
                           R"("merkle":")" +
                           merkleRoot(b) + R"("})";
  EXPECT_EQ(header(b), want);
  auto h = hashBytes(b);
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value, doubleSHA(want));
  EXPECT_EQ(blockHash(b), toHex(doubleSHA(want)));

  Block empty = blockWith({});
  EXPECT_NE(header(empty).find(R"("merkle":"")"), std::string::npos);
  EXPECT_EQ(blockHash(empty).size(), 64u);

  // The nonce is part of the header but not of the Merkle root, so one root serves a whole search.
  Block other = b;
  other.Nonce = 877;
  EXPECT_NE(blockHash(other), blockHash(b));
  EXPECT_EQ(merkleRoot(other), merkleRoot(b));

  // Engine names must match exactly: a capital letter or a trailing space makes the name unknown.
  for (const char* engine : {"Bitcoin", "", "scrypt", "bitcoin "}) {
    Block bad = b;
    bad.Engine = engine;
    EXPECT_EQ(hashBytes(bad).err.message(), "unknown engine") << engine;
    EXPECT_TRUE(hashBytes(bad).err.is(ErrorCode::kInvalid));
    // blockHash returns plain text with no error beside it, so failure shows as this word, which
    // cannot equal a 64-digit hash.
    EXPECT_EQ(blockHash(bad), "INVALID");
    EXPECT_FALSE(validWork(bad));
  }
}

TEST(Pow, Engines) {
  EXPECT_EQ(engineBits("bitcoin"), 10);
  EXPECT_EQ(engineBits("digibyte"), 7);
  // An unknown engine yields 0 bits, a target that meetsBits refuses even for an all-zero digest.
  EXPECT_EQ(engineBits("Bitcoin"), 0);
  EXPECT_EQ(engineBits(""), 0);
  // Odd heights belong to bitcoin and even ones to digibyte.
  EXPECT_STREQ(engineForHeight(1), "bitcoin");
  EXPECT_STREQ(engineForHeight(2), "digibyte");
  EXPECT_STREQ(engineForHeight(29999), "bitcoin");
  EXPECT_STREQ(engineForHeight(30000), "digibyte");
}

TEST(Pow, MeetsBits) {
  // Bytes after the given head are 0xff, so a digest passes only through the zero bits written in
  // the head.
  auto digest = [](std::initializer_list<unsigned char> head) {
    Digest d;
    d.fill(0xff);
    size_t i = 0;
    for (unsigned char c : head) d[i++] = c;
    return d;
  };
  Digest zero{};
  // Ten bits means one zero byte plus the top two bits of the next. 0x3f is 00111111 and passes;
  // 0x40 is 01000000, which leaves only nine leading zeros.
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
  // A zero digest has enough leading zeros for any target, so these refusals come from the
  // accepted range of 1 to 24 alone.
  for (int64_t bits : std::vector<int64_t>{0, 25, -1, 64, INT64_MIN, INT64_MAX})
    EXPECT_FALSE(meetsBits(zero, bits)) << bits;
}

// The Merkle root and header bytes are prepared once per search; each result must be
// exactly what validWork computes from header().
void expectSmallestNonce(Block b, uint64_t limit) {
  auto r = mine(b, limit);
  ASSERT_FALSE(r.err) << r.err.message();
  const uint64_t found = r.value.Nonce;
  // Apart from the nonce, the mined block must equal the input.
  Block want = b;
  want.Nonce = found;
  EXPECT_EQ(r.value, want);
  EXPECT_TRUE(validWork(r.value));
  // Passing validWork is not enough: each smaller nonce must fail, or the search skipped a winner.
  for (uint64_t n = 0; n < found; ++n) {
    b.Nonce = n;
    ASSERT_FALSE(validWork(b)) << "nonce " << n << " already qualifies, search returned " << found;
  }
  // The limit is exclusive.
  b.Nonce = 0;
  // With the winner as the limit, the search covers 0 to found - 1 and must fail. A winner of 0
  // makes the limit 0, which fails as well.
  auto capped = mine(b, found);
  EXPECT_EQ(capped.err.message(), "nonce search exhausted");
  EXPECT_EQ(capped.value, Block());
}

TEST(Pow, MineReturnsTheSmallestQualifyingNonce) {
  Block b = blockWith({coinbase(1, "bitcoin"), transfer()});
  b.Nonce = 999;  // ignored: the search starts at 0
  for (int64_t bits : {1, 10, 12}) {
    b.Bits = bits;
    expectSmallestNonce(b, 10000000);
  }
  // Searches that cross 9, 99 and 999 re-lay the nonce digits.
  b.Bits = 13;
  // Mined once on its own to prove that the winner lies above 1000, so that the digit count really
  // changes during the search.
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

// The nonce search over "digibyte" blocks hashes several nonces per pass; it must still
// return exactly what a serial search by validWork returns, and fail where it fails.
Result<Block> serialSearch(Block b, uint64_t limit) {
  // Reference search: one validWork call per nonce, with the same exclusive limit and the same
  // error text as mine.
  for (uint64_t n = 0; n < limit; ++n) {
    b.Nonce = n;
    if (validWork(b)) return b;
  }
  return Result<Block>(Block(), Error(ErrorCode::kNotFound, "nonce search exhausted"));
}

TEST(Pow, BatchedDigibyteSearchFindsTheSerialNonce) {
  struct Case {
    int64_t timestamp;
    int64_t bits;
    uint64_t limit;
  };
  // Easy targets put the winner at any position of a pass; limits that are not a multiple
  // of the lane width end on a partial pass; 10 bits crosses the digit boundaries at 9, 99
  // and 999; tight limits and 20 bits exhaust the search.
  const Case cases[] = {
      {1796750846, 7, 100000}, {1796750847, 3, 1000}, {1796750848, 3, 1000},  {1796750849, 2, 1000},
      {1796750850, 5, 37},     {1796750851, 4, 21},   {1796750852, 10, 5000}, {1796750853, 7, 1},
      {1796750854, 20, 45},    {1796750855, 12, 3},
  };
  // Which rows succeed depends on the hashes, not on the table alone. The counts catch a change of
  // sample data that would leave one outcome barely tested.
  int found = 0, exhausted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timestamp << " bits " << c.bits << " limit " << c.limit);
    Block b = blockWith({coinbase(2, "digibyte")});
    b.Height = 2;
    b.Engine = "digibyte";
    b.Timestamp = c.timestamp;
    b.Bits = c.bits;
    const Result<Block> want = serialSearch(b, c.limit);
    const Result<Block> got = mine(b, c.limit);
    EXPECT_EQ(got.err.message(), want.err.message());
    EXPECT_EQ(got.value, want.value);
    if (want.ok()) {
      ++found;
      // The same search stopped just before the winner fails, one past it succeeds.
      EXPECT_EQ(mine(b, want.value.Nonce).err.message(), "nonce search exhausted");
      // For a winner of 12, limit 12 tries 0 to 11 and fails, while limit 13 just reaches it. A
      // winner hashed in the same pass but at or beyond the limit must not be returned.
      EXPECT_EQ(mine(b, want.value.Nonce + 1).value, want.value);
    } else {
      ++exhausted;
    }
  }
  // The table exercises both outcomes.
  EXPECT_GE(found, 5);
  EXPECT_GE(exhausted, 2);
}

TEST(Pow, MineFailures) {
  Block b = blockWith({coinbase(1, "bitcoin")});
  // A zero limit, an unknown engine, bits outside 1 to 24 and a hard target with three tries all
  // end in the same error. Unlike hashBytes, mine does not report the unknown engine separately.
  for (auto [engine, bits, limit] : {std::tuple<const char*, int64_t, uint64_t>{"bitcoin", 10, 0},
                                     {"Bitcoin", 1, 1000},
                                     {"bitcoin", 0, 1000},
                                     {"bitcoin", 25, 1000},
                                     {"bitcoin", 24, 3}}) {
    b.Engine = engine;
    b.Bits = bits;
    auto r = mine(b, limit);
    EXPECT_EQ(r.err.message(), "nonce search exhausted") << engine << " " << bits;
    EXPECT_TRUE(r.err.is(ErrorCode::kNotFound));
    EXPECT_EQ(r.value, Block());
    EXPECT_FALSE(r.value.Transactions.has_value());
  }
}

std::vector<Block> fixtureBlocks() {
  std::ifstream in(kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto parsed = json::parse(s.str());
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. On
  // failure the caller gets whatever was decoded, so it must check the size.
  EXPECT_FALSE(parsed.err) << parsed.err.message();
  List<Block> blocks;
  EXPECT_FALSE(json::forEachField(parsed.value, {"blocks"},
                                  [&](size_t, const json::Value& m) { EXPECT_FALSE(decodeList(m, blocks)); }));
  EXPECT_TRUE(blocks.has_value());
  return blocks ? *blocks : std::vector<Block>();
}

// Blocks mined elsewhere: hashes link up, the work holds, the final hash is the known tip,
// and a fresh search reproduces each block's nonce.
TEST(Pow, FixtureChainHashes) {
  const std::vector<Block> blocks = fixtureBlocks();
  // Must stop the test on a mismatch, since blocks up to index 29012 are read below.
  ASSERT_EQ(blocks.size(), 30000u);
  EXPECT_EQ(blocks[0].Previous, genesisHash());
  // Each run of twelve consecutive blocks covers both engines, and only these 24 blocks are mined
  // again.
  std::vector<size_t> picks;
  for (size_t i = 0; i < 12; ++i) picks.push_back(i);
  for (size_t i = 29000; i < 29012; ++i) picks.push_back(i);
  for (size_t i : picks) {
    const Block& b = blocks[i];
    ASSERT_EQ(b.Engine, engineForHeight(b.Height));
    EXPECT_EQ(blockHash(b), blocks[i + 1].Previous) << "height " << b.Height;
    EXPECT_TRUE(validWork(b)) << "height " << b.Height;
    Block fresh = b;
    fresh.Nonce = 0;
    // The stored nonce can match only if it is the smallest that qualifies, because mine starts at
    // 0.
    auto r = mine(fresh, 4000000);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.Nonce, b.Nonce) << "height " << b.Height;
  }
  // Makes sure that a sampled block holds more than its coinbase, so its root comes from pair
  // hashing.
  EXPECT_GT(blocks[29000].Transactions->size(), 1u);
  // The last block has no successor whose Previous could confirm its hash, so a fixed value does.
  EXPECT_EQ(blockHash(blocks.back()), "00b6237e176a7e41299d168d2b66251aee1ca17e0b0f87a6be801064a2c68d11");
}

}  // namespace
}  // namespace kestrel
