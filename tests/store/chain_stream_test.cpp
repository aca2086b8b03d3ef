// The chain file replayed while it is read: loadChain must give the chain or the error of
// reading the whole file first (readChainFile), then replaying it. Whatever the replay met
// on the way, an error of the file itself (its decoding, its network, its length) wins.
#include "store/chain_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "consensus/json.h"
#include "store/chain_file.h"
#include "support/base/temp_dir.h"
#include "support/consensus/chain_test.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What loading gave: the error text, or the tip and height.
std::string outcome(const Result<Chain>& c) {
  if (c.err) return "error: " + c.err.message();
  return c.value.tip() + " at " + std::to_string(c.value.height());
}

// The reference: the whole file read and decoded, its network checked, then replayed.
std::string readThenReplayed(const std::string& path) {
  Result<std::vector<BlockPtr>> blocks = readChainFile(path);
  if (blocks.err) return "error: " + blocks.err.message();
  return outcome(replay(blocks.value, kNow));
}

std::string replaced(std::string text, const std::string& from, const std::string& to, bool last = false) {
  const size_t at = last ? text.rfind(from) : text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(ChainTest, StreamedLoadGivesTheAnswerOfReadingFirst) {
  TempDir dir;
  const std::string path = dir / "chain.TESTNET.json";
  const Chain c = chainOf(6, minerA);
  const std::string file = json::indent(encodeChainFile(c.blocks()));
  // Block 5 refused by the rules ("bits" of the last "bitcoin" block), and errors of the
  // file behind it.
  const std::string refused = replaced(file, "\"bits\": 10", "\"bits\": 12", true);
  const std::string network = "kestrel-krl-testnet-02-NOT-MAINNET";
  // 30,001 copies of block 1: refused at block 2 by the rules, and for its length first.
  std::string tooMany;
  {
    const size_t first = file.find("\n    {"), second = file.find(",\n    {");
    const std::string block = file.substr(first + 1, second - first - 1);
    tooMany = file.substr(0, first + 1);
    for (int i = 0; i < 30001; ++i) tooMany += (i ? ",\n" : "") + block;
    tooMany += "\n  ]\n}";
  }
  struct Case {
    const char* name;
    std::string doc;
    std::string expected;  // a substring of the outcome
  };
  const std::vector<Case> cases = {
      {"as written", file, c.tip() + " at 6"},
      {"refused at block 5", refused, "replay block 5: incorrect engine or target bits"},
      {"refused, then a type error", replaced(refused, "\"height\": 6", "\"height\": 6.5"), "number 6.5"},
      {"refused, then garbage", refused + "x", "syntax error"},
      {"refused, then truncated", refused.substr(0, refused.size() - 3), "unexpected end"},
      {"refused, on another network", replaced(refused, network, "other"), "wrong chain/network ID"},
      {"another network", replaced(file, network, "other"), "wrong chain/network ID"},
      {"another network, then a type error",
       replaced(replaced(file, network, "x"), "\"nonce\": ", "\"nonce\": -", true), "unsigned"},
      {"another layout", encodeChainFile(c.blocks()), c.tip() + " at 6"},
      {"another layout, refused", replaced(encodeChainFile(c.blocks()), "\"bits\":10", "\"bits\":12", true),
       "replay block 5: incorrect engine or target bits"},
      {"keys in capitals after a refusal", replaced(refused, "\"nonce\"", "\"NONCE\"", true),
       "replay block 5: incorrect engine or target bits"},
      {"30,001 blocks", tooMany, "error: testnet max 30000 blocks"},
      {"no blocks", "{\n  \"network\": \"" + network + "\",\n  \"blocks\": []\n}", genesisHash() + " at 0"},
      {"empty", "", "unexpected end"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeText(path, tc.doc);
    const std::string reference = readThenReplayed(path);
    EXPECT_NE(reference.find(tc.expected), std::string::npos) << reference;
    EXPECT_EQ(outcome(loadChain(path, kNow)), reference);
    size_t counted = 0;
    ThreadPool pool(2);
    ReplayOptions options;
    options.pool = &pool;
    options.blocksPerTask = 2;
    const std::string pooled = outcome(loadChain(path, kNow, options, DecodeErrors::kAsRead, [&](size_t n) {
      EXPECT_EQ(counted, 0u) << "counted once";
      counted = n;
    }));
    EXPECT_EQ(pooled, reference);
    Result<std::vector<BlockPtr>> read = readChainFile(path);
    EXPECT_EQ(counted, read.ok() ? read.value.size() : 0) << "blocks counted for a file that decodes";
  }
}

// The source read in pieces of any size gives the blocks of the whole-file reader.
TEST_F(ChainTest, ChainFileSourceInPieces) {
  TempDir dir;
  const std::string path = dir / "chain.TESTNET.json";
  const Chain c = chainOf(4, minerA);
  ASSERT_FALSE(saveChainFile(path, c.blocks()));
  for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}}) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChainFileSource source(fd, path, piece);
    std::vector<BlockPtr> blocks;
    while (source.next(3, blocks)) {
    }
    ::close(fd);
    EXPECT_FALSE(source.givenUp()) << piece;
    EXPECT_EQ(source.total(), 4u) << piece;
    ASSERT_EQ(blocks.size(), c.blocks().size()) << piece;
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(*blocks[i] == *c.blocks()[i]) << piece << ", " << i;
  }
}

}  // namespace
}  // namespace kestrel
