// What a node counts as things happen (node_metrics.h), and the gauges read at a scrape.
// The families are the process's: each test compares counts before and after.
#include <gtest/gtest.h>

#include "consensus/codec.h"
#include "consensus/hash.h"
#include "network/node/node_metrics.h"
#include "network/node/node_fixture.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::signedTransfer;

class NodeMetricsTest : public test::NodeTest {};

TEST_F(NodeMetricsTest, BlocksAreCountedByEngineAndSourceAndRefusalsByReason) {
  NodeMetrics& m = nodeMetrics();
  const uint64_t minedBitcoin = m.blocksAccepted.with({"bitcoin", "mined"}).value();
  const uint64_t minedDigibyte = m.blocksAccepted.with({"digibyte", "mined"}).value();
  const uint64_t fromPeers = m.blocksAccepted.with({"bitcoin", "peer"}).value();
  const uint64_t stale = m.blocksRefused.with({"stale"}).value();
  const uint64_t invalid = m.blocksRefused.with({"invalid"}).value();
  // The tries of both engines are added up because the blocks mined below alternate between them.
  const uint64_t nonces = m.noncesTried.with({"bitcoin"}).value() + m.noncesTried.with({"digibyte"}).value();

  mineBlocks(3);  // heights 1 and 3 by bitcoin, 2 by digibyte
  EXPECT_EQ(m.blocksAccepted.with({"bitcoin", "mined"}).value() - minedBitcoin, 2u);
  EXPECT_EQ(m.blocksAccepted.with({"digibyte", "mined"}).value() - minedDigibyte, 1u);
  // Mined blocks must not show up under the peer source as well.
  EXPECT_EQ(m.blocksAccepted.with({"bitcoin", "peer"}).value(), fromPeers);
  // At least the nonce of each block found, plus one for nonce 0.
  uint64_t found = 0;
  // The search counts up from 0, so a block with nonce 41 took 42 tries. The sum over the three
  // blocks has to match the counters exactly.
  for (const BlockPtr& b : node->currentBlocks()) found += b->Nonce + 1;
  EXPECT_EQ(m.noncesTried.with({"bitcoin"}).value() + m.noncesTried.with({"digibyte"}).value() - nonces, found);

  // Each refusal is a debug line with its reason.
  setLogLevel(LogLevel::kDebug);
  // Drops the lines logged while mining, so that the two refusals are the only lines left to
  // count.
  log.clear();
  const BlockPtr second = node->currentBlocks().at(1);
  // Block 2 lies below the tip at height 3, which makes it stale even though the node already
  // holds this very block.
  EXPECT_TRUE(node->receiveBlock(second).is(ErrorCode::kStale));
  EXPECT_EQ(m.blocksRefused.with({"stale"}).value() - stale, 1u);
  // Blocks are shared as const, so a copy of the tip is altered. Its previous hash still names
  // block 2, which cannot fit at height 4.
  Block bad = *node->currentBlocks().back();
  bad.Height = 4;  // the next height, but linked to nothing and of the wrong engine
  EXPECT_TRUE(node->receiveBlock(std::make_shared<const Block>(bad)));
  EXPECT_EQ(m.blocksRefused.with({"invalid"}).value() - invalid, 1u);
  // Put back before the first ASSERT that follows, so a failure there does not leave the debug
  // level on for later tests.
  setLogLevel(LogLevel::kInfo);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find("digibyte block #2 " + blockHash(*second).substr(0, 12) +
                                " refused (stale): stale block"),
            std::string::npos)
      << log.lines()[0];
  EXPECT_NE(log.lines()[1].find("block #4 "), std::string::npos) << log.lines()[1];
  EXPECT_NE(log.lines()[1].find(" refused (invalid): "), std::string::npos) << log.lines()[1];
}

TEST_F(NodeMetricsTest, TransfersAreCountedAdmittedOrByTheReasonOfTheirRefusal) {
  NodeMetrics& m = nodeMetrics();
  mineBlocks(3);
  const uint64_t admitted = m.transfersAdmitted.with({}).value();
  const uint64_t duplicate = m.transfersRefused.with({"duplicate"}).value();
  const uint64_t invalid = m.transfersRefused.with({"invalid"}).value();
  Transaction tx = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{100000000, kOtherAddress}});
  // Spends the same coinbase as tx with another amount. It has its own ID, so it is refused as
  // invalid and not as a duplicate.
  Transaction conflict = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{200000000, kOtherAddress}});
  setLogLevel(LogLevel::kDebug);
  // The lines from mining are cleared, leaving just what the three admissions write.
  log.clear();
  ASSERT_FALSE(node->admitTx(tx));
  EXPECT_TRUE(node->admitTx(tx));
  EXPECT_TRUE(node->admitTx(conflict));
  setLogLevel(LogLevel::kInfo);
  ASSERT_EQ(log.lines().size(), 2u);  // the admission says nothing
  EXPECT_EQ(log.count("transfer " + transactionID(tx) + " refused (duplicate): "), 1u) << log.lines()[0];
  EXPECT_EQ(log.count("transfer " + transactionID(conflict) + " refused (invalid): "), 1u) << log.lines()[1];
  // Three attempts move three different counters by one each, so no attempt is counted twice.
  EXPECT_EQ(m.transfersAdmitted.with({}).value() - admitted, 1u);
  EXPECT_EQ(m.transfersRefused.with({"duplicate"}).value() - duplicate, 1u);
  EXPECT_EQ(m.transfersRefused.with({"invalid"}).value() - invalid, 1u);

  // Gauges give the present state, unlike the counters, so they are compared with plain values and
  // not with differences.
  const NodeGauges g = node->gauges();
  EXPECT_EQ(g.height, 3);
  EXPECT_EQ(g.tipTimestamp, node->currentBlocks().back()->Timestamp);
  EXPECT_EQ(g.mempoolCount, 1);
  // The encoded size of the one admitted transfer; the two refused ones add nothing.
  EXPECT_EQ(g.mempoolBytes, static_cast<int64_t>(encode(tx).size()));
  // The fixture opens the node offline, so there are no peers in either direction.
  EXPECT_EQ(g.inboundPeers + g.outboundPeers, 0);
}

}  // namespace
}  // namespace kestrel
