// The status route and the dashboard's block list are served from what was built for the
// current chain tip: their bytes must stay those of a computation from scratch while
// blocks arrive, payments are admitted, peers come and the chain is replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "consensus/pow.h"
#include "consensus/spend.h"
#include "dashboard/dashboard.h"
#include "network/api/control_api.h"
#include "network/node/miner.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

// The status as the node computed it before it kept a summary per tip: every member read
// under one lock, the wallet's sums by walking every unspent output.
NodeStatus statusFromScratch(Node& node) {
  NodeStatus s;
  ReaderLock lock(NodeTestAccess::mutex(node));
  const Chain& chain = NodeTestAccess::chain(node);
  const std::string& wallet = node.wallet().Address;
  const int64_t next = chain.height() + 1;
  for (const auto& [key, u] : chain.state().UTXOs) {
    if (u.Owner != wallet) continue;
    s.walletBalance += u.Amount;
    if (!u.Coinbase || next - u.CreatedHeight >= 2) s.walletSpendable += u.Amount;
  }
  for (const auto& [fingerprint, peer] : NodeTestAccess::peers(node)) s.authenticatedPeers.push_back(fingerprint);
  std::sort(s.authenticatedPeers.begin(), s.authenticatedPeers.end());
  s.blockHeight = chain.height();
  s.chainTip = chain.tip();
  s.lockedHeight = chain.lockedHeight();
  s.mempool = static_cast<int64_t>(NodeTestAccess::mempool(node).size());
  s.pgpPeerCount = static_cast<int64_t>(NodeTestAccess::peers(node).size());
  s.mintedBitcoin = chain.state().Minted.at(kEngineBitcoin);
  s.mintedDigibyte = chain.state().Minted.at(kEngineDigibyte);
  s.mining = node.mining();
  s.nextEngine = engineForHeight(s.blockHeight + 1);
  s.pgpFingerprint = node.pgp() ? node.pgp()->Fingerprint : "";
  s.wallet = wallet;
  return s;
}

class StatusSummaryTest : public ::testing::Test {
 protected:
  // The served status and block list against fresh computations, twice (the second
  // request is answered from what the first one built).
  void expectCurrent(const std::string& step) {
    const std::string status = encodeStatus(statusFromScratch(*node)) + "\n";
    const std::string blocks = recentBlocksJSON(node->currentBlocks()) + "\n";
    for (int round = 0; round < 2; ++round) {
      RawReply st = rawRequest(server->port(), "GET", "/status");
      ASSERT_EQ(st.status, 200) << step;
      EXPECT_EQ(st.body, status) << step << " round " << round;
      RawReply bl = rawRequest(server->port(), "GET", "/blocks");
      ASSERT_EQ(bl.status, 200) << step;
      EXPECT_EQ(bl.body, blocks) << step << " round " << round;
    }
  }

  TempDir dir;
  std::shared_ptr<Node> node = makeNode(20, dir.path());
  std::unique_ptr<ServerThread> server = std::make_unique<ServerThread>(*node);
};

TEST_F(StatusSummaryTest, StatusBytesMatchAFreshComputationThroughEveryChange) {
  expectCurrent("fixture prefix");

  // Blocks arriving one by one (the fixture's, mined to this node's wallet).
  const std::vector<BlockPtr> fixture = fixtureBlocks(25);
  for (size_t i = 20; i < 25; ++i) {
    ASSERT_FALSE(node->receiveBlock(fixture[i]));
    expectCurrent("block " + std::to_string(i + 1));
  }

  // A payment admitted: the mempool member changes at the same tip.
  const WalletFile second = fixtureSecondWallet();
  Result<Transaction> pay =
      makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(0)}, second.Address, 100000000, 1000);
  ASSERT_FALSE(pay.err) << pay.err.message();
  ASSERT_FALSE(node->admitTx(pay.value));
  expectCurrent("payment admitted");

  // A peer registered: the peer members change at the same tip.
  auto peer = std::make_shared<Peer>(nullptr, "127.0.0.1:40001", "00112233445566778899AABBCCDDEEFF00112233");
  ASSERT_EQ(node->registerPeer(peer, false), Node::PeerAdmission::kRegistered);
  expectCurrent("peer registered");

  // The chain replaced by a longer branch from block 24 that pays the other wallet: the
  // wallet's sums, tip, heights and issuance all change.
  std::vector<BlockPtr> branch = test::extend(fixtureBlocks(24), second.Address, 3);
  Result<bool> adopted = node->receiveChain(branch);
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  ASSERT_TRUE(adopted.value);
  ASSERT_EQ(node->height(), 27);
  expectCurrent("chain replaced");

  // The peer leaves (it has no session, so nothing may be sent to it), then a block is
  // mined on the new chain, with the payment if it still applies.
  node->unregisterPeer(peer);
  expectCurrent("peer gone");
  ASSERT_FALSE(Miner(*node).mineOne());
  expectCurrent("block mined");
}

}  // namespace
}  // namespace kestrel
