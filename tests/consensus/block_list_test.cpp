// The block-list reader under the rules of its two uses, the chain file and the wire, and
// the chain file's decoders over null, absent and empty lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/block_list.h"
#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/json.h"

namespace kestrel {
namespace {

// The list as heights, "-" for a null pointer.
std::string heights(const std::vector<BlockPtr>& blocks) {
  std::string out;
  for (const BlockPtr& b : blocks) {
    if (!out.empty()) out += ',';
    out += b ? std::to_string(b->Height) + (b->Nonce ? "n" + std::to_string(b->Nonce) : "") : "-";
  }
  return "[" + out + "]";
}

std::vector<BlockPtr> parsedList(const char* text, const BlockListRules& rules) {
  std::vector<BlockPtr> out;
  if (text == nullptr) return out;
  Result<json::Value> v = json::parse(text);
  EXPECT_FALSE(v.err) << text;
  EXPECT_FALSE(decodeBlockList(v.value, out, rules)) << text;
  return out;
}

const char* const kElementError = "(the element's error)";

TEST(BlockList, EachUseAppliesItsRules) {
  Block bad;
  const std::string elementError = decodeJSON(R"({"height":"x"})", bad).message();
  ASSERT_FALSE(elementError.empty());
  struct Case {
    const char* earlier;  // a list read before under the same key, or none
    const char* list;
    const char* chainFile;  // heights read, or the error
    const char* wire;
  };
  const Case cases[] = {
      {nullptr, "null", "[]", "[]"},
      {nullptr, "[]", "[]", "[]"},
      {nullptr, "[null]", "[0]", "[0]"},
      {nullptr, R"([null,{"height":3}])", "[0,3]", "[0,3]"},
      {R"([{"height":5}])", "null", "[]", "[]"},
      {R"([{"height":5}])", "[]", "[]", "[]"},
      // A null element: the chain file keeps the block read before, the wire reads an empty one.
      {R"([{"height":5},{"height":6}])", "[null]", "[5]", "[0]"},
      {R"([{"height":5}])", R"([null,{"height":2}])", "[5,2]", "[0,2]"},
      // An element is decoded over the block before it in both.
      {R"([{"height":5}])", R"([{"nonce":7}])", "[5n7]", "[5n7]"},
      // Over the wire's limit (2 here) nothing is decoded.
      {nullptr, R"([{"height":1},{"height":2},{"height":3}])", "[1,2,3]", "[-,-,-]"},
      {nullptr, "{}", "json: cannot read a non-array value into a list field",
       "wire: \"blocks\" is neither a list nor null"},
      {nullptr, "7", "json: cannot read a non-array value into a list field",
       "wire: \"blocks\" is neither a list nor null"},
      // A bad element: its own error, in both.
      {nullptr, R"([{"height":1},{"height":"x"}])", kElementError, kElementError},
  };
  BlockListRules wire = kWireBlockList;
  wire.maxBlocks = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.earlier ? c.earlier : "none") + " then " + c.list);
    for (const auto& [rules, want] : {std::pair{kChainFileBlockList, c.chainFile}, std::pair{wire, c.wire}}) {
      std::vector<BlockPtr> blocks = parsedList(c.earlier, rules);
      Result<json::Value> v = json::parse(c.list);
      ASSERT_FALSE(v.err);
      Error err = decodeBlockList(v.value, blocks, rules);
      if (err) {
        EXPECT_TRUE(err.is(ErrorCode::kInvalid));
        EXPECT_EQ(err.message(), want == kElementError ? elementError : std::string(want));
      } else {
        EXPECT_EQ(heights(blocks), want);
      }
    }
  }
}

TEST(BlockList, ChainFileDecodersAgreeOnNullAbsentAndEmptyLists) {
  struct Case {
    const char* file;
    const char* blocks;  // heights read, or the error
  };
  const Case cases[] = {
      {R"({"network":"n"})", "[]"},
      {R"({"network":"n","blocks":null})", "[]"},
      {R"({"network":"n","blocks":[]})", "[]"},
      {R"({"network":"n","blocks":[null]})", "[0]"},
      {R"({"network":"n","blocks":[{"height":1},{"height":2}]})", "[1,2]"},
      {R"({"network":"n","blocks":[{"height":5}],"blocks":[null,{"height":2}]})", "[5,2]"},
      {R"({"network":"n","blocks":[{"height":5}],"blocks":null})", "[]"},
      {R"({"network":"n","blocks":{}})", "json: cannot read a non-array value into a list field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string network, treeNetwork;
    std::vector<BlockPtr> blocks, treeBlocks;
    Error err = decodeChainFile(c.file, network, blocks);
    Error treeErr = decodeChainFileFromTree(c.file, treeNetwork, treeBlocks);
    EXPECT_EQ(err.message(), treeErr.message());
    if (err) {
      EXPECT_EQ(err.message(), c.blocks);
      continue;
    }
    EXPECT_EQ(network, "n");
    EXPECT_EQ(heights(blocks), c.blocks);
    EXPECT_EQ(heights(treeBlocks), c.blocks);
  }
}

TEST(BlockList, MemberWalkHandsOverKnownFieldsOnceAndNeedsOneWholeObject) {
  struct Case {
    const char* doc;
    bool plain;
    const char* seen;  // the fields handed over, in order
  };
  const Case cases[] = {
      {R"({"a":1,"x":[1,2],"B":2})", true, "ab"},
      {R"({})", true, ""},
      {R"({"a":1,"a":2})", false, "a"},
      {R"({"a":1} [])", false, "a"},
      {R"([])", false, ""},
      {R"({"a":1,)", false, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    json::Cursor cursor(c.doc);
    std::string seen;
    json::Value v;
    const bool plain = walkMembers(cursor, {"a", "b"}, [&](size_t index) {
      seen += static_cast<char>('a' + index);
      return !cursor.read(v);
    });
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace kestrel
