// Peer messages on the wire: how each kind is encoded, and which lines decode, which are
// refused and how the peer limits bound what a line may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "consensus/codec.h"
#include "support/consensus/fixture_chain.h"
#include "network/transport/wire.h"
#include "wire_max_line.h"

namespace kestrel {
namespace {

Block sampleBlock(int64_t height) {
  Block b;
  b.Height = height;
  b.Previous = std::string(64, 'a');
  b.Engine = height % 2 == 1 ? "bitcoin" : "digibyte";
  b.Timestamp = 1700000123;
  b.Bits = height % 2 == 1 ? 10 : 7;
  b.Nonce = 42;
  Transaction cb;
  cb.Kind = "coinbase";
  cb.Inputs = std::vector<Input>{};
  cb.Outputs = std::vector<Output>{{250000000, std::string(40, 'b')}};
  cb.CoinbaseHeight = height;
  cb.CoinbaseEngine = b.Engine;
  b.Transactions = std::vector<Transaction>{cb};
  return b;
}

// ---------------------------------------------------------------- encoding

TEST(WireEncode, EmptyFieldsAreOmittedButKindStays) {
  WireMessage chain;
  chain.Kind = "chain";
  EXPECT_EQ(encodeWire(chain), R"({"kind":"chain"})");
  EXPECT_EQ(encodeWire(WireMessage{}), R"({"kind":""})");
}

TEST(WireEncode, HelloAlwaysCarriesItsFourKeys) {
  WireMessage m;
  m.Kind = "hello";
  m.Hello = HelloMessage{};
  m.Hello->Fingerprint = "ABC";
  EXPECT_EQ(encodeWire(m),
            R"({"kind":"hello","hello":{"network":"","fingerprint":"ABC","pgp_public_key":"","nonce":""}})");
  EXPECT_EQ(encodeHello(HelloMessage{"n", "f", "k<", "x"}),
            R"({"network":"n","fingerprint":"f","pgp_public_key":"k\u003c","nonce":"x"})");
}

TEST(WireEncode, FieldsInEnvelopeOrderAndRoundTrip) {
  WireMessage m;
  m.Kind = "odd";
  m.Tx = sampleBlock(1).Transactions->at(0);
  m.Blocks = {std::make_shared<Block>(sampleBlock(1)), std::make_shared<Block>(sampleBlock(2))};
  m.Blk = sampleBlock(2);
  m.Signature = "sig\n";
  m.Hello = HelloMessage{"a", "b", "c", "d"};
  const std::string line = encodeWire(m);
  size_t last = 0;
  for (const char* key : {"\"kind\":", "\"hello\":", "\"signature\":", "\"block\":", "\"blocks\":", "\"tx\":"}) {
    size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"blocks\":[" + encode(sampleBlock(1)) + "," + encode(sampleBlock(2)) + "]"), std::string::npos);

  WireMessage back;
  ASSERT_FALSE(decodeWire(line, back));
  EXPECT_EQ(encodeWire(back), line);
  ASSERT_EQ(back.Blocks.size(), 2u);
  EXPECT_EQ(*back.Blocks[1], sampleBlock(2));
  EXPECT_EQ(back.Signature, "sig\n");
}

TEST(WireEncode, ForwardedTransactionKeepsAbsentAndEmptyLists) {
  // A transfer whose inputs were null and one whose inputs were [] differ on the wire and
  // must stay different after a decode and re-encode.
  for (const char* inputs : {"null", "[]"}) {
    std::string line = std::string(R"({"kind":"tx","tx":{"kind":"transfer","inputs":)") + inputs +
                       R"(,"outputs":[],"coinbase_height":0,"coinbase_engine":""}})";
    WireMessage m;
    ASSERT_FALSE(decodeWire(line, m)) << line;
    ASSERT_TRUE(m.Tx.has_value());
    EXPECT_EQ(encodeWire(m), line);
  }
  WireMessage m;
  ASSERT_FALSE(decodeWire(R"({"kind":"tx","tx":{"kind":"transfer"}})", m));
  EXPECT_FALSE(m.Tx->Inputs.has_value());
  EXPECT_EQ(
      encodeWire(m),
      R"({"kind":"tx","tx":{"kind":"transfer","inputs":null,"outputs":null,"coinbase_height":0,"coinbase_engine":""}})");
}

// ---------------------------------------------------------------- decoding

TEST(WireDecode, AcceptedLines) {
  struct Case {
    const char* line;
    const char* kind;
  };
  const Case cases[] = {
      {R"({"kind":"ping"})", "ping"},
      {R"({"KIND":"ping"})", "ping"},  // key matched regardless of case
      {R"({"Kind":"getchain"})", "getchain"},
      {R"({"kind":"PING"})", "PING"},                      // the value keeps its case: not "ping"
      {R"(  {"kind":"ping"}  )", "ping"},                  // white space around the object
      {R"({"kind":"a","kind":"b"})", "b"},                 // the last duplicate wins
      {R"({"memo":[1,2,{"x":null}],"kind":"tx"})", "tx"},  // unknown keys ignored
      {"null", ""},                                        // an empty message
      {"{}", ""},
      {R"({"kind":null})", ""},
  };
  for (const Case& c : cases) {
    WireMessage m;
    m.Kind = "stale";
    Error err = decodeWire(c.line, m);
    EXPECT_FALSE(err) << c.line << ": " << err.message();
    EXPECT_EQ(m.Kind, c.kind) << c.line;
  }
}

TEST(WireDecode, RejectedLines) {
  const char* cases[] = {
      "",                             // empty line
      "   ",                          // white space only
      R"({"kind":"a"}{"kind":"b"})",  // two objects
      R"({"kind":"a"} x)",            // trailing characters
      R"([{"kind":"a"}])",            // array
      R"("ping")",                    // string
      "5",                            // number
      "true",
      "{kind:ping}",                       // not JSON
      R"({"kind":5})",                     // wrong type for kind
      R"({"kind":"chain","blocks":{}})",   // blocks not a list
      R"({"kind":"chain","blocks":[5]})",  // a block that is not an object
      R"({"kind":"block","block":"x"})",
      R"({"kind":"tx","tx":[]})",
      R"({"kind":"hello","hello":{"nonce":1}})",
      R"({"kind":"proof","signature":false})",
      R"({"kind":"block","block":{"height":1.0}})",
  };
  for (const char* line : cases) {
    WireMessage m;
    EXPECT_TRUE(decodeWire(line, m)) << "accepted: " << line;
  }
}

TEST(WireDecode, OptionalRecordsAndBlockLists) {
  WireMessage m;
  ASSERT_FALSE(decodeWire(R"({"kind":"block","block":null})", m));
  EXPECT_FALSE(m.Blk.has_value());

  ASSERT_FALSE(decodeWire(R"({"kind":"chain","blocks":null})", m));
  EXPECT_TRUE(m.Blocks.empty());

  // "BLOCKS" folds to "blocks", not to "block".
  const std::string one = encode(sampleBlock(1));
  ASSERT_FALSE(decodeWire(R"({"kind":"chain","BLOCKS":[)" + one + "]}", m));
  ASSERT_EQ(m.Blocks.size(), 1u);
  EXPECT_FALSE(m.Blk.has_value());
  EXPECT_EQ(*m.Blocks[0], sampleBlock(1));

  ASSERT_FALSE(decodeWire(R"({"kind":"block","Block":)" + one + "}", m));
  ASSERT_TRUE(m.Blk.has_value());
  EXPECT_EQ(*m.Blk, sampleBlock(1));
  EXPECT_TRUE(m.Blocks.empty());

  // A null element of "blocks" reads as an empty block, never as a missing one.
  ASSERT_FALSE(decodeWire(R"({"kind":"chain","blocks":[null]})", m));
  ASSERT_EQ(m.Blocks.size(), 1u);
  ASSERT_NE(m.Blocks[0], nullptr);
  EXPECT_EQ(*m.Blocks[0], Block{});

  // A repeated key is decoded over what the first one filled in.
  const std::string two = encode(sampleBlock(2));
  ASSERT_FALSE(decodeWire(R"({"kind":"chain","blocks":[)" + one + "," + two + R"(],"blocks":[{"nonce":5}]})", m));
  ASSERT_EQ(m.Blocks.size(), 1u);
  Block renonced = sampleBlock(1);
  renonced.Nonce = 5;
  EXPECT_EQ(*m.Blocks[0], renonced);
  ASSERT_FALSE(decodeWire(R"({"kind":"block","block":)" + one + R"(,"block":{"nonce":5}})", m));
  EXPECT_EQ(*m.Blk, renonced);
  ASSERT_FALSE(decodeWire(R"({"kind":"block","block":)" + one + R"(,"block":null})", m));
  EXPECT_FALSE(m.Blk.has_value());

  ASSERT_FALSE(decodeWire(R"({"kind":"hello","hello":{"NETWORK":"n","pgp_public_key":"k","extra":1}})", m));
  ASSERT_TRUE(m.Hello.has_value());
  EXPECT_EQ(m.Hello->Network, "n");
  EXPECT_EQ(m.Hello->PublicKey, "k");
  EXPECT_EQ(m.Hello->Nonce, "");
}

TEST(WireDecode, PeerLimitsBoundTheTreeAndTheBlockList) {
  const WireLimits limits = peerWireLimits(30000);
  auto chainOf = [](size_t n, const std::string& item) {
    std::string line = R"({"kind":"chain","blocks":[)";
    for (size_t i = 0; i < n; ++i) line += (i ? "," : "") + item;
    return line + "]}";
  };
  WireMessage m;
  // Every block of the long fixture chain in one message: the densest honest line.
  {
    Result<std::string> text = test::readText(test::fixtureDir() + "/chain.TESTNET.json");
    ASSERT_FALSE(text.err) << text.err.message();
    Result<json::Value> file = json::parse(text.value);
    ASSERT_FALSE(file.err) << file.err.message();
    std::string line = R"({"kind":"chain","blocks":[)";
    size_t count = 0;
    for (const auto& [key, member] : file.value.members) {
      if (key != "blocks") continue;
      for (const json::Value& item : member.items) {
        Block b;
        ASSERT_FALSE(decodeValue(item, b));
        line += (count++ ? "," : "") + encode(b);
      }
    }
    line += "]}";
    ASSERT_EQ(count, 30000u);
    ASSERT_LT(line.size(), kMaxLine);
    Error err = decodeWire(line, m, limits);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(m.Blocks.size(), 30000u);
    EXPECT_EQ(m.Blocks.back()->Height, 30000);
  }
  // A list of empty blocks costs about 30 times its text as a tree. Its blocks are read one
  // by one, so the block limit stops it; without one, its records outgrow the bound: refused.
  const std::string empties = chainOf(400000, "{}");
  EXPECT_FALSE(decodeWire(empties, m));  // no limits: decoded
  EXPECT_EQ(m.Blocks.size(), 400000u);
  ASSERT_FALSE(decodeWire(empties, m, limits));
  EXPECT_EQ(m.Blocks.size(), 30001u);
  Error err = decodeWire(empties, m, peerWireLimits(SIZE_MAX));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("too large"), std::string::npos) << err.message();
  // So does one block with a great many empty transactions.
  std::string emptyTxs;
  for (int i = 0; i < 400000; ++i) emptyTxs += i ? ",{}" : "{}";
  EXPECT_TRUE(decodeWire(R"({"kind":"block","block":{"transactions":[)" + emptyTxs + "]}}", m, limits));
  // One block over the limit is not decoded at all: the list only shows its length.
  const std::string small = R"({"height":1,"nonce":7,"previous":")" + std::string(64, 'c') + R"("})";
  const std::string over = chainOf(30001, small);
  ASSERT_FALSE(decodeWire(over, m, limits));
  ASSERT_EQ(m.Blocks.size(), 30001u);
  EXPECT_TRUE(std::all_of(m.Blocks.begin(), m.Blocks.end(), [](const BlockPtr& b) { return b == nullptr; }));
  ASSERT_FALSE(decodeWire(chainOf(30000, "{}"), m, limits));  // the smallest blocks, all of them
  ASSERT_FALSE(decodeWire(chainOf(30000, small), m, limits));
  ASSERT_EQ(m.Blocks.size(), 30000u);
  EXPECT_EQ(m.Blocks[29999]->Nonce, 7u);
}

}  // namespace
}  // namespace kestrel
