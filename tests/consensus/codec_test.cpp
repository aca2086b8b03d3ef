/*
 * Pins the JSON form of outputs, inputs, transactions and blocks in both directions: the exact
 * bytes encode writes, and what decodeJSON leaves in a record. The round trips encode a record,
 * decode the text into a fresh one and compare the result with the original. Other tests feed
 * hand-written JSON to fix how the reader treats key case, duplicates, null, wrong types and
 * broken syntax. Because decodeJSON writes into the record it is handed, what that record held
 * before the call is part of several expectations. The last test takes a stored chain through
 * parsing, decoding, encoding and indenting.
 */
#include "consensus/codec.h"
#include "support/base/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrel {
namespace {

// The codec does not check the form of an owner: texts such as "o" and the empty string pass
// through it unchanged in the tests below.
const std::string kAddrA = "aef3d4156e0a1799663a4e21811cf05dddc9ac3d";
const std::string kHashA = "5a0d8281401b5878657ceb2ef6b3e6a21868bbf9b9a3467caf159363d341d29b";

Transaction sampleTransfer() {
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs = std::vector<Input>{{kHashA, 1, std::string(64, 'c'), std::string(128, 'd')},
                                 {kHashA, 0, "pub<&>", "sig\n\x7f/\xef\xbf\xbd"}};
  // The negative amount and the empty owner show that the codec carries values without judging
  // them.
  tx.Outputs = std::vector<Output>{{150000000, kAddrA}, {-5, ""}};
  return tx;
}

TEST(Codec, OutputBytes) {
  EXPECT_EQ(encode(Output{250000000, kAddrA}), "{\"amount\":250000000,\"owner\":\"" + kAddrA + "\"}");
  // A zero value is written out, not left off, so a default record still has all its keys.
  EXPECT_EQ(encode(Output{}), R"({"amount":0,"owner":""})");
}

// Key order matters beyond looks: a transaction ID is the hash of this encoding, so moving a key
// would change the ID of an unchanged transaction.
TEST(Codec, RecordKeyOrder) {
  EXPECT_EQ(encode(Input{"t", -1, "p", "s"}), R"({"txid":"t","index":-1,"public_key":"p","signature":"s"})");
  EXPECT_EQ(encode(UTXO{5, "o", 7, true}), R"({"amount":5,"owner":"o","created_height":7,"coinbase":true})");
  EXPECT_EQ(encode(AvailableUTXO{"t", 2, 5, "o", 7, false}),
            R"({"txid":"t","index":2,"amount":5,"owner":"o","created_height":7,"coinbase":false})");
  Block b;
  b.Height = 3;
  b.Previous = "p";
  b.Engine = "bitcoin";
  b.Timestamp = -4;
  b.Bits = 10;
  // This value does not fit a signed 64-bit integer, so a signed writer would print -1 here.
  b.Nonce = UINT64_MAX;
  EXPECT_EQ(encode(b), R"({"height":3,"previous":"p","engine":"bitcoin","timestamp":-4,"bits":10,)"
                       R"("nonce":18446744073709551615,"transactions":null})");
  // An engaged but empty list is written as [], where the unset one above was null.
  b.Transactions.emplace();
  // 18 is the length of the expected tail: 14 for the quoted key, 1 for the colon, 2 for the
  // brackets and 1 for the closing brace.
  EXPECT_EQ(encode(b).substr(encode(b).size() - 18), R"("transactions":[]})");
}

TEST(Codec, PresentEmptyAndAbsentListsDiffer) {
  Transaction cb;
  cb.Kind = "coinbase";
  cb.Outputs = std::vector<Output>{{250000000, kAddrA}};
  cb.CoinbaseHeight = 1;
  cb.CoinbaseEngine = "bitcoin";
  // Copied before Inputs is set, so the two records differ in that one member and nothing else can
  // explain the different bytes.
  Transaction present = cb;
  present.Inputs = std::vector<Input>{};
  EXPECT_EQ(encode(cb), R"({"kind":"coinbase","inputs":null,"outputs":[{"amount":250000000,"owner":")" + kAddrA +
                            R"("}],"coinbase_height":1,"coinbase_engine":"bitcoin"})");
  EXPECT_EQ(encode(present), R"({"kind":"coinbase","inputs":[],"outputs":[{"amount":250000000,"owner":")" + kAddrA +
                                 R"("}],"coinbase_height":1,"coinbase_engine":"bitcoin"})");

  // Reading keeps the distinction: [] stays present, null and a missing key are absent.
  for (const char* inputs : {R"("inputs":[],)", R"("inputs":null,)", ""}) {
    // Each fragment brings its own trailing comma, so the text stays valid JSON when the fragment
    // is empty and the key is missing.
    std::string json = std::string(R"({"kind":"coinbase",)") + inputs + R"("outputs":[],"coinbase_height":1})";
    Transaction tx;
    // An Error tests true when something failed, so ASSERT_FALSE here means the decoding
    // succeeded.
    ASSERT_FALSE(decodeJSON(json, tx)) << json;
    bool wantPresent = std::string(inputs).find("[]") != std::string::npos;
    EXPECT_EQ(tx.Inputs.has_value(), wantPresent) << json;
    // A missing key comes back as null, so a document without the key and one with null have the
    // same encoding after decoding.
    EXPECT_NE(encode(tx).find(wantPresent ? R"("inputs":[])" : R"("inputs":null)"), std::string::npos);
    ASSERT_TRUE(tx.Outputs.has_value());
    EXPECT_TRUE(tx.Outputs->empty());
  }
}

TEST(Codec, RoundTripPreservesEveryByte) {
  Block b;
  b.Height = INT64_MAX;
  // U+2028, the quote, the backslash, the tab and 0x01 are all written as escapes, so the
  // comparison needs the reader to undo each of them.
  b.Previous = "\xe2\x80\xa8\"\\\t\x01";
  b.Engine = "\xc3\xa9\xf0\x9f\x98\x80";
  b.Timestamp = INT64_MIN;
  b.Bits = -1;
  b.Nonce = 12345;
  Transaction empty;
  empty.Inputs = std::vector<Input>{};
  // Three cases side by side: filled lists, both lists absent, and Inputs present but empty. The
  // equality check below fails if the reader merges the last two.
  b.Transactions = std::vector<Transaction>{sampleTransfer(), Transaction{}, empty};
  std::string bytes = encode(b);
  Block back;
  ASSERT_FALSE(decodeJSON(bytes, back));
  EXPECT_EQ(back, b);
  EXPECT_EQ(encode(back), bytes);

  // An invalid byte is written as the escape \ufffd, so it reads back as U+FFFD and the
  // second encoding carries the character itself.
  Output bad{1,
             "a\xff"
             "b"},
      badBack;
  ASSERT_EQ(encode(bad), R"({"amount":1,"owner":"a\ufffdb"})");
  ASSERT_FALSE(decodeJSON(encode(bad), badBack));
  EXPECT_EQ(badBack.Owner,
            "a\xef\xbf\xbd"
            "b");
  for (const auto& v : {UTXO{1, "a", 2, true}, UTXO{}}) {
    UTXO u;
    ASSERT_FALSE(decodeJSON(encode(v), u));
    EXPECT_EQ(u, v);
  }
  AvailableUTXO a{kHashA, 3, 9, kAddrA, 11, true}, a2;
  ASSERT_FALSE(decodeJSON(encode(a), a2));
  EXPECT_EQ(a2, a);
}

TEST(Codec, ReadingRules) {
  // Folded keys, unknown keys at every level, last duplicate wins.
  Transaction tx;
  // KIND and the final kind reach the same field, so "transfer" is read first and "last" replaces
  // it; amount goes from 1 to 3 in the same way. The bytes \xc5\xbf are LONG S, which folds to the
  // s of signature.
  Error e = decodeJSON(
      "{\"KIND\":\"transfer\",\"memo\":{\"x\":[1,2]},\"Inputs\":[{\"TxID\":\"t\",\"INDEX\":2,"
      "\"Public_Key\":\"p\",\"\xc5\xbfignature\":\"s\",\"extra\":1}],\"outputs\":[{\"amount\":1,"
      "\"amount\":3,\"owner\":\"o\"}],\"coinbase_height\":0,\"coinbase_engine\":\"\",\"kind\":\"last\"}",
      tx);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(tx.Kind, "last");
  ASSERT_TRUE(tx.Inputs && tx.Inputs->size() == 1);
  EXPECT_EQ(tx.Inputs->at(0), (Input{"t", 2, "p", "s"}));
  ASSERT_TRUE(tx.Outputs && tx.Outputs->size() == 1);
  EXPECT_EQ(tx.Outputs->at(0), (Output{3, "o"}));

  // The unknown key does not enter the encoding (and so not the ID).
  Transaction plain = sampleTransfer(), withMemo;
  std::string bytes = encode(plain);
  std::string memo = bytes;
  // Position 1 is just after the opening brace, so the new member comes first and the other bytes
  // stay as they were.
  memo.insert(1, R"("memo":"hello",)");
  ASSERT_FALSE(decodeJSON(memo, withMemo));
  EXPECT_EQ(encode(withMemo), bytes);

  // A repeated list key is decoded over the same list.
  Transaction dup;
  // The first list gives {a, 1} and {b}. The second has one element, which is decoded over the old
  // first one: txid stays "a", index becomes 2, and the list shrinks to one entry.
  ASSERT_FALSE(decodeJSON(R"({"inputs":[{"txid":"a","index":1},{"txid":"b"}],"inputs":[{"index":2}]})", dup));
  ASSERT_TRUE(dup.Inputs.has_value());
  ASSERT_EQ(dup.Inputs->size(), 1u);
  EXPECT_EQ(dup.Inputs->at(0), (Input{"a", 2, "", ""}));
  // The assignment inside the call resets dup first; otherwise the inputs of the decoding above
  // would still be there.
  ASSERT_FALSE(decodeJSON(R"({"inputs":[{"txid":"a"}],"inputs":null})", dup = Transaction{}));
  EXPECT_FALSE(dup.Inputs.has_value());
  // An empty array clears the earlier elements but leaves the list present, while null above
  // removed the list itself.
  ASSERT_FALSE(decodeJSON(R"({"inputs":[{"txid":"a"}],"inputs":[]})", dup = Transaction{}));
  ASSERT_TRUE(dup.Inputs.has_value());
  EXPECT_TRUE(dup.Inputs->empty());

  // null leaves scalars and whole records unchanged; a list element of null is a zero record.
  Output o{7, "keep"};
  // The record starts with values other than the defaults, so a reader that reset fields on null
  // would be noticed.
  ASSERT_FALSE(decodeJSON(R"({"amount":null,"owner":null})", o));
  EXPECT_EQ(o, (Output{7, "keep"}));
  ASSERT_FALSE(decodeJSON("null", o));
  EXPECT_EQ(o, (Output{7, "keep"}));
  Block nb;
  ASSERT_FALSE(decodeJSON(R"({"transactions":[null,{"kind":"x"}]})", nb));
  ASSERT_EQ(nb.Transactions->size(), 2u);
  EXPECT_EQ(nb.Transactions->at(0), Transaction{});
  EXPECT_EQ(nb.Transactions->at(1).Kind, "x");
}

TEST(Codec, TypeErrors) {
  // Integer fields take only plain integer literals, so 1.0 and 1e0 fail although their value is
  // whole. 9223372036854775808 is one above INT64_MAX and 18446744073709551616 one above
  // UINT64_MAX. The last four documents are valid JSON but not objects.
  const std::vector<std::string> rejected = {
      R"({"height":1.0})",
      R"({"height":1e0})",
      R"({"height":"1"})",
      R"({"height":9223372036854775808})",
      R"({"nonce":-1})",
      R"({"nonce":18446744073709551616})",
      R"({"bits":true})",
      R"({"engine":5})",
      R"({"previous":["x"]})",
      R"({"transactions":{}})",
      R"({"transactions":[5]})",
      R"({"transactions":[{"inputs":[{"index":0.5}]}]})",
      R"({"transactions":[{"outputs":"none"}]})",
      R"([])",
      R"("block")",
      R"(3)",
      R"(true)",
  };
  for (const auto& json : rejected) {
    Block b;
    Error err = decodeJSON(json, b);
    EXPECT_TRUE(err) << json;
    EXPECT_TRUE(err.is(ErrorCode::kInvalid)) << json;
  }
  UTXO u;
  // A boolean field accepts true and false only; there is no conversion from a number or from
  // text.
  EXPECT_TRUE(decodeJSON(R"({"coinbase":1})", u));
  EXPECT_TRUE(decodeJSON(R"({"coinbase":"true"})", u));
  Block b;
  // The limits themselves are accepted, so the ranges are inclusive at both ends.
  EXPECT_FALSE(decodeJSON(R"({"nonce":18446744073709551615,"height":-9223372036854775808})", b));
  EXPECT_EQ(b.Nonce, UINT64_MAX);
  EXPECT_EQ(b.Height, INT64_MIN);
}

TEST(Codec, TypeErrorKeepsReadingAndReportsTheFirst) {
  Block b;
  Error e = decodeJSON(
      R"({"height":"one","previous":"p","transactions":[{"kind":"k","coinbase_height":2.5}],"bits":true,"engine":"e"})",
      b);
  ASSERT_TRUE(e);
  // Three fields are wrong here: height, coinbase_height and bits. Only height holds a string, so
  // the word in the message shows which error was kept.
  EXPECT_NE(e.message().find("string"), std::string::npos) << e.message();
  EXPECT_EQ(b.Previous, "p");
  EXPECT_EQ(b.Engine, "e");
  ASSERT_TRUE(b.Transactions && b.Transactions->size() == 1);
  EXPECT_EQ(b.Transactions->at(0).Kind, "k");

  // A nested error earlier in the document wins over a later top-level one.
  Block c;
  Error nested = decodeJSON(R"({"transactions":[{"coinbase_height":2.5}],"bits":true})", c);
  ASSERT_TRUE(nested);
  EXPECT_NE(nested.message().find("2.5"), std::string::npos) << nested.message();
}

TEST(Codec, SyntaxErrorTakesNothing) {
  Output o{1, "x"};
  // The object is complete and the fault comes after it, yet o must not change. Nothing may
  // therefore be stored until the whole text has parsed, unlike type errors, which keep the fields
  // that did read.
  EXPECT_TRUE(decodeJSON(R"({"amount":5,"owner":"y"} {})", o));
  EXPECT_TRUE(decodeJSON(R"({"amount":5,"owner":"y\u0001)", o));
  EXPECT_TRUE(decodeJSON("{\"amount\":5,\"owner\":\"a\nb\"}", o));
  EXPECT_EQ(o, (Output{1, "x"}));
}

// Binary mode keeps line ends untranslated, which a byte comparison needs. A file that cannot be
// opened yields an empty string, not an error, so callers must check the size.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stored 30,000-block chain was written by the indented encoder: decoding it and
// encoding it again must reproduce the file byte for byte.
TEST(Codec, ChainFixtureReencodesByteForByte) {
  const std::string file = readFile(kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json");
  // Stops here with a clear failure if the file is missing, since readFile would then have
  // returned an empty string.
  ASSERT_GT(file.size(), 1000000u);
  auto parsed = json::parse(file);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  std::string network;
  List<Block> blocks;
  json::Decoder d;
  // The index passed to the callback is the position in the name list, 0 for network and 1 for
  // blocks. Errors inside the two values gather in d; shape reports a top-level value of the wrong
  // type.
  Error shape = json::forEachField(parsed.value, {"network", "blocks"}, [&](size_t i, const json::Value& m) {
    if (i == 0) d.readText(m, network);
    if (i == 1) d.merge(decodeList(m, blocks));
  });
  ASSERT_FALSE(shape);
  ASSERT_FALSE(d.error()) << d.error().message();
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 30000u);
  EXPECT_EQ(blocks->back().Height, 30000);

  // The outer object is put together by hand, so its key order must match that of the file.
  std::string canonical = "{\"network\":";
  json::appendString(canonical, network);
  canonical += ",\"blocks\":";
  appendList(canonical, blocks);
  canonical += '}';
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, each over a million
  // bytes long.
  EXPECT_TRUE(json::indent(canonical) == file);
}

}  // namespace
}  // namespace kestrel
