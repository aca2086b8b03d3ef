// Nodes that were apart: two groups that mined apart, each deeper than the checkpoint,
// become one network on the longer chain once joined, and the transfers confirmed only on
// the losing side are pending again where they still apply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/spend.h"
#include "p2p_test_fixture.h"

namespace kestrel {
namespace {

using test::NetNode;
using test::waitUntil;

TEST_F(P2PTest, TwoGroupsThatMinedApartJoinOnTheLongerChain) {
  NetNode& a = node("a");
  NetNode& b = node("b");
  NetNode& c = node("c");
  NetNode& d = node("d");
  // Three blocks both groups share.
  mine(a, 3);
  ASSERT_FALSE(c.node->receiveChain(a.node->currentBlocks()).err);
  ASSERT_EQ(c.tip(), a.tip());

  // On a's side: a payment from a block both share, confirmed there, then more blocks:
  // a's side forks four blocks deep, past the checkpoint of c's side.
  const auto tx = makeSpend(a.node->wallet(), a.node->spendable(a.node->wallet().Address), test::kOtherAddress,
                            kUnitsPerCoin, 1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  const std::string txid = transactionID(tx.value);
  ASSERT_FALSE(a.node->submitTransaction(tx.value, ""));
  mine(a, 4);
  ASSERT_FALSE(a.pending(txid));
  // c's side mines six blocks of its own: the longer chain.
  mine(c, 6);
  ASSERT_EQ(a.height(), 7);
  ASSERT_EQ(c.height(), 9);

  listen(a);
  listen(c);
  b.dial(a.endpoint());
  d.dial(c.endpoint());
  ASSERT_TRUE(waitUntil([&] { return b.tip() == a.tip() && d.tip() == c.tip(); })) << allLog();

  // Joined: every node ends on c's chain; a's side gives up the four blocks it mined.
  b.dial(c.endpoint());
  ASSERT_TRUE(waitUntil([&] {
    for (NetNode* n : {&a, &b, &d})
      if (n->tip() != c.tip()) return false;
    return true;
  })) << allLog();
  EXPECT_EQ(a.height(), 9);
  EXPECT_EQ(countLogged("checkpoint differs"), 0u) << allLog();
  // The payment spends an output both chains hold: it is pending again on a's side, and
  // the next block a mines confirms it on the joined chain.
  EXPECT_TRUE(waitUntil([&] { return a.pending(txid) && b.pending(txid); })) << allLog();
  mine(a, 1);
  EXPECT_FALSE(a.pending(txid));
  ASSERT_TRUE(waitUntil([&] { return c.height() == 10 && c.tip() == a.tip() && d.tip() == a.tip(); })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return !b.pending(txid); })) << allLog();
}

}  // namespace
}  // namespace kestrel
