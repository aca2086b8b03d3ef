// The chain file and wire lines are decoded block by block (decodeChainFile, decodeWire);
// the decoding from the tree of the whole document (the FromTree functions) is the
// reference. Over a table of documents both must give the same records and the same error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/json.h"
#include "network/transport/wire.h"
#include "support/consensus/fixture_chain.h"

namespace kestrel {
namespace {

std::string describe(const Error& err) {
  return err ? std::to_string(static_cast<int>(err.code())) + " " + err.message() : "ok";
}

void expectSameBlocks(const std::vector<BlockPtr>& a, const std::vector<BlockPtr>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i] == nullptr, b[i] == nullptr) << "block " << i;
    if (a[i]) {
      EXPECT_TRUE(*a[i] == *b[i]) << "block " << i;
    }
  }
}

template <class T>
void expectSameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_TRUE(*a == *b);
  }
}

void expectSameMessage(const WireMessage& a, const WireMessage& b) {
  EXPECT_EQ(a.Kind, b.Kind);
  ASSERT_EQ(a.Hello.has_value(), b.Hello.has_value());
  if (a.Hello) {
    EXPECT_EQ(a.Hello->Network, b.Hello->Network);
    EXPECT_EQ(a.Hello->Fingerprint, b.Hello->Fingerprint);
    EXPECT_EQ(a.Hello->PublicKey, b.Hello->PublicKey);
    EXPECT_EQ(a.Hello->Nonce, b.Hello->Nonce);
  }
  EXPECT_EQ(a.Signature, b.Signature);
  expectSameOptional(a.Blk, b.Blk);
  expectSameBlocks(a.Blocks, b.Blocks);
  expectSameOptional(a.Tx, b.Tx);
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string listOf(const std::string& item, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

std::vector<std::string> documents() {
  const std::string fixture = encodeChainFile(test::fixtureBlocks(200));
  const std::string nested9997 = repeat("[", 9997) + repeat("]", 9997);
  const std::string nested9998 = repeat("[", 9998) + repeat("]", 9998);
  const std::string tx = R"({"inputs":[{"prev_tx":"ab","index":1}],"outputs":[{"address":"x","amount":5}]})";
  return {
      // Valid chains, as sent and as written to disk.
      fixture,
      json::indent(fixture),
      R"({"kind":"chain",)" + fixture.substr(1),
      R"({"network":"TESTNET","blocks":[{"height":1,"nonce":5},null,{"height":2}],"kind":"chain"})",
      R"({"network":"TESTNET","blocks":[{"height":1,"transactions":[)" + tx + "," + tx + R"(]},{}]})",
      " \r\n\t{ \"blocks\" : [ { \"height\" : 1 } , null ] } \n",
      // Null, empty and absent lists and fields.
      "{}",
      "null",
      " null ",
      R"({"blocks":null})",
      R"({"blocks":[]})",
      R"({"network":null,"kind":null})",
      R"({"blocks":[null]})",
      R"({"blocks":[{"transactions":null},{"transactions":[]},{}]})",
      // Case-folded keys, exact ones preferred, repeated keys decoded over the first.
      R"({"NETWORK":"x","Blocks":[{"height":3}],"KIND":"chain","SIGNATURE":"s"})",
      "{\"bloc\xE2\x84\xAAs\":[{\"height\":4}],\"\xC5\xBFignature\":\"t\"}",
      R"({"Blocks":[{"height":1}],"blocks":[{"height":2,"nonce":9}]})",
      R"({"blocks":[{"height":1,"nonce":5},{"height":2}],"blocks":[{"height":7}]})",
      R"({"blocks":[{"height":1}],"blocks":null})",
      R"({"blocks":null,"blocks":[{"height":1}]})",
      R"({"blocks":[null,{"height":1}],"blocks":[{"nonce":2},null,{}]})",
      R"({"blocks":[{"height":1}],"blocks":[{"height":"x"}]})",
      R"({"network":"a","network":"b","kind":"c","Kind":"d"})",
      R"({"hello":{"network":"n","nonce":"x"},"hello":{"fingerprint":"f"},"tx":)" + tx + R"(,"tx":null})",
      // Other fields of a wire line.
      R"({"kind":"hello","hello":{"network":"n","fingerprint":"f","pgp_public_key":"k","nonce":"x","extra":1}})",
      R"({"kind":"block","block":{"height":1},"tx":)" + tx + R"(,"signature":"s"})",
      R"({"hello":null,"block":null,"tx":null,"signature":null})",
      // Unknown keys with big values, nested junk, nesting at the depth limit.
      R"({"junk":)" + listOf(R"({"a":[1,2.5e3,"x\u00e9\ud800",true,false,null]})", 20000) +
          R"(,"network":"n","blocks":[{"height":1}],"more":")" + std::string(100000, 'z') + R"("})",
      R"({"x":)" + nested9997 + R"(,"blocks":[{"u":)" + nested9997 + "}]}",
      R"({"blocks":[{"u":)" + nested9997 + "}]}",
      R"({"blocks":[{"u":)" + nested9998 + "}]}",
      R"({"x":)" + repeat("[", 9999) + repeat("]", 9999) + "}",
      R"({"x":)" + repeat("[", 10000) + repeat("]", 10000) + "}",
      // Invalid UTF-8 and escapes.
      "{\"network\":\"a\xFF\xC3(b\",\"blocks\":[{\"previous\":\"\\ud83d\\ude00\\u0041\\n\"}]}",
      "{\"net\xFFwork\":\"a\",\"blocks\":[]}",
      // Syntax errors at the start, in the middle and at the end; trailing garbage.
      "",
      " ",
      "x",
      "{",
      "[",
      R"({"blocks":[)",
      R"({"blocks":[{"height":1},{"height":}]})",
      R"({"blocks":[{},]})",
      R"({"a":1,})",
      R"({"blocks":[{}])",
      R"({"blocks":[{}]}})",
      R"({"blocks":[]} x)",
      R"({"blocks":[]}{})",
      R"({"blo\x":1})",
      "{\"network\":\"a\x01\"}",
      R"({"blocks":[{"height":01}]})",
      R"({"blocks" [] })",
      R"({"blocks":[{} {}]})",
      R"({"network":"a" "blocks":[]})",
      R"({"blocks":[tru]})",
      R"({"blocks":[{"height":-}]})",
      fixture.substr(0, fixture.size() / 2),
      fixture.substr(0, fixture.size() - 1),
      fixture + "]",
      // Type errors: in block N, in several fields (the first is reported), odd shapes.
      R"({"blocks":[{},{},{"height":"x"},{"nonce":-1}]})",
      R"({"network":5,"blocks":[{"height":"x"}]})",
      R"({"blocks":[{"height":"x"}],"network":5,"kind":[]})",
      R"({"blocks":{}})",
      R"({"blocks":5})",
      R"({"blocks":"x"})",
      "[]",
      R"("str")",
      "5",
      "true",
      R"({"blocks":[5]})",
      R"({"blocks":[[]]})",
      R"({"hello":5})",
      R"({"hello":{"nonce":1}})",
      R"({"block":[]})",
      R"({"tx":{"inputs":5}})",
      R"({"kind":1,"blocks":[{}]})",
      // Lists over a small maxBlocks, with a type error or a syntax error after the limit.
      R"({"kind":"chain","blocks":[{},{},{},{"height":"x"},{}]})",
      R"({"blocks":[{"height":"x"},{},{}]})",
      R"({"blocks":[{},{},{},{},}]})",
      R"({"blocks":[{},{},{},{]})",
      R"({"blocks":[{},{},{},{}],"x":})",
      R"({"blocks":[{},{},{}],"blocks":[{}]})",
      R"({"blocks":[{},{}],"blocks":[{},{},{}]})",
  };
}

TEST(DirectDecode, ChainFileMatchesTheTreeDecoding) {
  for (const std::string& doc : documents()) {
    SCOPED_TRACE(doc.substr(0, 120));
    std::string network, treeNetwork;
    std::vector<BlockPtr> blocks, treeBlocks;
    Error err = decodeChainFile(doc, network, blocks);
    Error treeErr = decodeChainFileFromTree(doc, treeNetwork, treeBlocks);
    EXPECT_EQ(describe(err), describe(treeErr));
    EXPECT_EQ(network, treeNetwork);
    expectSameBlocks(blocks, treeBlocks);
  }
}

TEST(DirectDecode, WireLinesMatchTheTreeDecoding) {
  const std::vector<WireLimits> limits = {WireLimits{}, peerWireLimits(30000), peerWireLimits(2), peerWireLimits(0)};
  for (const std::string& doc : documents()) {
    for (size_t l = 0; l < limits.size(); ++l) {
      SCOPED_TRACE(std::to_string(l) + ": " + doc.substr(0, 120));
      WireMessage m, tree;
      m.Kind = tree.Kind = "stale";
      Error err = decodeWire(doc, m, limits[l]);
      Error treeErr = decodeWireFromTree(doc, tree, limits[l]);
      EXPECT_EQ(describe(err), describe(treeErr));
      expectSameMessage(m, tree);
    }
  }
}

// Only the tree of the whole line was over its bound: the list is now read block by block
// and, over maxBlocks, only shows its length. Without a block limit the records themselves
// count against the bound, and the line is still refused.
TEST(DirectDecode, ALineOverTheWholeTreeBoundButWithinEachBlocksBound) {
  const std::string empties = R"({"kind":"chain","blocks":)" + listOf("{}", 400000) + "}";
  WireMessage m;
  Error treeErr = decodeWireFromTree(empties, m, peerWireLimits(30000));
  ASSERT_TRUE(treeErr);
  EXPECT_NE(treeErr.message().find("too large"), std::string::npos) << treeErr.message();
  ASSERT_FALSE(decodeWire(empties, m, peerWireLimits(30000)));
  EXPECT_EQ(m.Kind, "chain");
  ASSERT_EQ(m.Blocks.size(), 30001u);
  EXPECT_EQ(m.Blocks.front(), nullptr);
  EXPECT_EQ(m.Blocks.back(), nullptr);
  Error err = decodeWire(empties, m, peerWireLimits(SIZE_MAX));
  EXPECT_EQ(describe(err), describe(decodeWireFromTree(empties, m, peerWireLimits(SIZE_MAX))));
  EXPECT_NE(err.message().find("too large"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace kestrel
