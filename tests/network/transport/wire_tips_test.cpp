// The wire of sessions that start from the tips: the hello's "sync" member, the "height",
// "tip" and "locator" fields, the "part" lines a transfer is cut into, and the kind of a
// line for the traffic counts. Every line that exists without them keeps its bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "consensus/codec.h"
#include "network/transport/wire.h"

namespace kestrel {
namespace {

// A coinbase-only block whose encoding grows with its number of outputs.
BlockPtr paddedBlock(int64_t height, size_t outputs) {
  Block b;
  b.Height = height;
  b.Previous = std::string(64, 'a');
  b.Engine = height % 2 == 1 ? "bitcoin" : "digibyte";
  b.Timestamp = 1700000000 + height;
  b.Bits = 10;
  Transaction cb;
  cb.Kind = "coinbase";
  cb.Inputs = std::vector<Input>{};
  cb.Outputs = std::vector<Output>(outputs, Output{1, std::string(40, 'b')});
  cb.CoinbaseHeight = height;
  cb.CoinbaseEngine = b.Engine;
  b.Transactions = std::vector<Transaction>{cb};
  return std::make_shared<Block>(std::move(b));
}

TEST(WireTips, TheSyncMemberFollowsTheFourHelloKeysOnlyWhenSet) {
  HelloMessage h{"n", "f", "k", "x"};
  EXPECT_EQ(encodeHello(h), R"({"network":"n","fingerprint":"f","pgp_public_key":"k","nonce":"x"})");
  h.Sync = kSyncTips;
  const std::string with = R"({"network":"n","fingerprint":"f","pgp_public_key":"k","nonce":"x","sync":"tips"})";
  EXPECT_EQ(encodeHello(h), with);

  WireMessage m;
  ASSERT_FALSE(decodeWire(R"({"kind":"hello","hello":)" + with + "}", m));
  ASSERT_TRUE(m.Hello.has_value());
  EXPECT_EQ(m.Hello->Sync, "tips");
  EXPECT_EQ(m.Hello->Nonce, "x");
  // Read by the usual rules: a key of another case, a null.
  ASSERT_FALSE(decodeWire(R"({"kind":"hello","hello":{"SYNC":"tips"}})", m));
  EXPECT_EQ(m.Hello->Sync, "tips");
  ASSERT_FALSE(decodeWire(R"({"kind":"hello","hello":{"sync":null}})", m));
  EXPECT_EQ(m.Hello->Sync, "");
  EXPECT_TRUE(decodeWire(R"({"kind":"hello","hello":{"sync":1}})", m));
}

TEST(WireTips, ClaimFieldsFollowTxAndRoundTrip) {
  WireMessage m;
  m.Kind = "getblocks";
  m.Tx = paddedBlock(1, 1)->Transactions->at(0);
  m.Height = 30000;
  m.Tip = std::string(64, 'e');
  m.Locator = {std::string(64, 'd'), std::string(64, 'c')};
  const std::string line = encodeWire(m);
  EXPECT_NE(line.find(R"(,"height":30000,"tip":")" + m.Tip + R"(","locator":[")" + m.Locator[0] + R"(",")"),
            std::string::npos)
      << line;
  EXPECT_LT(line.find("\"tx\":"), line.find("\"height\":"));
  WireMessage back;
  ASSERT_FALSE(decodeWire(line, back));
  EXPECT_EQ(encodeWire(back), line);
  EXPECT_EQ(back.Height, 30000);
  EXPECT_EQ(back.Locator, m.Locator);

  // Height 0 is present, and written; an empty tip or locator is not.
  WireMessage empty;
  empty.Kind = "tips";
  empty.Height = 0;
  EXPECT_EQ(encodeWire(empty), R"({"kind":"tips","height":0})");
}

TEST(WireTips, ClaimFieldsDecodeByTheReadingRules) {
  struct Case {
    const char* line;
    bool ok;
    std::optional<int64_t> height;
    size_t locator;
  };
  const Case cases[] = {
      {R"({"kind":"tips"})", true, std::nullopt, 0},
      {R"({"kind":"tips","height":null,"locator":null})", true, std::nullopt, 0},
      {R"({"kind":"tips","HEIGHT":7,"Locator":["a","b"]})", true, 7, 2},
      {R"({"kind":"tips","locator":[null]})", true, std::nullopt, 1},  // a null text is empty
      {R"({"kind":"tips","height":"7"})", false, std::nullopt, 0},
      {R"({"kind":"tips","height":1.5})", false, std::nullopt, 0},
      {R"({"kind":"tips","locator":"a"})", false, std::nullopt, 0},
      {R"({"kind":"tips","locator":[1]})", false, std::nullopt, 0},
      {R"({"kind":"tips","tip":[]})", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WireMessage m;
    Error err = decodeWire(c.line, m);
    ASSERT_EQ(!err, c.ok) << err.message();
    if (!c.ok) continue;
    EXPECT_EQ(m.Height, c.height);
    EXPECT_EQ(m.Locator.size(), c.locator);
    WireMessage tree;
    ASSERT_FALSE(decodeWireFromTree(c.line, tree));
    EXPECT_EQ(encodeWire(tree), encodeWire(m));
  }
}

// A transfer is cut into "part" lines within the given size, each the very line encodeWire
// makes of the same message, each with at least one block, together all blocks in order.
TEST(WireTips, PartLinesCutATransferWithinTheirSize) {
  std::vector<BlockPtr> blocks;
  for (int64_t h = 1; h <= 40; ++h) blocks.push_back(paddedBlock(h, h == 17 ? 400 : 1 + h % 5));
  const std::string tip(64, 'f');
  for (size_t maxBytes : {size_t{1}, size_t{900}, size_t{4000}, kPartLineBytes}) {
    SCOPED_TRACE(maxBytes);
    std::vector<BlockPtr> carried;
    std::string line;
    for (size_t from = 5; from < blocks.size();) {
      const size_t next = encodePartLine(blocks, from, maxBytes, 40, tip, line);
      ASSERT_GT(next, from);
      WireMessage m;
      m.Kind = "part";
      m.Blocks.assign(blocks.begin() + static_cast<long>(from), blocks.begin() + static_cast<long>(next));
      m.Height = 40;
      m.Tip = tip;
      EXPECT_EQ(line, encodeWire(m) + "\n");
      // Over the size only when one block alone does not fit; never when a block was left.
      if (next - from > 1) EXPECT_LE(line.size(), maxBytes);
      if (next < blocks.size()) {
        std::string longer;
        (void)encodePartLine(std::vector<BlockPtr>(blocks.begin() + static_cast<long>(from),
                                                   blocks.begin() + static_cast<long>(next) + 1),
                             0, SIZE_MAX, 40, tip, longer);
        EXPECT_GT(longer.size(), maxBytes) << "a block more would still have fit";
      }
      carried.insert(carried.end(), m.Blocks.begin(), m.Blocks.end());
      from = next;
    }
    EXPECT_EQ(carried, std::vector<BlockPtr>(blocks.begin() + 5, blocks.end()));
  }
}

// The largest block the miner makes fits every line that carries one block.
TEST(WireTips, TheLargestBlockFitsEveryLineThatCarriesIt) {
  auto big = std::make_shared<Block>(*paddedBlock(29999, 1));
  // Grow a text of the coinbase until the block's encoding is exactly kMaxBlockJSON.
  const size_t bare = encode(*big).size();
  big->Transactions->at(0).CoinbaseEngine += std::string(kMaxBlockJSON - bare, 'x');
  ASSERT_EQ(encode(*big).size(), kMaxBlockJSON);
  std::string part;
  (void)encodePartLine({big}, 0, kPartLineBytes, INT64_MIN, std::string(64, 'f'), part);
  EXPECT_EQ(part.size(), kMaxWireLine);  // the longest height and tip: exactly at the limit
  EXPECT_LT(encodeBlockLine(*big).size(), kMaxWireLine);
  WireMessage chain;
  chain.Kind = "chain";
  chain.Blocks = {big};
  EXPECT_LT(encodeWire(chain).size() + 1, kMaxWireLine);
}

TEST(WireTips, KindsAreCountedFromAFixedSet) {
  for (size_t i = 0; i < kMessageKinds.size(); ++i) {
    EXPECT_EQ(messageKindIndex(kMessageKinds[i]), i);
    WireMessage m;
    m.Kind = kMessageKinds[i];
    EXPECT_EQ(lineKindIndex(encodeWire(m)), i);
  }
  EXPECT_STREQ(messageKindName(kOtherKind), "other");
  for (const char* line : {R"({"kind":"PING"})", R"({"kind":"pi\"ng"})", R"({"tx":{},"kind":"tx"})", "", "null"})
    EXPECT_EQ(lineKindIndex(line), kOtherKind) << line;
}

}  // namespace
}  // namespace kestrel
