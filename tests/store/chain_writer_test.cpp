// The chain file writer: byte for byte the file saveChainFile writes, through growth,
// replacement and shrinking, encoding only the blocks it has not written before.
#include "store/chain_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "consensus/chain.h"
#include "consensus/json.h"
#include "store/chain_file.h"
#include "store/file.h"
#include "support/consensus/fixture_chain.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

using test::TempDir;

// The reference text, encoded from the whole chain in one go, so it does not depend on anything
// the writer remembers between calls.
std::string expectedFile(const std::vector<BlockPtr>& blocks) { return json::indent(encodeChainFile(blocks)); }

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns a string.
std::string fileText(const std::string& path) {
  Result<std::string> text = readFile(path);
  EXPECT_FALSE(text.err) << text.err.message();
  return text.value;
}

// Blocks of every shape the encoder meets: transactions absent, empty, and with inputs or
// outputs absent or empty.
BlockPtr shaped(int64_t height, const std::string& tag) {
  auto b = std::make_shared<Block>();
  b->Height = height;
  // The tag makes blocks of equal height differ between chains: height 3 has the parent "a3" under
  // tag "a" and "b3" under tag "b".
  b->Previous = tag + std::to_string(height);
  b->Engine = height % 2 ? "bitcoin" : "digibyte";
  b->Timestamp = 1700000000 + height;
  b->Nonce = static_cast<uint64_t>(height) * 7;
  // The height alone picks the shape, so any four consecutive blocks cover all of them: 1 has an
  // empty list, 2 a coinbase, 3 two transactions, 4 no list.
  switch (height % 4) {
    case 0: break;  // no transaction list at all
    case 1: b->Transactions.emplace(); break;
    case 2: {
      Transaction t;
      t.Kind = "coinbase";
      t.Outputs = std::vector<Output>{{250000000, "KRL" + tag}};
      t.CoinbaseHeight = height;
      t.CoinbaseEngine = b->Engine;
      b->Transactions = std::vector<Transaction>{t};
      break;
    }
    default: {
      Transaction t;
      t.Kind = "transfer";
      // Present but empty inputs, beside outputs that are never set. The default Transaction added
      // below leaves its fields unset.
      t.Inputs.emplace();
      b->Transactions = std::vector<Transaction>{t, Transaction{}};
    }
  }
  return b;
}

// Grows or cuts base to n blocks. Kept blocks remain the same objects, and the tag applies only to
// added ones: shapedChain(11, "b", copies) keeps the five copies and adds b6 to b11. base is taken
// by value, so the caller's chain is unchanged.
std::vector<BlockPtr> shapedChain(size_t n, const std::string& tag, std::vector<BlockPtr> base = {}) {
  while (base.size() < n) base.push_back(shaped(static_cast<int64_t>(base.size()) + 1, tag));
  base.resize(n);
  return base;
}

// One writer goes through all the steps, because what each step has to encode depends on what the
// step before it wrote.
TEST(ChainFileWriter, WritesWhatSaveChainFileWritesEncodingOnlyNewBlocks) {
  TempDir dir;
  const std::string path = dir / "chain.TESTNET.json";
  ChainFileWriter writer(path);
  const std::vector<BlockPtr> a = shapedChain(9, "a");
  // The same blocks as a's first five, as other objects (a chain decoded from a peer).
  std::vector<BlockPtr> copies;
  // Equal content at new addresses: the writer can reuse these only if it compares blocks by more
  // than their pointers.
  for (size_t i = 0; i < 5; ++i) copies.push_back(std::make_shared<Block>(*a[i]));
  const std::vector<BlockPtr> b = shapedChain(11, "b", copies);

  struct Step {
    const char* name;
    std::vector<BlockPtr> blocks;
    size_t encoded;
  };
  // The order matters, as each count is relative to the previous step. Growing from 2 to 9 blocks
  // encodes 7. Chain b shares five blocks with a, so 11 - 5 = 6 are new. Cutting back encodes
  // none, and the fixture grown from 150 to 200 encodes 50.
  const Step steps[] = {
      {"empty", {}, 0},
      {"first block", shapedChain(1, "a", a), 1},
      {"grown by one", shapedChain(2, "a", a), 1},
      {"grown by several", a, 7},
      {"the same chain again", a, 0},
      {"replaced above a shared prefix of equal blocks", b, 6},
      {"cut back", shapedChain(3, "b", b), 0},
      {"replaced from the first block", shapedChain(4, "c"), 4},
      {"emptied", {}, 0},
      {"a real chain", test::fixtureBlocks(150), 150},
      {"a real chain grown", test::fixtureBlocks(200), 50},
  };
  for (const Step& s : steps) {
    ASSERT_FALSE(writer.write(s.blocks)) << s.name;
    // The complete file is compared even when few blocks were encoded, so a fault in the reused
    // part shows as well.
    EXPECT_EQ(fileText(path), expectedFile(s.blocks)) << s.name;
    EXPECT_EQ(writer.lastWork().encoded, s.encoded) << s.name;
  }
  // The decoded file is the chain written.
  Result<std::vector<BlockPtr>> back = readChainFile(path);
  ASSERT_FALSE(back.err) << back.err.message();
  ASSERT_EQ(back.value.size(), 200u);
  EXPECT_EQ(*back.value.back(), *test::fixtureBlocks(200).back());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChainFileWriter, AFileChangedByAnotherWriterIsWrittenWhole) {
  TempDir dir;
  const std::string path = dir / "chain.TESTNET.json";
  ChainFileWriter writer(path);
  const std::vector<BlockPtr> chain = shapedChain(6, "a");
  ASSERT_FALSE(writer.write(shapedChain(5, "a", chain)));

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The first change leaves a file with the same number of blocks, so a block count alone would
  // not give it away.
  const Change changes[] = {
      {"rewritten by another writer", [&] { ASSERT_FALSE(saveChainFile(path, shapedChain(5, "z"))); }},
      {"appended to in place", [&] { std::ofstream(path, std::ios::app) << "\n"; }},
      {"removed", [&] { std::filesystem::remove(path); }},
  };
  for (const Change& c : changes) {
    // Brings the file back to five known blocks before each change. A writer relying on its memory
    // would then encode only the sixth block, while the test expects all six.
    ASSERT_FALSE(writer.write(shapedChain(5, "a", chain))) << c.name;
    c.apply();
    ASSERT_FALSE(writer.write(chain)) << c.name;
    EXPECT_EQ(fileText(path), expectedFile(chain)) << c.name;
    EXPECT_EQ(writer.lastWork().encoded, chain.size()) << c.name;
  }
}

TEST(ChainFileWriter, AFailedWriteLeavesTheFileAndTheNextWriteMendsIt) {
  TempDir dir;
  const std::string path = dir / "chain.TESTNET.json";
  ChainFileWriter writer(path);
  const std::vector<BlockPtr> chain = shapedChain(4, "a");
  ASSERT_FALSE(writer.write(shapedChain(3, "a", chain)));
  const std::string before = fileText(path);
  // A directory where the temporary file goes makes the write fail before the rename.
  std::filesystem::create_directory(path + ".new");
  // A file inside keeps the directory from being removed like an empty leftover.
  std::ofstream(path + ".new/keep") << "x";
  EXPECT_TRUE(writer.write(chain));
  EXPECT_EQ(fileText(path), before);
  std::filesystem::remove_all(path + ".new");
  // The same writer tries again. Had it recorded the fourth block as written during the failed
  // attempt, the file would now come out wrong.
  ASSERT_FALSE(writer.write(chain));
  EXPECT_EQ(fileText(path), expectedFile(chain));
}

}  // namespace
}  // namespace kestrel
