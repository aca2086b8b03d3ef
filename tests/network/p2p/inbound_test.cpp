// The listener's inbound slots on their own: which authenticated peer gives its slot up
// to a newcomer, and who then gives the admission token back.

#include <gtest/gtest.h>

#include "network/p2p/inbound.h"
#include "network/transport/socket_conn.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Conn> someConn() {
  auto ends = SocketConn::pair();
  EXPECT_FALSE(ends.err);
  return ends.value.first;
}

TEST(InboundSlots, TheAuthenticatedPeerSilentLongestGivesItsTokenToTheCaller) {
  auto slots = InboundSlots::make();
  // Opened first, so the oldest, but still in its handshake: never chosen.
  auto handshaking = slots->open();
  auto a = slots->open(), b = slots->open(), c = slots->open();
  const auto ca = someConn(), cb = someConn(), cc = someConn();
  a->authenticated(ca, "a:1");
  b->authenticated(cb, "b:2");
  c->authenticated(cc, "c:3");
  a->heard();  // a spoke last: b is now the one silent longest, then c

  EXPECT_FALSE(slots->evictSilent(1h)) << "nobody has been silent for an hour";
  EXPECT_EQ(slots->size(), 4u);

  auto first = slots->evictSilent(0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->addr, "b:2");
  EXPECT_EQ(first->conn, cb);
  EXPECT_GE(first->silence, 0s);
  EXPECT_EQ(slots->size(), 3u);

  auto second = slots->evictSilent(0s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->addr, "c:3");

  // An evicted slot's token went to the newcomer; the others still hold theirs.
  EXPECT_FALSE(slots->close(b));
  EXPECT_FALSE(slots->close(c));
  EXPECT_TRUE(slots->close(a));
  EXPECT_FALSE(slots->evictSilent(0s)) << "only a peer in its handshake is left";
  EXPECT_TRUE(slots->close(handshaking));
  EXPECT_EQ(slots->size(), 0u);
}

TEST(InboundSlots, ASlotClosedByItsSessionIsNeverEvicted) {
  auto slots = InboundSlots::make();
  auto a = slots->open(), b = slots->open();
  a->authenticated(someConn(), "a:1");
  b->authenticated(someConn(), "b:2");
  EXPECT_TRUE(slots->close(a));  // a's session ended on its own first
  auto evicted = slots->evictSilent(0s);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->addr, "b:2");
  EXPECT_FALSE(slots->evictSilent(0s));
}

}  // namespace
}  // namespace kestrel
