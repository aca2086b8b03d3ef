// Chains whose one "chain" line would be just under, just over and far over the line
// limit: the first 29,000 fixture blocks and one block of large transfers on top. A node of
// this program on the first 15,000 blocks reaches the tip of each; a peer of the plain
// protocol gets the chain line while it fits, else the blocks above its own tip as "block"
// lines, and nothing when its tip is not in the chain (said once). Every line is read
// with the line limit, so no line sent passes it.
//
// Release only (see full_chain_fixture.h).

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "consensus/codec.h"
#include "consensus/pow.h"
#include "full_chain_fixture.h"
#include "p2p_test_fixture.h"
#include "support/consensus/next_blocks.h"
#include "support/store/fixture_wallets.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::NetNode;
using test::ScriptedPeer;
using test::TestIdentity;
using test::waitUntil;

constexpr size_t kBase = 29000;

// The length of the "chain" line of blocks (line feed included).
size_t chainLineSize(const std::vector<BlockPtr>& blocks) {
  WireMessage m;
  m.Kind = "chain";
  m.Blocks = blocks;
  return encodeWire(m).size() + 1;
}

// The first kBase fixture blocks as a chain (replayed once per process).
const Chain& baseChain() {
  static const Chain chain = [] {
    ReplayOptions options;
    options.pool = &ThreadPool::shared();
    Result<Chain> c = replay(std::vector<BlockPtr>(fixtureChain().begin(), fixtureChain().begin() + kBase),
                             test::wallClock(), options);
    EXPECT_FALSE(c.err) << c.err.message();
    return std::move(c.value);
  }();
  return chain;
}

// The base chain and one block of transfers from the fixture's miner (spending the
// coinbases of blocks 1, 2, ... in turn, fee 0), whose "chain" line is `target` bytes give
// or take 600.
std::vector<BlockPtr> chainOfLine(size_t target) {
  const WalletFile miner = test::fixtureWallet();
  const std::string to = test::fixtureSecondWallet().Address;
  const Chain& base = baseChain();
  size_t coinbase = 0;  // the next block whose coinbase is spent
  auto transfer = [&](size_t inputs, size_t outputs) {
    std::vector<std::pair<std::string, int64_t>> spend;
    for (size_t i = 0; i < inputs; ++i) spend.emplace_back(test::coinbaseID(*base.blocks()[coinbase++]), 0);
    const int64_t amount = kBaseSubsidy * static_cast<int64_t>(inputs) / static_cast<int64_t>(outputs);
    return test::signedTransfer(miner, spend, std::vector<Output>(outputs, Output{amount, to}));
  };
  const int64_t now = test::wallClock();
  Result<Block> empty = base.candidate(miner.Address, {}, now);
  EXPECT_FALSE(empty.err);
  // The bytes the transfers (each with its comma) must add.
  const size_t fixed = chainLineSize(base.blocks()) + 1 + encode(empty.value).size();
  EXPECT_LT(fixed, target);
  size_t rest = target - fixed;
  std::vector<Transaction> txs;
  const size_t full = encode(transfer(100, 100)).size() + 1;
  coinbase -= 100;  // that one was only measured
  const size_t smallest = encode(transfer(1, 1)).size() + 1;
  const size_t perInput = encode(transfer(2, 1)).size() + 1 - smallest;
  coinbase -= 3;
  while (rest >= full + smallest) {
    txs.push_back(transfer(100, 100));
    rest -= full;
  }
  while (rest >= smallest) {
    const size_t inputs = std::min<size_t>(100, 1 + (rest - smallest) / perInput);
    txs.push_back(transfer(inputs, 1));
    rest -= encode(txs.back()).size() + 1;
  }
  Result<Block> candidate = base.candidate(miner.Address, txs, now);
  EXPECT_FALSE(candidate.err) << candidate.err.message();
  Result<Block> found = mine(candidate.value, 4000000);
  EXPECT_FALSE(found.err);
  std::vector<BlockPtr> blocks = base.blocks();
  blocks.push_back(std::make_shared<const Block>(found.value));
  return blocks;
}

TEST_F(FullChainTest, ChainsOfEverySizeReachNodesOfThisProgramAndWhatFitsReachesOthers) {
  const struct {
    const char* name;
    size_t target;
  } cases[] = {
      {"a line 1 KB under the limit", kMaxWireLine - 1024},
      {"a line 1 KB over the limit", kMaxWireLine + 1024},
      {"a line of 16 MB", 16000000},
  };
  const TestIdentity plainId(root / "plain"), forkId(root / "fork");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::vector<BlockPtr> chain = chainOfLine(c.target);
    const size_t line = chainLineSize(chain);
    ASSERT_LT(line > c.target ? line - c.target : c.target - line, 600u) << line;
    const bool fits = line <= kMaxWireLine;
    const std::string r = std::to_string(round++);
    NetNode& full = nodeOf("full" + r, chain);
    listen(full);

    // A node of this program far behind takes it in pieces.
    NetNode& behind = nodeWith("behind" + r, 15000);
    behind.dial(full.endpoint());
    EXPECT_TRUE(waitUntil([&] { return behind.tip() == full.tip(); }, 120s)) << allLog();
    EXPECT_EQ(count("session ended"), 0u) << allLog();

    // A peer of the plain protocol on the first 15,000 blocks: the chain line when it
    // fits, else the blocks above its tip, each on its own line.
    ScriptedPeer plain(plainId.id);
    ASSERT_FALSE(plain.connect(full.endpoint()));
    if (fits) {
      std::vector<BlockPtr> first;
      ASSERT_FALSE(plain.authenticate(&first));
      ASSERT_EQ(first.size(), chain.size());
      EXPECT_EQ(encode(*first.back()), encode(*chain.back()));
    } else {
      ASSERT_FALSE(plain.exchangeHello(plain.ownHello()));
      ASSERT_FALSE(plain.sendProof(plain.proofSignature()));
      ASSERT_EQ(plain.readMsg().value.Kind, "proof");
      WireMessage own;
      own.Kind = "chain";
      own.Blocks.assign(fixtureChain().begin(), fixtureChain().begin() + 15000);
      ASSERT_FALSE(plain.sendMsg(own));
      for (size_t h = 15001; h <= chain.size(); ++h) {
        Result<WireMessage> m = plain.readMsg();
        ASSERT_FALSE(m.err) << "block " << h << ": " << m.err.message();
        ASSERT_EQ(m.value.Kind, "block");
        ASSERT_EQ(m.value.Blk->Height, static_cast<int64_t>(h));
        if (h == chain.size()) EXPECT_EQ(blockHash(*m.value.Blk), full.tip());
      }
    }
    EXPECT_TRUE(probeAnswered(plain));

    // A peer of the plain protocol on a fork: nothing it could take, said once.
    ScriptedPeer fork(forkId.id);
    ASSERT_FALSE(fork.connect(full.endpoint()));
    ASSERT_FALSE(fork.exchangeHello(fork.ownHello()));
    ASSERT_FALSE(fork.sendProof(fork.proofSignature()));
    ASSERT_EQ(fork.readMsg().value.Kind, "proof");
    if (fits) ASSERT_EQ(fork.readMsg().value.Kind, "chain");
    WireMessage other;
    other.Kind = "chain";
    other.Blocks = test::extend(std::vector<BlockPtr>(fixtureChain().begin(), fixtureChain().begin() + 10),
                                test::kOtherAddress, 1);
    ASSERT_FALSE(fork.sendMsg(other));
    // Asked again: as ever, a chain sent at this tip is not sent twice; one that cannot be
    // sent is not said twice.
    ASSERT_FALSE(fork.sendLine(R"({"kind":"getchain"})"));
    if (!fits) {
      EXPECT_TRUE(waitUntil([&] { return count("chain not sent to peer ") == 1; })) << allLog();
      EXPECT_EQ(count("chain not sent to peer 127.0.0.1:"), 1u) << allLog();
      EXPECT_EQ(count(" identity " + forkId.id.Fingerprint + ": its \"chain\" line of " + std::to_string(line) +
                      " bytes is over the 12582912-byte line limit, and the peer's tip (height 11) is not a block of "
                      "this chain"),
                1u)
          << allLog();
    }
    EXPECT_TRUE(probeAnswered(fork));
    EXPECT_EQ(count("chain not sent to peer "), fits ? 0u : 1u) << allLog();
    EXPECT_EQ(count(": a \""), 0u) << "no line over the limit was tried\n" << allLog();
    EXPECT_EQ(count("session ended"), 0u) << allLog();
    for (auto& n : nodes_) n->shutDown();
    nodes_.clear();
  }
}

}  // namespace
}  // namespace kestrel
