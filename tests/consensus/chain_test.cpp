// Replay, the chain file, fork choice, and the 30,000-block fixture.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/pow.h"
#include "consensus/state.h"
#include "store/chain_file.h"
#include "store/file.h"
#include "store/wallet_file.h"
#include "ledger_fixture.h"

namespace kestrel {
namespace {

using namespace testing_ledger;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<BlockPtr> blocksOf(const Chain& c) { return c.Blocks(); }

std::vector<BlockPtr> prefix(const std::vector<BlockPtr>& blocks, size_t n) {
  return std::vector<BlockPtr>(blocks.begin(), blocks.begin() + static_cast<long>(n));
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    minerA = walletFromSeed(21).Address;
    minerB = walletFromSeed(22).Address;
  }
  std::string minerA, minerB;
};

TEST_F(ChainTest, ReplayRebuildsTheSameChain) {
  Chain c = chainOf(5, minerA);
  ASSERT_EQ(c.Height(), 5);
  auto r = replay(c.Blocks(), kNow);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.Tip(), c.Tip());
  EXPECT_EQ(r.value.state(), c.state());
  EXPECT_EQ(r.value.Hashes(), c.Hashes());
  EXPECT_EQ(r.value.LockedHeight(), 3);
  EXPECT_EQ(c.Hashes().back(), Hash(*c.Blocks().back()));
}

TEST_F(ChainTest, ReplayErrorsNameTheOneBasedPosition) {
  Chain c = chainOf(4, minerA);
  auto blocks = blocksOf(c);
  auto changed = blocks;
  Block third = *blocks[2];
  third.Bits = 9;
  changed[2] = std::make_shared<const Block>(third);
  auto r = replay(changed, kNow);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "replay block 3: incorrect engine or target bits");
  EXPECT_EQ(r.err.inner().message(), "incorrect engine or target bits");
  EXPECT_EQ(r.value.Height(), 0) << "the partial chain is dropped";

  changed = blocks;
  Block first = *blocks[0];
  first.Previous = std::string(64, 'f');
  changed[0] = std::make_shared<const Block>(first);
  EXPECT_EQ(replay(changed, kNow).err.message(), "replay block 1: wrong parent or block height");

  // The clock is applied again: a block two hours and a second ahead of it is refused.
  auto early = replay(blocks, kNow - 7201);
  ASSERT_TRUE(early.err);
  EXPECT_EQ(early.err.message(), "replay block 1: block timestamp out of range");

  changed = blocks;
  changed[3] = nullptr;
  EXPECT_EQ(replay(changed, kNow).err.message(), "replay block 4: wrong parent or block height");
}

TEST_F(ChainTest, ReplayBoundCheckedBeforeAnyBlock) {
  // 30,001 copies of an invalid block: only the count can be what refuses them.
  std::vector<BlockPtr> blocks(30001, std::make_shared<const Block>());
  auto r = replay(blocks, kNow);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "testnet max 30000 blocks");
  blocks.pop_back();
  EXPECT_EQ(replay(blocks, kNow).err.message(), "replay block 1: wrong parent or block height");
  EXPECT_FALSE(replay({}, kNow).err);
}

TEST_F(ChainTest, LoadChainFileCases) {
  TempDir dir;
  auto absent = loadChain(dir / "chain.TESTNET.json", kNow);
  ASSERT_FALSE(absent.err);
  EXPECT_EQ(absent.value.Height(), 0);
  EXPECT_EQ(absent.value.Tip(), genesisHash());
  EXPECT_EQ(absent.value.LockedHeight(), 0);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "loading never writes";

  Chain c = chainOf(3, minerA);
  const std::string file = dir / "chain.TESTNET.json";
  ASSERT_FALSE(savePrivateJSON(file, encodeChainFile(c.Blocks())));
  auto loaded = loadChain(file, kNow);
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  EXPECT_EQ(loaded.value.Tip(), c.Tip());
  EXPECT_EQ(loaded.value.state(), c.state());

  const std::string text = readFile(file).value;
  ASSERT_NE(text.find("\n  \"network\": \"kestrel-krl-testnet-02-NOT-MAINNET\""), std::string::npos);
  ASSERT_NE(text.find("\"inputs\": [],"), std::string::npos) << "a candidate's coinbase keeps its []";

  struct Case {
    std::string body;
    std::string message;   // empty: loads as the fresh chain
  };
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
      EXPECT_EQ(r.value.Height(), 0);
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
  EXPECT_EQ(bad.err.message(), json::parse(R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[)").err.message());
  writeText(file, R"({"network":"kestrel-krl-testnet-02-NOT-MAINNET","blocks":[{"height":1.0}]})");
  EXPECT_TRUE(loadChain(file, kNow).err);
  writeText(file, R"({"network":5,"blocks":[]})");
  EXPECT_TRUE(loadChain(file, kNow).err);
  // A read error other than absence is returned, not mistaken for a fresh chain.
  auto dirRead = loadChain(dir.path(), kNow);
  ASSERT_TRUE(dirRead.err);
  EXPECT_EQ(dirRead.err.sysCode(), EISDIR);
}

TEST_F(ChainTest, ChainFileWithAChangedBlockFailsAtItsPosition) {
  TempDir dir;
  Chain c = chainOf(3, minerA);
  const std::string file = dir / "chain.TESTNET.json";
  std::string text = json::indent(encodeChainFile(c.Blocks()));
  // The third block's "bits" (7 for digibyte at height 2; 10 at heights 1 and 3).
  size_t pos = text.rfind("\"bits\": 10");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 10, "\"bits\": 12");
  writeText(file, text);
  EXPECT_EQ(loadChain(file, kNow).err.message(), "replay block 3: incorrect engine or target bits");
}

TEST_F(ChainTest, DecodeBlocksRepeatedKeyDecodesOver) {
  std::string network;
  std::vector<BlockPtr> blocks;
  Error err = decodeChainFile(R"({"blocks":[{"height":1,"nonce":5},{"height":2}],"blocks":[{"height":7}]})", network,
                              blocks);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->Height, 7);
  EXPECT_EQ(blocks[0]->Nonce, 5u) << "like any list field, the second list is read over the first";
  EXPECT_TRUE(decodeChainFile(R"({"blocks":{}})", network, blocks));
  EXPECT_TRUE(decodeChainFile(R"([])", network, blocks));
}

// Local chains and candidates for fork choice: a shared prefix and two endings.
class ForkTest : public ChainTest {
 protected:
  // `base` extended by n blocks mined to `miner` at later timestamps.
  Chain extended(const Chain& base, int n, const std::string& miner, int64_t start) {
    Chain c = base;
    for (int i = 0; i < n; ++i) EXPECT_FALSE(extend(c, miner, {}, start + i));
    return c;
  }
  void expectUntouched(Chain& local, const std::vector<BlockPtr>& candidate, bool expectError,
                       const std::string& message = "") {
    const std::string tip = local.Tip();
    const auto blocks = local.Blocks();
    const State state = local.state().clone();
    auto r = local.ReplaceIfStronger(candidate, kNow + 100);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(static_cast<bool>(r.err), expectError);
    if (expectError) {
      EXPECT_EQ(r.err.message(), message);
    }
    EXPECT_EQ(local.Tip(), tip);
    EXPECT_EQ(local.Blocks(), blocks);
    EXPECT_EQ(local.state(), state);
  }
};

TEST_F(ForkTest, LongerEqualAndShorterCandidates) {
  Chain shared = chainOf(3, minerA);
  Chain a = extended(shared, 2, minerA, kNow + 10);
  Chain b = extended(shared, 2, minerB, kNow + 10);
  ASSERT_EQ(a.Height(), 5);
  ASSERT_NE(a.Tip(), b.Tip());
  Chain& smaller = a.Tip() < b.Tip() ? a : b;
  Chain& larger = a.Tip() < b.Tip() ? b : a;

  Chain local = larger;
  expectUntouched(local, prefix(smaller.Blocks(), 4), false);   // shorter
  expectUntouched(local, larger.Blocks(), false);              // the same chain
  expectUntouched(local, {}, false);                           // empty
  Chain otherLocal = smaller;
  expectUntouched(otherLocal, larger.Blocks(), false);   // equal length, larger tip

  const Chain* identity = &local;
  auto r = local.ReplaceIfStronger(smaller.Blocks(), kNow + 100);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(identity, &local);
  EXPECT_EQ(local.Tip(), smaller.Tip());
  EXPECT_EQ(local.state(), smaller.state());
  EXPECT_EQ(local.Hashes(), smaller.Hashes());

  Chain longer = extended(larger, 1, minerB, kNow + 20);
  ASSERT_TRUE(local.ReplaceIfStronger(longer.Blocks(), kNow + 100).value);
  EXPECT_EQ(local.Height(), 6);
}

TEST_F(ForkTest, CheckpointMustAgree) {
  Chain local = chainOf(5, minerA);
  // Differs from block 3 on (shares blocks 1-2): longer, yet refused.
  Chain other = extended(chainOf(2, minerA), 4, minerB, kNow + 10);
  ASSERT_EQ(other.Height(), 6);
  expectUntouched(local, other.Blocks(), true, "locked dual-confirmation checkpoint differs");
  // A candidate that fails replay is refused with the replay error.
  Chain good = extended(local, 1, minerB, kNow + 10);
  auto broken = good.Blocks();
  Block last = *broken.back();
  last.Nonce += 1;
  while (validWork(last)) ++last.Nonce;
  broken.back() = std::make_shared<const Block>(last);
  expectUntouched(local, broken, true, "replay block 6: invalid proof of work");
  std::vector<BlockPtr> tooMany(30001, broken[0]);
  std::copy(local.Blocks().begin(), local.Blocks().end(), tooMany.begin());
  expectUntouched(local, tooMany, true, "testnet max 30000 blocks");
}

TEST_F(ForkTest, NoCheckpointBelowThreeBlocks) {
  Chain empty;
  Chain any = chainOf(2, minerB, 3);
  ASSERT_TRUE(empty.ReplaceIfStronger(any.Blocks(), kNow + 100).value);
  EXPECT_EQ(empty.Tip(), any.Tip());

  Chain two = chainOf(2, minerA);
  Chain unrelated = chainOf(3, minerB, 2);
  ASSERT_NE(two.Hashes()[0], unrelated.Hashes()[0]);
  auto r = two.ReplaceIfStronger(unrelated.Blocks(), kNow + 100);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(two.Tip(), unrelated.Tip());
}

// The fixture: 30,000 blocks by two wallets, transfers in the last thousand.
TEST(FixtureChain, LoadsWithTheExpectedTip) {
  const std::string src = std::string(KESTREL_FIXTURES_DIR) + "/chain-30000";
  TempDir dir;
  fs::copy(src, dir.path(), fs::copy_options::recursive);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string file = dir / "chain.TESTNET.json";
  const int64_t now = std::time(nullptr);
#ifndef KESTREL_SANITIZED
  auto c = loadChain(file, now);
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.value.Height(), 30000);
  EXPECT_EQ(c.value.Tip(), "00b6237e176a7e41299d168d2b66251aee1ca17e0b0f87a6be801064a2c68d11");
  EXPECT_EQ(c.value.LockedHeight(), 29998);
  auto w = loadWallet(dir / "wallet.TESTNET.json");
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_FALSE(c.value.Spendable(w.value.Address).empty());
#else
  // Sanitized builds replay a prefix; the next block's parent link checks its tip.
  std::string network;
  std::vector<BlockPtr> blocks;
  ASSERT_FALSE(decodeChainFile(readFile(file).value, network, blocks));
  ASSERT_EQ(blocks.size(), 30000u);
  auto c = replay(prefix(blocks, 2000), now);
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.value.Tip(), blocks[2000]->Previous);
#endif
  // Loading never writes: the copy is byte for byte the fixture.
  EXPECT_EQ(readFile(file).value, readFile(src + "/chain.TESTNET.json").value);
}

}  // namespace
}  // namespace kestrel
