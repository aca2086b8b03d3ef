// The "blocks" of a wire message over null, absent and empty lists: the wire's rule for a
// null element (an empty block) and its limit, alike in the direct and the tree decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/transport/wire.h"

namespace kestrel {
namespace {

// The list as heights, "-" for a null pointer.
std::string heights(const std::vector<BlockPtr>& blocks) {
  std::string out;
  for (const BlockPtr& b : blocks) {
    if (!out.empty()) out += ',';
    out += b ? std::to_string(b->Height) : "-";
  }
  return "[" + out + "]";
}

TEST(WireBlocks, NullAbsentAndEmptyListsReadAlikeInBothDecodings) {
  struct Case {
    const char* line;
    const char* blocks;  // heights read, or the error
  };
  const Case cases[] = {
      {R"({"kind":"chain"})", "[]"},
      {R"({"kind":"chain","blocks":null})", "[]"},
      {R"({"kind":"chain","blocks":[]})", "[]"},
      {R"({"kind":"chain","blocks":[null]})", "[0]"},
      {R"({"kind":"chain","blocks":[{"height":1},{"height":2}]})", "[1,2]"},
      // A null element read over an earlier block is an empty block (the chain file keeps
      // the earlier one).
      {R"({"kind":"chain","blocks":[{"height":5}],"blocks":[null,{"height":2}]})", "[0,2]"},
      {R"({"kind":"chain","blocks":[{"height":5}],"blocks":null})", "[]"},
      // Over the limit of 2: not decoded, three null pointers.
      {R"({"kind":"chain","blocks":[{"height":1},{"height":2},{"height":3}]})", "[-,-,-]"},
      {R"({"kind":"chain","blocks":{}})", "wire: \"blocks\" is neither a list nor null"},
  };
  WireLimits limits;
  limits.maxBlocks = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WireMessage direct, tree;
    Error err = decodeWire(c.line, direct, limits);
    Error treeErr = decodeWireFromTree(c.line, tree, limits);
    EXPECT_EQ(err.message(), treeErr.message());
    if (err) {
      EXPECT_TRUE(err.is(ErrorCode::kInvalid));
      EXPECT_EQ(err.message(), c.blocks);
      continue;
    }
    EXPECT_EQ(direct.Kind, "chain");
    EXPECT_EQ(heights(direct.Blocks), c.blocks);
    EXPECT_EQ(heights(tree.Blocks), c.blocks);
  }
}

}  // namespace
}  // namespace kestrel
