// Reading JSON: values, syntax errors, string decoding, the bounds on nesting and tree
// size, key folding, the integer rules and the decoder's first error.
#include "consensus/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrel::json {
namespace {

TEST(JsonRead, Values) {
  auto v = parse(" \t\r\n{\"a\" : [ true , false , null , -12.5e+3 , \"s\" , { } , [ ] ] } \n");
  ASSERT_TRUE(v.ok()) << v.err.message();
  ASSERT_EQ(v.value.type, Type::Object);
  ASSERT_EQ(v.value.members.size(), 1u);
  const Value& a = v.value.members[0].second;
  ASSERT_EQ(a.type, Type::Array);
  ASSERT_EQ(a.items.size(), 7u);
  EXPECT_TRUE(a.items[0].boolean);
  EXPECT_EQ(a.items[1].type, Type::Bool);
  EXPECT_FALSE(a.items[1].boolean);
  EXPECT_TRUE(a.items[2].isNull());
  EXPECT_EQ(a.items[3].type, Type::Number);
  // A number keeps its literal text instead of being converted. The integer rules depend on this,
  // since they must still see a fraction or an exponent.
  EXPECT_EQ(a.items[3].text, "-12.5e+3");
  EXPECT_EQ(a.items[4].text, "s");
  EXPECT_EQ(a.items[5].type, Type::Object);
  EXPECT_TRUE(a.items[5].members.empty());
  EXPECT_EQ(a.items[6].type, Type::Array);
  EXPECT_TRUE(a.items[6].items.empty());
}

// The parser drops nothing. That the last duplicate wins comes from the decoding step, which
// visits the members in this order.
TEST(JsonRead, DuplicateKeysAreKeptInOrder) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v.value.members.size(), 2u);
  EXPECT_EQ(v.value.members[1].second.text, "2");
}

TEST(JsonRead, SyntaxErrors) {
  // The list mixes malformed texts with ones that merely stop too soon, such as "{" and "1e+".
  // parse reports kInvalid for both kinds; only parseFirst tells them apart. The entry with a zero
  // byte passes its length of 4, as the literal would otherwise be cut at that byte.
  const std::vector<std::string> bad = {
      "",
      " ",
      "{",
      "}",
      "[",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{a:1}",
      "{'a':1}",
      "{1:1}",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "1.e3",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "tru",
      "truee",
      "nul",
      "Null",
      "TRUE",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\U0041\"",
      "\"\\'\"",
      "\"a\tb\"",
      "\"a\nb\"",
      std::string("\"a\x00\"", 4),
      "\"\x1f\"",
      "\"\\",
      "[\"a\"",
      "{\"a\":1",
      "{\"a\":1}}",
      "[]]",
      "{} {}",
      "1 2",
      "\"a\" x",
      "\xef\xbb\xbf{}",  // a byte order mark is not white space
      "\f1",
      "1\v",
  };
  for (const auto& s : bad) {
    auto r = parse(s);
    EXPECT_TRUE(r.err) << "accepted: " << s;
    EXPECT_TRUE(r.err.is(ErrorCode::kInvalid)) << s;
  }
}

TEST(JsonRead, WholeBufferVersusStream) {
  EXPECT_TRUE(parse("{} x").err);
  EXPECT_TRUE(parse("{}{}").err);
  EXPECT_TRUE(parse("1 2").err);
  EXPECT_FALSE(parse("  {}  \n").err);

  size_t used = 0;
  auto r = parseFirst("  {\"a\":1} trailing garbage", &used);
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The count includes the two leading spaces: 2 plus the 7 bytes of the object is 9. A caller can
  // continue reading at that offset.
  EXPECT_EQ(used, 9u);
  EXPECT_EQ(r.value.members.at(0).first, "a");

  r = parseFirst("[1][2]", &used);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(used, 3u);
  // The space ends the number, and the second number is left unread without an error.
  r = parseFirst("12 34", &used);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.text, "12");
  // The first value itself must still be complete and well formed.
  EXPECT_TRUE(parseFirst("{\"a\":").err);
  EXPECT_TRUE(parseFirst("").err);
  EXPECT_TRUE(parseFirst("   ").err);
  EXPECT_TRUE(parseFirst("[1,}").err);
  // A stream reader learns whether the value was cut short or is malformed.
  for (const char* cut : {"{\"a\":", "", "   ", "[\"a\"", "\"ab", "1e+", "-"}) {
    auto r = parseFirst(cut);
    EXPECT_TRUE(r.err.is(ErrorCode::kTruncated)) << cut;
    EXPECT_EQ(r.err.message(), "json: unexpected end of JSON input") << cut;
  }
  EXPECT_TRUE(parseFirst("[1,}").err.is(ErrorCode::kInvalid));
  // A keyword cut short counts as malformed, although more input could have completed it. An
  // unfinished number such as "-" counts as truncated instead.
  EXPECT_TRUE(parseFirst("tru").err.is(ErrorCode::kInvalid));
}

TEST(JsonRead, StringDecoding) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // joined pair
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},                    // lone high
      {R"("\ude00")", "\xef\xbf\xbd"},                    // lone low
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // second escape kept
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},  // raw invalid byte
      {"\"\xe2\x82z\"", "\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\x7f/\"", "\xc3\xa9\x7f/"},
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.err.message();
    EXPECT_EQ(r.value.type, Type::String);
    EXPECT_EQ(r.value.text, c.want) << c.json;
  }
  // Keys decode the same way.
  auto k = parse("{\"\\u004bind\xff\":1}");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value.members[0].first, "Kind\xef\xbf\xbd");
}

TEST(JsonRead, NestingDepthIsBounded) {
  // Builds depth containers inside one another around a single 0. An object needs a key before its
  // content, hence the extra text after each brace.
  auto nested = [](size_t depth, char open, char close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += "0";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit is 10000 levels: that depth still parses, one more is refused, and arrays and
  // objects count alike.
  EXPECT_TRUE(parse(nested(10000, '[', ']')).ok());
  EXPECT_TRUE(parse(nested(10001, '[', ']')).err);
  EXPECT_TRUE(parse(nested(10000, '{', '}')).ok());
  EXPECT_TRUE(parse(nested(10001, '{', '}')).err);
  // An empty innermost container counts as a level too.
  EXPECT_TRUE(parse(std::string(10001, '[') + std::string(10001, ']')).err);
  EXPECT_TRUE(parse(std::string(10000, '[') + std::string(10000, ']')).ok());
  // Unbalanced deep input fails cleanly instead of exhausting the stack.
  EXPECT_TRUE(parse(std::string(1000000, '[')).err);
}

TEST(JsonRead, TreeBudget) {
  // Tiny values cost far more as a tree than as text; the budget stops them early.
  std::string empties = "[";
  // Each entry takes about 3 bytes of text with its comma, 300001 bytes in all. Ten times that
  // allows roughly 30 units of budget per empty object and is refused; forty times allows roughly
  // 120 and is enough.
  for (int i = 0; i < 100000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  Result<Value> over = parse(empties, 10 * empties.size());
  ASSERT_TRUE(over.err);
  EXPECT_TRUE(over.err.is(ErrorCode::kInvalid));
  EXPECT_NE(over.err.message().find("json: value too large to decode at offset "), std::string::npos);
  EXPECT_TRUE(parse(empties, 40 * empties.size()).ok());

  // Long strings cost about their length, members their key and value.
  const std::string text = R"({"owner":")" + std::string(4000, 'a') + R"(","amount":[1,2,3]})";
  // Nearly all of this text is one long string, so twice its length covers the tree, while half
  // its length cannot even cover the string.
  EXPECT_TRUE(parse(text, 2 * text.size()).ok());
  EXPECT_TRUE(parse(text, text.size() / 2).err);
}

// check() builds nothing but reports exactly what parse() reports, the tree bound included.
TEST(JsonRead, CheckReportsWhatParseReports) {
  std::string empties = "[";
  for (int i = 0; i < 1000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  // This sits exactly at the nesting limit. The document list also holds it with one bracket
  // removed from each end, which leaves 9999 levels.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<std::string> docs = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "01",
      "1e+",
      "tru",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"a\tb\"",
      "{} {}",
      "\"a\" x",
      "\f1",
      deep,
      deep.substr(1, deep.size() - 2),
      empties,
      " null ",
      R"({"owner":"ab\u00e9\ud83d\ude00","list":[true,false,null,-1.5e-3,{"k":[]}],"s":"\\\"x"})",
      "{\"a\xFF\":\"\xC3(\"}",
  };
  for (const std::string& doc : docs) {
    // The budgets run from unlimited down to nothing. With the small ones a document can be both
    // malformed and too large, and then both functions must settle on the same error.
    for (size_t budget : {SIZE_MAX, doc.size() * 10, size_t{100}, size_t{0}}) {
      Result<Value> parsed = parse(doc, budget);
      Error checked = check(doc, budget);
      EXPECT_EQ(checked.code(), parsed.err.code()) << doc.substr(0, 40) << " " << budget;
      // Comparing the message as well as the code also compares any offset the message carries.
      EXPECT_EQ(checked.message(), parsed.err.message()) << doc.substr(0, 40) << " " << budget;
    }
  }
}

TEST(JsonRead, NeverReadsPastTheBufferOrCrashes) {
  const std::string doc =
      R"({"height":1,"previous":"ab\u00e9\ud83d\ude00","list":[true,false,null,-1.5e-3,{"k":[]}],"s":"\\\"x"})";
  ASSERT_TRUE(parse(doc).ok());
  // Every proper prefix is incomplete: an error in both modes, never a crash or overread
  // (each prefix is copied to its own exactly-sized allocation for the sanitizer).
  for (size_t n = 0; n < doc.size(); ++n) {
    std::string prefix = doc.substr(0, n);
    std::vector<char> exact(prefix.begin(), prefix.end());
    std::string_view view(exact.data(), exact.size());
    EXPECT_TRUE(parse(view).err) << n;
    EXPECT_TRUE(parseFirst(view).err) << n;
  }
  // The seed is fixed and the generator's sequence is set by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string s = doc;
    int edits = 1 + static_cast<int>(rng() % 4);
    // Up to four bytes are overwritten, and positions may repeat. The cut to a random length comes
    // afterwards, so the size used as a divisor here is never zero.
    for (int e = 0; e < edits; ++e) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    s.resize(rng() % (s.size() + 1));
    std::vector<char> exact(s.begin(), s.end());
    auto r = parse(std::string_view(exact.data(), exact.size()));
    if (r.ok()) {
      // Whatever was accepted re-encodes and reads back.
      EXPECT_TRUE(parse(encodeFreeForm(r.value)).ok());
    }
  }
}

TEST(JsonRead, KeyFolding) {
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  const std::vector<Case> cases = {
      {"kind", "kind", true},
      {"KIND", "kind", true},
      {"Kind", "kind", true},
      {"coinbase_HEIGHT", "coinbase_height", true},
      {"\xe2\x84\xaaind", "kind", true},  // KELVIN SIGN
      {"\xe2\x84\xaaIND", "kind", true},
      {"\xc5\xbfignature", "signature", true},  // LONG S
      {"public_\xc5\xbf\xe2\x84\xaa", "public_sk", true},
      {"kinds", "kind", false},
      {"kin", "kind", false},
      {"", "kind", false},
      {"coinbase-height", "coinbase_height", false},
      {"\xc4\xb0nputs", "inputs", false},  // capital I with dot: no simple fold to i
      {"\xc4\xb1nputs", "inputs", false},  // dotless i
      {"\xc5\xbf", "\xc5\xbf", true},
      {"\xff", "\xef\xbf\xbd", true},  // an invalid byte reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(keyFolds(c.key, c.field), c.want) << c.key << " ~ " << c.field;
}

TEST(JsonRead, ForEachFieldMatching) {
  auto v = parse("{\"B\":1,\"a\":2,\"\xe2\x84\xaa\":3,\"zz\":4,\"b\":5,\"A\":6}");
  ASSERT_TRUE(v.ok());
  std::vector<std::pair<size_t, std::string>> seen;
  // The callback runs in document order, not in the order of the names. B gives 1, a gives 0, the
  // KELVIN SIGN gives 2, zz is skipped, then b and A give 1 and 0 again, so a repeated key causes
  // a repeated call.
  Error e = forEachField(v.value, {"a", "b", "k"}, [&](size_t i, const Value& m) { seen.emplace_back(i, m.text); });
  EXPECT_FALSE(e);
  std::vector<std::pair<size_t, std::string>> want = {{1, "1"}, {0, "2"}, {2, "3"}, {1, "5"}, {0, "6"}};
  EXPECT_EQ(seen, want);

  // Exact match is preferred over a folded one when two fields differ only by case.
  auto w = parse(R"({"Id":1,"ID":2,"id":3,"iD":4})");
  ASSERT_TRUE(w.ok());
  seen.clear();
  // Id and iD match neither name exactly but fold to both, so they go to the first name listed,
  // index 0. ID matches the second name exactly and gets index 1.
  EXPECT_FALSE(forEachField(w.value, {"id", "ID"}, [&](size_t i, const Value& m) { seen.emplace_back(i, m.text); }));
  want = {{0, "1"}, {1, "2"}, {0, "3"}, {0, "4"}};
  EXPECT_EQ(seen, want);

  auto n = parse("null");
  int calls = 0;
  // null is accepted as an object without members, whereas the array below is an error. The
  // callback runs for neither.
  EXPECT_FALSE(forEachField(n.value, {"a"}, [&](size_t, const Value&) { ++calls; }));
  auto arr = parse("[1]");
  EXPECT_TRUE(forEachField(arr.value, {"a"}, [&](size_t, const Value&) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

// Despite its name it parses any JSON text, and the tests also hand it booleans, strings and
// containers. It uses EXPECT_TRUE because the ASSERT macros can only be used in functions
// returning void.
Value number(const std::string& literal) {
  auto r = parse(literal);
  EXPECT_TRUE(r.ok()) << literal;
  return r.value;
}

TEST(JsonRead, IntegerRules) {
  struct Case {
    std::string json;
    bool ok;
    int64_t want;
  };
  // -0 is a valid signed integer but is refused by the unsigned table below, where a minus sign is
  // not accepted even before zero.
  const std::vector<Case> signedCases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"1", true, 1},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"1.0", false, 0},
      {"1e0", false, 0},
      {"1E2", false, 0},
      {"0.5", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : signedCases) {
    // A decoder keeps its first error, so sharing one across the cases would make every case after
    // a failure look failed.
    Decoder d;
    // 77 is not an expected result anywhere in the table, so finding it afterwards proves that a
    // refused value left the target untouched.
    int64_t out = 77;
    d.readInt(number(c.json), out);
    EXPECT_EQ(!d.error(), c.ok) << c.json;
    EXPECT_EQ(out, c.ok ? c.want : 77) << c.json;
  }

  struct UCase {
    std::string json;
    bool ok;
    uint64_t want;
  };
  const std::vector<UCase> unsignedCases = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"1.0", false, 0},
      {"1e0", false, 0},
      {"\"5\"", false, 0},
  };
  for (const auto& c : unsignedCases) {
    Decoder d;
    uint64_t out = 77;
    d.readUint(number(c.json), out);
    EXPECT_EQ(!d.error(), c.ok) << c.json;
    EXPECT_EQ(out, c.ok ? c.want : 77) << c.json;
  }
}

TEST(JsonRead, NullLeavesScalarsAndDecoderKeepsFirstError) {
  Decoder d;
  int64_t i = 5;
  uint64_t u = 6;
  bool b = true;
  std::string t = "keep";
  // A default Value is null, so no parsing is needed to get one.
  Value null;
  d.readInt(null, i);
  d.readUint(null, u);
  d.readBool(null, b);
  d.readText(null, t);
  EXPECT_FALSE(d.error());
  EXPECT_EQ(i, 5);
  EXPECT_EQ(u, 6u);
  EXPECT_TRUE(b);
  EXPECT_EQ(t, "keep");

  d.readBool(number("1"), b);
  Error first = d.error();
  ASSERT_TRUE(first);
  // This read fails too and leaves t alone, but its error is dropped because one is already held.
  // The merge after it is ignored for the same reason.
  d.readText(number("2"), t);
  d.merge(Error("later"));
  EXPECT_EQ(d.error().message(), first.message());
  // A held error does not block later reads, which is how a record still gets the valid fields
  // that follow a bad one.
  d.readText(number("\"new\""), t);
  EXPECT_EQ(t, "new");  // later fields still read
}

}  // namespace
}  // namespace kestrel::json
