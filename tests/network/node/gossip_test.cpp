#include <gtest/gtest.h>

#include "base/mutex.h"
#include "network/node/node.h"
#include "network/transport/socket_conn.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

struct Wired {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<SocketConn> far;
};

Wired addPeer(Node& node, const std::string& fingerprint) {
  auto ends = SocketConn::pair();
  EXPECT_FALSE(ends.err);
  Wired w{std::make_shared<Peer>(ends.value.first, "127.0.0.1:" + fingerprint, fingerprint), ends.value.second};
  MutexLock lock(NodeTestAccess::mutex(node));
  NodeTestAccess::peers(node)[fingerprint] = w.peer;
  return w;
}

// The bytes that arrive at the far end within a short wait.
std::string drain(SocketConn& far) {
  std::string got;
  char buf[4096];
  for (;;) {
    far.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    Result<size_t> r = far.read(buf, sizeof buf);
    if (r.err || r.value == 0) return got;
    got.append(buf, r.value);
  }
}

TEST(Gossip, ReachesEveryPeerButTheExcludedOne) {
  Node node;
  std::vector<Wired> peers = {addPeer(node, "AAA"), addPeer(node, "BBB"), addPeer(node, "CCC")};
  WireMessage m;
  m.Kind = "tx";
  const std::string line = encodeWire(m) + "\n";

  node.gossip("BBB", m);
  EXPECT_EQ(drain(*peers[0].far), line);
  EXPECT_EQ(drain(*peers[1].far), "");
  EXPECT_EQ(drain(*peers[2].far), line);

  node.gossip("", m);
  for (Wired& w : peers) EXPECT_EQ(drain(*w.far), line);
}

// A peer whose connection takes no more lines fails once: one "peer send error" line, its
// connection closed (so its session ends), and later gossip passes it by in silence while
// the others still get every line.
TEST(Gossip, APeerThatCannotBeWrittenFailsOnceAndTheOthersGoOn) {
  test::LogCapture log;
  Node node;
  Wired good = addPeer(node, "AAA");
  Wired bad = addPeer(node, "BBB");
  bad.peer->conn->close();
  WireMessage m;
  m.Kind = "block";
  node.gossip("", m);
  EXPECT_TRUE(test::waitUntil([&] { return log.count("peer send error 127.0.0.1:BBB: ") == 1; }));
  EXPECT_EQ(drain(*good.far), encodeWire(m) + "\n");
  node.gossip("", m);
  EXPECT_EQ(drain(*good.far), encodeWire(m) + "\n");
  EXPECT_EQ(log.count("peer send error"), 1u);
  EXPECT_TRUE(bad.peer->failure());
}

}  // namespace
}  // namespace kestrel
