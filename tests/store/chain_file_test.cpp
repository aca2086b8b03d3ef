// The chain file: loading, its refusals, and the 30,000-block fixture.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "store/chain_file.h"
#include "store/file.h"
#include "store/wallet_file.h"
#include "support/consensus/chain_test.h"
#include "support/consensus/ledger_builder.h"
#include "support/base/temp_dir.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

using namespace test;
namespace fs = std::filesystem;
using test::TempDir;

// Used only by sanitized builds, which replay a prefix of the fixture.
[[maybe_unused]] std::vector<BlockPtr> prefix(const std::vector<BlockPtr>& blocks, size_t n) {
  // Copies the pointers, so the result shares its blocks with the full chain. n must not exceed
  // blocks.size(), because the end iterator is computed without a check.
  return std::vector<BlockPtr>(blocks.begin(), blocks.begin() + static_cast<long>(n));
}

// Opening without append truncates, so each call replaces the whole file. The temporary stream is
// closed at the end of the statement, which puts the text on disk before the next loadChain reads
// it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Takes one path through its whole life: absent, then saved from a real chain, then overwritten
// with small hand-written documents. Every load uses the fixed time kNow, so the results do not
// depend on the clock.
TEST_F(ChainTest, LoadChainFileCases) {
  TempDir dir;
  // Nothing has been saved yet, and a missing file counts as a fresh chain at the genesis block,
  // not as an error.
  auto absent = loadChain(dir / "chain.TESTNET.json", kNow);
  ASSERT_FALSE(absent.err);
  EXPECT_EQ(absent.value.height(), 0);
  EXPECT_EQ(absent.value.tip(), genesisHash());
  EXPECT_EQ(absent.value.lockedHeight(), 0);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "loading never writes";

  Chain c = chainOf(3, minerA);
  const std::string file = dir / "chain.TESTNET.json";
  ASSERT_FALSE(savePrivateJSON(file, encodeChainFile(c.blocks())));
  auto loaded = loadChain(file, kNow);
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  EXPECT_EQ(loaded.value.tip(), c.tip());
  // The tip only identifies the blocks. Comparing the state as well shows that the replay rebuilt
  // the same ledger from them.
  EXPECT_EQ(loaded.value.state(), c.state());

  const std::string text = readFile(file).value;
  // A round trip through the loader would not notice a change of layout, so the text itself is
  // pinned: two-space indentation, and an empty input list written out instead of dropped.
  ASSERT_NE(text.find("\n  \"network\": \"kestrel-krl-testnet-02-NOT-MAINNET\""), std::string::npos);
  ASSERT_NE(text.find("\"inputs\": [],"), std::string::npos) << "a candidate's coinbase keeps its []";

  struct Case {
    std::string body;
    std::string message;  // empty: loads as the fresh chain
  };
  // Key names match in any letter case, but the network value must match exactly: one letter
  // changed at either end is refused. A missing or null block list counts as empty. The last
  // document decodes, and its empty block is then refused by the replay, which counts positions
  // from 1.
  const std::vector<Case> cases = {
      {R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[]})", ""},
      {R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET"})", ""},
      {R"({"NETWORK":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":null})", ""},
      {R"({"network":"KESTREL-krl-testnet-02-NOT-MAINNET","blocks":[]})", "wrong chain/network ID"},
      {R"({"network":"kestrel-krl-testnet-02-NOT-MAINNEt","blocks":[]})", "wrong chain/network ID"},
      {R"({"blocks":[]})", "wrong chain/network ID"},
      {R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[{}]})",
       "replay block 1: wrong parent or block height"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    writeText(file, tc.body);
    auto r = loadChain(file, kNow);
    if (tc.message.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.height(), 0);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), tc.message);
      EXPECT_TRUE(r.err.is(ErrorCode::kInvalid));
    }
  }
  // Decoding errors come back as the reader reported them.
  writeText(file, R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[)");
  auto bad = loadChain(file, kNow);
  ASSERT_TRUE(bad.err);
  // The expected text comes from parsing the same bytes, so the parser may change its wording, but
  // loadChain must pass the message on without a prefix of its own.
  EXPECT_EQ(bad.err.message(),
            json::parse(R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[)").err.message());
  // This and the next document are well-formed JSON with a value of the wrong form: a height
  // written with a fraction, then a number where the network string belongs. Only the presence of
  // an error is checked.
  writeText(file, R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[{"height":1.0}]})");
  EXPECT_TRUE(loadChain(file, kNow).err);
  writeText(file, R"({"network":5,"blocks":[]})");
  EXPECT_TRUE(loadChain(file, kNow).err);
  // A read error other than absence is returned, not mistaken for a fresh chain.
  auto dirRead = loadChain(dir.path(), kNow);
  ASSERT_TRUE(dirRead.err);
  EXPECT_EQ(dirRead.err.message(), dir.path() + ": not a regular file (a directory)");
}

// Edits the encoded text of a valid chain, so the file still decodes and only the replay can
// object.
TEST_F(ChainTest, ChainFileWithAChangedBlockFailsAtItsPosition) {
  TempDir dir;
  Chain c = chainOf(3, minerA);
  const std::string file = dir / "chain.TESTNET.json";
  std::string text = json::indent(encodeChainFile(c.blocks()));
  // The third block's "bits" (7 for digibyte at height 2; 10 at heights 1 and 3).
  size_t pos = text.rfind("\"bits\": 10");
  // A change in the encoder's spacing would make the search miss. Stopping here gives a clear
  // failure, where replace would throw on npos.
  ASSERT_NE(pos, std::string::npos);
  // The 10 passed to replace is the length of the matched text, not the bits value. Searching from
  // the end matters too: a forward search would hit block 1 and move the refusal there.
  text.replace(pos, 10, "\"bits\": 12");
  writeText(file, text);
  EXPECT_EQ(loadChain(file, kNow).err.message(), "replay block 3: incorrect engine or target bits");
}

TEST(FixtureChain, LoadsWithTheExpectedTip) {
  const std::string src = kestrel::test::fixturesDir() + "/chain-30000";
  TempDir dir;
  // Work on a copy, so that the final comparison with the source can reveal any write made while
  // loading.
  fs::copy(src, dir.path(), fs::copy_options::recursive);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // The mode is replaced, not added to, so each copied entry becomes 0600 whatever mode it had
    // in the source tree.
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string file = dir / "chain.TESTNET.json";
  const int64_t now = std::time(nullptr);
#ifndef KESTREL_SANITIZED
  auto c = loadChain(file, now);
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.value.height(), 30000);
  EXPECT_EQ(c.value.tip(), "00b6237e176a7e41299d168d2b66251aee1ca17e0b0f87a6be801064a2c68d11");
  // In this fixture the locked height stands two blocks below the tip.
  EXPECT_EQ(c.value.lockedHeight(), 29998);
  auto w = loadWallet(dir / "wallet.TESTNET.json");
  ASSERT_FALSE(w.err) << w.err.message();
  // Ties the two fixture files together: the wallet's address must own outputs that this chain
  // lets it spend.
  EXPECT_FALSE(c.value.spendable(w.value.Address).empty());
#else
  // Sanitized builds replay a prefix; the next block's parent link checks its tip.
  std::string network;
  std::vector<BlockPtr> blocks;
  ASSERT_FALSE(decodeChainFile(readFile(file).value, network, blocks));
  ASSERT_EQ(blocks.size(), 30000u);
  auto c = replay(prefix(blocks, 2000), now);
  ASSERT_FALSE(c.err) << c.err.message();
  // Index 0 holds height 1, so blocks[2000] is the block at height 2001, and its parent link must
  // equal the tip after 2,000 replayed blocks.
  EXPECT_EQ(c.value.tip(), blocks[2000]->Previous);
#endif
  // Loading never writes: the copy is byte for byte the fixture.
  EXPECT_EQ(readFile(file).value, readFile(src + "/chain.TESTNET.json").value);
}

}  // namespace
}  // namespace kestrel
