// Who gets the node's budget for long lines when peers compete for it: an inbound line
// still arriving gives way to a dialled peer's, an inbound peer pinned at a dialled
// endpoint uses the room kept for dialled peers, and eight inbound peers that trickle long
// lines do not keep a dialled peer's 30,000-block chain out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "p2p_test_fixture.h"
#include "store/chain_file.h"
#include "store/pins_file.h"
#include "support/network/p2p/listed_peer.h"
#include "support/store/fixture_chain_file.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::freeEndpoint;
using test::ListedServerPeer;
using test::NetNode;
using test::ScriptedPeer;
using test::waitUntil;

// A ping whose padding makes it `size` bytes long (unknown keys are ignored).
std::string paddedPing(size_t size) {
  const std::string head = R"({"kind":"ping","padding":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// A dialled peer's long line needs room that an inbound peer's unfinished line holds: the
// inbound line gives way (its session ends saying so) and the dialled line is read.
TEST_F(P2PTest, AnInboundLineStillArrivingGivesWayToADialledPeersLine) {
  NetConfig config = test::testNetConfig();
  // Room for one line of up to 256 KiB, none of it reserved: inbound and dialled peers
  // compete for all of it.
  config.budget = std::make_shared<MessageBudget>(MessageBudget::Options{size_t{256} << 10, 0, 10s});
  NetNode& n = node("n", freeEndpoint(), config);
  listen(n);

  const PGPIdentity& inboundId = identity("inbound");
  ScriptedPeer inbound(inboundId);
  ASSERT_FALSE(inbound.connect(n.endpoint()));
  ASSERT_FALSE(inbound.authenticate());
  const std::string inboundLine = paddedPing(200000) + "\n";
  ASSERT_FALSE(inbound.conn().writeAll(inboundLine.substr(0, 150000)));
  ASSERT_TRUE(waitUntil([&] { return config.budget->held() == size_t{256} << 10; }));

  const PGPIdentity& dialledId = identity("dialled");
  ListedServerPeer dialled(dialledId, paddedPing(200000));
  ASSERT_FALSE(dialled.start());
  n.dial(dialled.endpoint());
  EXPECT_TRUE(
      logged("identity " + inboundId.Fingerprint + " session ended: read failed: gave way to a dialled or pinned peer"))
      << allLog();
  EXPECT_TRUE(inbound.closedByNode());
  EXPECT_TRUE(waitUntil([&] { return dialled.linesWritten() == 1; })) << allLog();
  // The dialled peer's line was read whole and handled: its room is back and its session
  // is up.
  EXPECT_TRUE(waitUntil([&] { return config.budget->held() == 0; }));
  EXPECT_TRUE(n.hasPeer(dialledId.Fingerprint));
  EXPECT_TRUE(dialled.failures().empty());
}

// An inbound peer whose identity this node has pinned at an endpoint it dials reads from
// the reserved room, as a dialled peer does; a stranger only from the rest.
TEST_F(P2PTest, AnInboundPeerThatIsPinnedUsesTheReservedRoom) {
  const PGPIdentity& pinned = identity("pinned");
  const PGPIdentity& stranger = identity("stranger");
  std::filesystem::create_directories(root / "n");
  ASSERT_FALSE(savePins(root / "n/peer-pins.json", PinTable{{"127.0.0.1:1", pinned.Fingerprint}}));
  NetConfig config = test::testNetConfig();
  // All of it reserved: inbound strangers have no room for a long line at all.
  config.budget = std::make_shared<MessageBudget>(MessageBudget::Options{size_t{256} << 10, size_t{256} << 10, 200ms});
  NetNode& n = node("n", freeEndpoint(), config);
  listen(n);
  const std::string longLine = paddedPing(100000);

  ScriptedPeer p(pinned);
  ASSERT_FALSE(p.connect(n.endpoint()));
  ASSERT_FALSE(p.authenticate());
  ASSERT_FALSE(p.sendLine(longLine));
  EXPECT_TRUE(probeAnswered(p));

  ScriptedPeer s(stranger);
  ASSERT_FALSE(s.connect(n.endpoint()));
  ASSERT_FALSE(s.authenticate());
  ASSERT_FALSE(s.sendLine(longLine));
  EXPECT_TRUE(s.closedByNode());
  EXPECT_TRUE(logged("identity " + stranger.Fingerprint +
                     " session ended: read failed: no room for a long message within the node's budget for peers' "
                     "messages (0 bytes held of the 0 bytes inbound peers share, waited 0.2 s)"))
      << allLog();
  EXPECT_TRUE(n.hasPeer(pinned.Fingerprint));
}

// ------------------------------------------------------------------ eight tricklers

// How a trickler sends its 8 MB line: `burst` bytes at once, then `step` bytes every
// `every` until the node ends the session; it then dials again at once.
struct TricklePattern {
  const char* name;
  size_t burst;
  size_t step;
  std::chrono::milliseconds every;
  size_t heldBeforeStart;  // what the budget holds once the tricklers are under way
};

// One self-keyed inbound peer that trickles a long line, session after session.
class Trickler {
 public:
  Trickler(const PGPIdentity& id, std::string endpoint, TricklePattern pattern)
      : id_(id), endpoint_(std::move(endpoint)), pattern_(pattern), thread_([this] { run(); }) {}
  ~Trickler() {
    stop_ = true;
    {
      MutexLock lock(mu_);
      if (conn_) conn_->close();
    }
    thread_.join();
  }
  int sessions() const { return sessions_.load(); }

 private:
  void run() {
    const std::string line = paddedPing(8000000) + "\n";
    while (!stop_) {
      ScriptedPeer s(id_);
      if (s.connect(endpoint_) || s.authenticate()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      ++sessions_;
      {
        MutexLock lock(mu_);
        conn_ = &s.conn();
      }
      if (stop_) s.conn().close();
      size_t sent = std::min(pattern_.burst, line.size());
      Error err = s.conn().writeAll(std::string_view(line).substr(0, sent));
      while (!err && !stop_ && sent < line.size()) {
        std::this_thread::sleep_for(pattern_.every);
        const size_t n = std::min(pattern_.step, line.size() - sent);
        err = s.conn().writeAll(std::string_view(line).substr(sent, n));
        sent += n;
      }
      MutexLock lock(mu_);
      conn_ = nullptr;
    }
  }

  const PGPIdentity& id_;
  const std::string endpoint_;
  const TricklePattern pattern_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  Mutex mu_;
  TLSConn* conn_ GUARDED_BY(mu_) = nullptr;
  std::thread thread_;
};

// Eight authenticated, self-keyed inbound peers each trickle an 8 MB line (and come back
// whenever the node ends them) while a node that has nothing dials an honest peer with
// the 30,000-block chain: one of the listed protocol, which sends it as one "chain" line
// within its 6 s, or a node of this program, which sends it in pieces. The node adopts it
// well within 10 s of dialling, on the first session.
TEST_F(P2PTest, EightTricklersDoNotKeepADialledPeersChainOut) {
#ifdef KESTREL_SANITIZED
  GTEST_SKIP() << "full-size chains: Release only";
#endif
  ASSERT_EQ(test::wholeFixtureChain().size(), 30000u);
  WireMessage chain;
  chain.Kind = "chain";
  chain.Blocks = test::wholeFixtureChain();
  const PGPIdentity& honestId = identity("honest");
  std::vector<const PGPIdentity*> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(&identity("trickler" + std::to_string(i)));

  // The most room for the fewest bytes: a burst that grows the line's buffer to 8 MiB,
  // then a crawl.
  const TricklePattern burst = {"burst then crawl", size_t{4500} << 10, 1024, 100ms, size_t{32} << 20};
  // The whole line spread over a minute.
  const TricklePattern steady = {"steady over 60 s", 0, 13333, 100ms, size_t{1} << 20};
  const struct {
    TricklePattern pattern;
    bool honestNode;  // the honest peer is a node of this program
  } cases[] = {{burst, false}, {steady, false}, {burst, true}};
  int row = 0;
  for (const auto& c : cases) {
    const TricklePattern& p = c.pattern;
    const std::string name = std::string(p.name) + (c.honestNode ? ", from a node of this program" : "");
    SCOPED_TRACE(name);
    ++row;
    log.clear();
    std::optional<ListedServerPeer> listed;
    std::string honestEndpoint;
    NetNode* honestNode = nullptr;
    if (c.honestNode) {
      const std::string dir = root / ("honest-node-" + std::to_string(row));
      std::filesystem::create_directories(dir);
      ASSERT_FALSE(saveChainFile(dir + "/chain.TESTNET.json", chain.Blocks));
      honestNode = &node("honest-node-" + std::to_string(row));
      ASSERT_EQ(honestNode->height(), 30000);
      listen(*honestNode);
      honestEndpoint = honestNode->endpoint();
    }
    NetNode& n = node("behind-" + std::to_string(row));
    listen(n);
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (const PGPIdentity* id : ids) tricklers.push_back(std::make_unique<Trickler>(*id, n.endpoint(), p));
    ASSERT_TRUE(waitUntil([&] { return n.peers().size() == 8 && n.config().budget->held() >= p.heldBeforeStart; }))
        << allLog();

    if (!c.honestNode) {
      listed.emplace(honestId, encodeWire(chain));
      ASSERT_FALSE(listed->start());
      honestEndpoint = listed->endpoint();
    }
    const auto dialled = std::chrono::steady_clock::now();
    n.dial(honestEndpoint);
    const bool adopted = waitUntil([&] { return n.height() == 30000; }, 10s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - dialled).count();
    std::printf("[ figures  ] %s: adopted %s %.1f s after dialling; trickler sessions %d\n", name.c_str(),
                adopted ? "" : "NOT within", took, [&] {
                  int sum = 0;
                  for (const auto& t : tricklers) sum += t->sessions();
                  return sum;
                }());
    EXPECT_TRUE(adopted) << allLog();
    EXPECT_EQ(n.tip(), blockHash(*test::wholeFixtureChain().back()));
    if (listed) {
      EXPECT_EQ(listed->linesWritten(), 1);
      EXPECT_TRUE(listed->failures().empty()) << listed->failures().front();
    } else {
      // One session did it.
      EXPECT_EQ(countLogged("PGP-authenticated peer " + honestEndpoint), 1u) << allLog();
    }
    tricklers.clear();
    if (listed) listed->stop();
    n.shutDown();
    if (honestNode) honestNode->shutDown();
  }
}

}  // namespace
}  // namespace kestrel
