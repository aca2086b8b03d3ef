// A running node (real gpg, real TLS on loopback) takes from a peer the blocks of a chain
// in which an output of a small-order key, written in a non-canonical encoding, is spent
// with a signature made without any private key: the node reads such keys as the other
// nodes do.

#include <gtest/gtest.h>

#include "consensus/hash.h"
#include "consensus/pow.h"
#include "support/network/p2p/net_nodes.h"
#include "support/consensus/small_order_keys.h"

namespace kestrel {
namespace {

using test::LogCapture;
using test::NetNode;
using test::ScriptedPeer;
using test::TempDir;
using test::TestIdentity;
using test::waitUntil;

std::string allLines(const LogCapture& log) {
  std::string s;
  for (const auto& l : log.lines()) s += l + "\n";
  return s;
}

bool logged(const LogCapture& log, const std::string& text) {
  return waitUntil([&] {
    for (const auto& l : log.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

TEST(KeylessSpend, APeersBlockSpendingASmallOrderKeyOutputIsAccepted) {
  TempDir root;
  LogCapture log;
  // (0,-1) written ecff..ff: y = p - 1 with the sign bit set on x = 0.
  const test::SmallOrderKey& key = test::nonCanonicalSmallOrderKeys().front();
  ASSERT_EQ(key.hex, "ec" + std::string(62, 'f'));

  // Block 1 pays the key's address, block 2 lets that coinbase mature, block 3 spends it.
  std::vector<BlockPtr> blocks = {test::nextBlock({}, test::keyAddress(key))};
  blocks.push_back(test::nextBlock(blocks, test::kOtherAddress));
  Transaction spend;
  spend.Kind = "transfer";
  spend.Inputs = std::vector<Input>{Input{test::coinbaseID(*blocks[0]), 0, "", ""}};
  spend.Outputs =
      std::vector<Output>{Output{blocks[0]->Transactions->at(0).Outputs->at(0).Amount, test::kOtherAddress}};
  ASSERT_TRUE(test::signWithoutKey(spend, key));
  BlockPtr spending = test::nextBlock(blocks, test::kOtherAddress, {spend});
  ASSERT_EQ(spending->Transactions->size(), 2u);

  NetNode n(root / "n");
  n.listen();
  ASSERT_TRUE(logged(log, "P2P " + n.endpoint() + " | ")) << allLines(log);
  TestIdentity id(root / "s");
  ScriptedPeer s(id.id);
  ASSERT_FALSE(s.connect(n.endpoint()));
  ASSERT_FALSE(s.authenticate());

  WireMessage chain;
  chain.Kind = "chain";
  chain.Blocks = blocks;
  ASSERT_FALSE(s.sendMsg(chain));
  ASSERT_TRUE(waitUntil([&] { return n.height() == 2; })) << allLines(log);

  WireMessage block;
  block.Kind = "block";
  block.Blk = *spending;
  ASSERT_FALSE(s.sendMsg(block));
  ASSERT_TRUE(waitUntil([&] { return n.tip() == blockHash(*spending); })) << allLines(log);
  EXPECT_EQ(n.height(), 3);
  const std::string spent = transactionID(spend);
  bool paid = false;
  for (const AvailableUTXO& u : n.node->spendable(test::kOtherAddress)) paid |= u.TxID == spent && u.Index == 0;
  EXPECT_TRUE(paid) << "the spend's output is the recipient's";
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("rejected"), std::string::npos) << l;
}

}  // namespace
}  // namespace kestrel
