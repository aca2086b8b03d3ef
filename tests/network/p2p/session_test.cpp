// Peer sessions between real nodes (real gpg identities, real TLS on loopback), and a
// scripted peer that sends hand-made lines to check every handshake rule and the
// message loop.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/spend.h"
#include "network/node/miner.h"
#include "support/network/p2p/net_nodes.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::freeEndpoint;
using test::LogCapture;
using test::NetNode;
using test::ScriptedPeer;
using test::TempDir;
using test::TestIdentity;
using test::waitUntil;

// The gpg-agent processes whose command line mentions path.
std::vector<std::string> agentsUnder(const std::string& path) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The process may end while it is read: plain reads just stop there.
    std::string cmd;
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find("gpg-agent") != std::string::npos && cmd.find(path) != std::string::npos) found.push_back(cmd);
  }
  closedir(proc);
  return found;
}

class P2PTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) n->shutDown();
    nodes_.clear();
    ids_.clear();
    EXPECT_TRUE(waitUntil([&] { return agentsUnder(root.path()).empty(); }))
        << "gpg-agent still running: " << agentsUnder(root.path()).front();
  }

  NetNode& node(const std::string& name, std::string endpoint = freeEndpoint(),
                NetConfig config = test::testNetConfig()) {
    nodes_.push_back(std::make_unique<NetNode>(root / name, std::move(config), std::move(endpoint)));
    return *nodes_.back();
  }
  const PGPIdentity& identity(const std::string& name) {
    ids_.push_back(std::make_unique<TestIdentity>(root / name));
    return ids_.back()->id;
  }

  // True once some log line contains text.
  bool logged(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return waitUntil(
        [&] {
          for (const auto& l : log.lines())
            if (l.find(text) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  size_t countLogged(const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string allLog() {
    std::string s;
    for (const auto& l : log.lines()) s += l + "\n";
    return s;
  }
  // Starts n's listener and waits until it accepts connections.
  void listen(NetNode& n) {
    n.listen();
    ASSERT_TRUE(logged("P2P " + n.endpoint() + " | ")) << allLog();
  }
  static bool connected(const NetNode& a, const NetNode& b) {
    return a.hasPeer(b.fingerprint()) && b.hasPeer(a.fingerprint());
  }

  TempDir root;
  LogCapture log;
  std::vector<std::unique_ptr<NetNode>> nodes_;

 private:
  std::vector<std::unique_ptr<TestIdentity>> ids_;
};

void mine(NetNode& n, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    Error err = Miner(*n.node).mineOne();
    ASSERT_FALSE(err) << err.message();
  }
}

// A line that always gets an answer: a block far above the tip is refused as a conflict
// ("peer block rejected" logged) and answered with {"kind":"getchain"}. Since the answer
// is the next line read, nothing else was sent before it.
const char* const kProbe = R"({"kind":"block","block":{"height":1000000}})";
// `before`: kinds of lines expected ahead of the answer, one of each, in any order (other
// tasks may queue theirs at the same time).
::testing::AssertionResult probeAnswered(ScriptedPeer& s, std::multiset<std::string> before = {}) {
  if (Error err = s.sendLine(kProbe)) return ::testing::AssertionFailure() << err.message();
  while (!before.empty()) {
    Result<WireMessage> m = s.readMsg();
    if (m.err) return ::testing::AssertionFailure() << m.err.message();
    auto it = before.find(m.value.Kind);
    if (it == before.end())
      return ::testing::AssertionFailure()
             << "unexpected " << m.value.Kind << " with " << before.size() << " still expected";
    before.erase(it);
  }
  Result<std::string> reply = s.readLine();
  if (reply.err) return ::testing::AssertionFailure() << reply.err.message();
  if (reply.value != R"({"kind":"getchain"})") return ::testing::AssertionFailure() << reply.value.substr(0, 200);
  return ::testing::AssertionSuccess();
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Copies the directories and regular files below from (not the agent's sockets) to to.
void copyRegularTree(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = fs::path(to) / fs::relative(e.path(), from);
    if (e.is_directory())
      fs::create_directories(target);
    else if (e.is_regular_file())
      fs::copy_file(e.path(), target);
  }
}

std::string fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

// ------------------------------------------------------------------ between real nodes

TEST_F(P2PTest, TwoNodesAuthenticatePinAndExchangeTheirChains) {
  NetNode& a = node("a");
  NetNode& b = node("b");
  mine(a, 2);
  listen(a);
  b.dial(a.endpoint());
  ASSERT_TRUE(waitUntil([&] { return connected(a, b) && b.tip() == a.tip(); })) << allLog();
  EXPECT_EQ(b.height(), 2);

  // The dialler records the endpoint as configured; the listener the remote address.
  EXPECT_EQ(b.peers().at(a.fingerprint()), a.endpoint());
  EXPECT_EQ(a.peers().at(b.fingerprint()).rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(a.peers().at(b.fingerprint()), b.endpoint());
  EXPECT_TRUE(logged("PGP-authenticated peer " + a.endpoint() + " identity " + a.fingerprint()));
  EXPECT_TRUE(logged("PGP-authenticated peer " + a.peers().at(b.fingerprint()) + " identity " + b.fingerprint()));
  EXPECT_TRUE(logged("Adopted authenticated peer chain height 2"));

  // Only the dialled endpoint is pinned, in the pin file's indented form.
  const std::string pinFile = root / "b/peer-pins.json";
  EXPECT_EQ(test::readAll(pinFile), "{\n  \"" + a.endpoint() + "\": \"" + a.fingerprint() + "\"\n}");
  EXPECT_EQ(fileMode(pinFile), "0600");
  EXPECT_EQ(fileMode(root / "a/peer-pins.json"), "missing");

  // A session that ends takes its registration with it.
  b.shutDown();
  EXPECT_TRUE(waitUntil([&] { return a.peers().empty(); }));
}

TEST_F(P2PTest, ABlockFloodsALineOfThreeNodes) {
  NetNode& a = node("a");
  NetNode& b = node("b");
  NetNode& c = node("c");
  listen(a);
  listen(b);
  b.dial(a.endpoint());
  c.dial(b.endpoint());
  ASSERT_TRUE(waitUntil([&] { return connected(a, b) && connected(b, c); })) << allLog();
  EXPECT_FALSE(a.hasPeer(c.fingerprint()));

  mine(a, 3);
  ASSERT_TRUE(waitUntil([&] { return c.height() == 3 && b.height() == 3; })) << allLog();
  EXPECT_EQ(b.tip(), a.tip());
  EXPECT_EQ(c.tip(), a.tip());
  // Each peer carries its direction and the last chain heard from it and queued for it:
  // b and c heard every block; a, to which b passes back none of its own, queued its tip.
  auto viewOf = [](NetNode& n, const std::string& fingerprint) {
    for (const PeerView& v : n.node->peerViews())
      if (v.fingerprint == fingerprint) return v;
    ADD_FAILURE() << "no peer " << fingerprint;
    return PeerView{};
  };
  const PeerView bSeesA = viewOf(b, a.fingerprint()), cSeesB = viewOf(c, b.fingerprint());
  const PeerView aSeesB = viewOf(a, b.fingerprint());
  EXPECT_TRUE(bSeesA.dialled);
  EXPECT_FALSE(aSeesB.dialled);
  EXPECT_EQ(bSeesA.received.height, 3);
  EXPECT_EQ(bSeesA.received.tip, a.tip());
  EXPECT_TRUE(bSeesA.receivedTipInChain);
  EXPECT_EQ(cSeesB.received.height, 3);
  EXPECT_EQ(cSeesB.received.tip, a.tip());
  EXPECT_EQ(aSeesB.received.height, 0);  // its first chain, before any block
  EXPECT_TRUE(aSeesB.receivedTipInChain);
  EXPECT_EQ(aSeesB.sent.height, 3);
  EXPECT_EQ(aSeesB.sent.tip, a.tip());
  // A block from the far end of the line flows back the other way as well.
  mine(c, 1);
  ASSERT_TRUE(waitUntil([&] { return a.height() == 4; })) << allLog();
  EXPECT_EQ(a.tip(), c.tip());
  EXPECT_EQ(countLogged("peer block rejected"), 0u) << allLog();
}

TEST_F(P2PTest, ATransactionFloodsOnwardButIsNeverEchoedToItsSender) {
  NetNode& b = node("b");
  NetNode& c = node("c");
  mine(b, 2);
  listen(b);
  c.dial(b.endpoint());
  ASSERT_TRUE(waitUntil([&] { return connected(b, c) && c.height() == 2; })) << allLog();

  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(b.endpoint()));
  ASSERT_FALSE(s.authenticate());

  std::vector<AvailableUTXO> spendable;
  { spendable = b.node->spendable(b.node->wallet().Address); }
  auto tx = makeSpend(b.node->wallet(), spendable, test::kOtherAddress, kUnitsPerCoin, 1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  const std::string txid = transactionID(tx.value);

  WireMessage m;
  m.Kind = "tx";
  m.Tx = tx.value;
  ASSERT_FALSE(s.sendMsg(m));
  ASSERT_TRUE(waitUntil([&] { return c.pending(txid); })) << allLog();
  EXPECT_TRUE(b.pending(txid));

  // The session handles lines in order and queues its gossip before reading on: anything
  // sent back for the tx would arrive before the answer to this probe.
  EXPECT_TRUE(probeAnswered(s));

  // A transaction already pending is dropped; the session goes on.
  ASSERT_FALSE(s.sendMsg(m));
  EXPECT_TRUE(probeAnswered(s));
}

// A peer's transfer or block goes on to the other peers as it was decoded: fields that
// came with it travel on.
TEST_F(P2PTest, AForwardedMessageKeepsTheFieldsItCameWith) {
  NetNode& b = node("b");
  mine(b, 2);
  listen(b);
  ScriptedPeer from(identity("s"));
  ScriptedPeer to(identity("t"));
  ASSERT_FALSE(from.connect(b.endpoint()));
  ASSERT_FALSE(from.authenticate());
  ASSERT_FALSE(to.connect(b.endpoint()));
  ASSERT_FALSE(to.authenticate());
  ASSERT_TRUE(waitUntil([&] { return b.node->peerCount() == 2; })) << allLog();

  auto tx = makeSpend(b.node->wallet(), b.node->spendable(b.node->wallet().Address), test::kOtherAddress, kUnitsPerCoin,
                      1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  WireMessage txMsg;
  txMsg.Kind = "tx";
  txMsg.Tx = tx.value;
  txMsg.Signature = "came along";
  WireMessage blockMsg;
  blockMsg.Kind = "block";
  blockMsg.Blk = *test::extend(b.node->currentBlocks(), test::kOtherAddress, 1).back();
  blockMsg.Signature = "came along too";
  for (const WireMessage& sent : {txMsg, blockMsg}) {
    SCOPED_TRACE(sent.Kind);
    ASSERT_FALSE(from.sendMsg(sent));
    Result<std::string> got = to.readLine();
    ASSERT_FALSE(got.err) << got.err.message() << allLog();
    EXPECT_EQ(got.value, encodeWire(sent));
  }
}

TEST_F(P2PTest, AConflictingTipAsksForTheChainAndTheStrongerChainIsAdoptedAndPassedOn) {
  NetNode& n = node("n");
  NetNode& m = node("m");
  mine(n, 2);
  listen(n);
  m.dial(n.endpoint());
  ASSERT_TRUE(waitUntil([&] { return connected(n, m) && m.tip() == n.tip(); })) << allLog();

  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> theirs;
  ASSERT_FALSE(s.authenticate(&theirs));
  ASSERT_EQ(theirs.size(), 2u);

  // Our fork: same first block, another second block, one more on top.
  std::vector<BlockPtr> fork = {theirs[0]};
  fork.push_back(test::nextBlock(fork, test::kOtherAddress));
  fork.push_back(test::nextBlock(fork, test::kOtherAddress));
  ASSERT_NE(blockHash(*fork[1]), blockHash(*theirs[1]));

  WireMessage blk;
  blk.Kind = "block";
  blk.Blk = *fork[1];
  ASSERT_FALSE(s.sendMsg(blk));
  auto ask = s.readLine();
  ASSERT_FALSE(ask.err) << ask.err.message();
  EXPECT_EQ(ask.value, R"({"kind":"getchain"})");
  EXPECT_TRUE(logged("peer block rejected (127.0.0.1:"));
  EXPECT_TRUE(logged("): conflicting tip: request peer chain"));

  WireMessage chain;
  chain.Kind = "chain";
  chain.Blocks = fork;
  ASSERT_FALSE(s.sendMsg(chain));
  ASSERT_TRUE(waitUntil([&] { return n.tip() == blockHash(*fork[2]); })) << allLog();
  EXPECT_TRUE(logged("Adopted authenticated peer chain height 3"));
  // The adopted chain goes on to the other peer, which adopts it too.
  ASSERT_TRUE(waitUntil([&] { return m.tip() == blockHash(*fork[2]); })) << allLog();

  // A refused chain is logged and the session stays up: four blocks, the last one with
  // another engine than its height calls for.
  auto bad = std::make_shared<Block>(*test::nextBlock(fork, test::kOtherAddress));
  bad->Engine = bad->Engine == "bitcoin" ? "digibyte" : "bitcoin";
  chain.Blocks = fork;
  chain.Blocks.push_back(bad);
  ASSERT_FALSE(s.sendMsg(chain));
  EXPECT_TRUE(logged("peer 127.0.0.1:")) << allLog();
  EXPECT_TRUE(logged(" chain rejected: ")) << allLog();
  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  auto reply = s.readMsg();
  ASSERT_FALSE(reply.err);
  EXPECT_EQ(reply.value.Kind, "chain");
  EXPECT_EQ(reply.value.Blocks.size(), 3u);
}

TEST_F(P2PTest, AChangedKeyAtAPinnedEndpointIsRejected) {
  const std::string endpoint = freeEndpoint();
  auto first = std::make_unique<NetNode>(root / "a1", test::testNetConfig(), endpoint);
  NetNode& b = node("b");
  first->listen();
  b.dial(endpoint);
  ASSERT_TRUE(waitUntil([&] { return connected(*first, b); })) << allLog();
  const std::string firstFingerprint = first->fingerprint();
  const std::string pinFile = root / "b/peer-pins.json";
  const std::string pinned = test::readAll(pinFile);
  EXPECT_NE(pinned.find(endpoint), std::string::npos);
  first->shutDown();
  first.reset();

  // Another identity now answers at the same endpoint text.
  NetNode& second = node("a2", endpoint);
  listen(second);
  ASSERT_TRUE(logged("REJECTED changed PGP key for pinned endpoint " + endpoint)) << allLog();
  // Only the dialler checks pins: it refuses the new key before registering it, so it
  // never holds `second` as a peer. The accepting side checks no pins and may register
  // `b` for a moment, but its session ends as soon as `b` closes the connection, and
  // `b` keeps refusing on every redial.
  EXPECT_FALSE(b.hasPeer(second.fingerprint()));
  const size_t rejections = countLogged("REJECTED changed PGP key for pinned endpoint " + endpoint);
  ASSERT_TRUE(waitUntil([&] {
    return countLogged("REJECTED changed PGP key for pinned endpoint " + endpoint) > rejections;
  })) << allLog();
  EXPECT_TRUE(waitUntil([&] { return !second.hasPeer(b.fingerprint()); })) << allLog();
  EXPECT_FALSE(b.hasPeer(second.fingerprint()));
  EXPECT_EQ(countLogged("PGP-authenticated peer " + endpoint + " identity " + second.fingerprint()), 0u) << allLog();
  EXPECT_EQ(test::readAll(pinFile), pinned);
  { EXPECT_EQ(b.node->pin(endpoint).value_or(""), firstFingerprint); }
}

TEST_F(P2PTest, ANodeDiallingItselfEndsBothSessionsAndSaysSoOnce) {
  NetNode& n = node("n");
  listen(n);
  for (int round = 0; round < 2; ++round) {
    auto conn = dialTLS(n.endpoint(), n.node->tlsConfig()->client, 4s);
    ASSERT_FALSE(conn.err) << conn.err.message();
    authenticatedSession(n.node, conn.value, true, n.endpoint(), n.config());  // returns when ended
    ASSERT_TRUE(waitUntil([&] { return n.config().sessions->running() == 0; }));
  }
  EXPECT_TRUE(n.peers().empty());
  EXPECT_EQ(fileMode(root / "n/peer-pins.json"), "missing");
  EXPECT_EQ(countLogged("session ended: this node's own endpoint: it dialled itself"), 1u) << allLog();
  EXPECT_EQ(allLog().find("PGP"), std::string::npos) << allLog();
  EXPECT_EQ(allLog().find("TLS failure"), std::string::npos) << allLog();
}

TEST_F(P2PTest, ATLS12OnlyClientIsLoggedAsATLSFailure) {
  NetNode& n = node("n");
  listen(n);
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(old, TLS1_2_VERSION);
  SSL_CTX_set_verify(old, SSL_VERIFY_NONE, nullptr);
  auto d = dialTLS(n.endpoint(), old, 4s);
  SSL_CTX_free(old);
  EXPECT_TRUE(d.err);
  ASSERT_TRUE(logged("TLS failure: ")) << allLog();
  EXPECT_NE(allLog().find("unsupported protocol"), std::string::npos) << allLog();
  EXPECT_TRUE(waitUntil([&] { return n.node->authTokens()->available() == 8; }));
}

TEST_F(P2PTest, TheNinthInboundConnectionIsClosedBeforeAnyTLSByte) {
  NetNode& n = node("n");
  listen(n);
  std::string host, port;
  ASSERT_FALSE(splitHostPort(n.endpoint(), host, port));
  auto rawConnect = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(rawConnect());
  ASSERT_TRUE(waitUntil([&] { return n.node->authTokens()->available() == 0; }));

  // Without sending anything, the ninth sees its connection end with no byte received.
  int ninth = rawConnect();
  pollfd p{ninth, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char byte;
  EXPECT_EQ(recv(ninth, &byte, 1, 0), 0);
  ::close(ninth);
  // The eight are still held: no data and no end on them.
  for (int fd : held) {
    pollfd q{fd, POLLIN, 0};
    EXPECT_EQ(poll(&q, 1, 0), 0);
  }

  // One of the eight goes away; its token comes back and a real peer gets in.
  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(waitUntil([&] { return n.node->authTokens()->available() == 1; })) << allLog();
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  EXPECT_FALSE(s.authenticate());
  for (int fd : held) ::close(fd);
}

// Eight peers that authenticate and then say nothing no longer hold every inbound slot
// for ever: with all slots taken, a newcomer gets the slot of the peer silent longest,
// once that one has been silent for the configured time; a peer that talks keeps its
// slot. Below that time the newcomer is refused as before.
TEST_F(P2PTest, ANewcomerTakesTheSlotOfThePeerSilentLongestOnceSilentLongEnough) {
  std::vector<const PGPIdentity*> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(&identity("peer" + std::to_string(i)));
  const struct {
    const char* name;
    std::chrono::steady_clock::duration silence;
    bool admitted;
  } cases[] = {
      {"any silence is enough", 0s, true},
      {"nobody silent for an hour", 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    NetConfig config = test::testNetConfig();
    config.evictAfterSilence = c.silence;
    nodes_.push_back(std::make_unique<NetNode>(root / ("n-" + std::to_string(nodes_.size())), config));
    NetNode& n = *nodes_.back();
    listen(n);

    // Eight inbound peers authenticate one after the other and fall silent.
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int i = 0; i < 8; ++i) {
      peers.push_back(std::make_unique<ScriptedPeer>(*ids[i]));
      ASSERT_FALSE(peers.back()->connect(n.endpoint()));
      ASSERT_FALSE(peers.back()->authenticate());
    }
    ASSERT_EQ(n.node->authTokens()->available(), 0);
    // The first one brings news, a block; the others then only talk (a ping, a request,
    // a refused block), which is no news. So the second one, not the first, is the peer
    // silent longest.
    WireMessage news;
    news.Kind = "block";
    news.Blk = *test::nextBlock({}, test::kOtherAddress);
    ASSERT_FALSE(peers[0]->sendMsg(news));
    ASSERT_TRUE(waitUntil([&] { return n.height() == 1; }));
    for (int i = 1; i < 8; ++i) {
      auto gossiped = peers[i]->readMsg();
      ASSERT_FALSE(gossiped.err) << gossiped.err.message();
      EXPECT_EQ(gossiped.value.Kind, "block");
      ASSERT_FALSE(peers[i]->sendLine(R"({"kind":"ping"})"));
      ASSERT_FALSE(peers[i]->sendLine(R"({"kind":"getchain"})"));
      // The chain (the tip moved), then the probe's answer.
      EXPECT_TRUE(probeAnswered(*peers[i], {"chain"})) << "peer " << i;
    }
    const std::string silentLongest = n.peers().at(ids[1]->Fingerprint);

    auto newcomer = std::make_unique<ScriptedPeer>(*ids[8]);
    if (c.admitted) {
      ASSERT_FALSE(newcomer->connect(n.endpoint()));
      ASSERT_FALSE(newcomer->authenticate()) << allLog();
      EXPECT_TRUE(peers[1]->closedByNode());
      EXPECT_TRUE(waitUntil([&] { return !n.hasPeer(ids[1]->Fingerprint); })) << allLog();
      EXPECT_TRUE(logged("peer " + silentLongest + " evicted: silent for ")) << allLog();
      EXPECT_TRUE(n.hasPeer(ids[8]->Fingerprint));
    } else {
      EXPECT_TRUE(newcomer->connect(n.endpoint())) << "admitted with every slot taken";
      EXPECT_FALSE(n.hasPeer(ids[8]->Fingerprint));
    }
    EXPECT_EQ(countLogged(" evicted: "), c.admitted ? 1u : 0u) << allLog();
    for (int i = 0; i < 8; ++i) {
      if (i != 1 || !c.admitted) {
        EXPECT_TRUE(n.hasPeer(ids[i]->Fingerprint)) << "peer " << i;
      }
    }
    // Every token comes back once all have left: none was lost on the way.
    EXPECT_EQ(n.node->authTokens()->available(), 0);
    peers.clear();
    newcomer.reset();
    EXPECT_TRUE(waitUntil([&] { return n.node->authTokens()->available() == 8; })) << allLog();
  }
}

TEST_F(P2PTest, SilentConnectionsEndAtTheHandshakeDeadline) {
  NetConfig config = test::testNetConfig();
  // Long enough for a TLS handshake on a loaded machine, short enough to wait out.
  config.handshakeDeadline = 2s;
  nodes_.push_back(std::make_unique<NetNode>(root / "n", config));
  NetNode& n = *nodes_.back();
  listen(n);

  // Accepted side: a TCP client that never starts TLS is dropped with a TLS failure and
  // its token comes back.
  std::string host, port;
  ASSERT_FALSE(splitHostPort(n.endpoint(), host, port));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(logged("TLS failure: i/o timeout")) << allLog();
  EXPECT_TRUE(waitUntil([&] { return n.node->authTokens()->available() == 8; }));
  ::close(fd);

  // Dialled side: a server that completes TLS and then says nothing; the node gives up,
  // says so, and dials again.
  auto tls = ephemeralTLS();
  ASSERT_FALSE(tls.err);
  auto mute = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(mute.err);
  log.clear();
  n.dial(mute.value->addr());
  for (int round = 0; round < 2; ++round) {
    auto accepted = mute.value->accept();
    ASSERT_FALSE(accepted.err);
    auto conn = TLSConn::make(accepted.value, tls.value->server, TLSConn::Role::Server);
    ASSERT_FALSE(conn.err);
    conn.value->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    ASSERT_FALSE(conn.value->handshake());
    std::string everything;
    char buf[4096];
    for (;;) {  // the node's hello, then the end of the stream when it gives up
      auto r = conn.value->read(buf, sizeof buf);
      if (r.err || r.value == 0) {
        EXPECT_FALSE(r.err) << r.err.message();
        break;
      }
      everything.append(buf, r.value);
    }
    EXPECT_EQ(everything.rfind("{\"kind\":\"hello\"", 0), 0u);
  }
  EXPECT_TRUE(waitUntil([&] { return countLogged("session ended: deadline passed: i/o timeout") >= 2; })) << allLog();
  EXPECT_EQ(countLogged("peer " + mute.value->addr() + " session ended: deadline passed: i/o timeout"),
            log.lines().size())
      << allLog();
}

// ------------------------------------------------------------------ the handshake's rules

TEST_F(P2PTest, AProofMadeOnOneConnectionFailsOnAnother) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  ScriptedPeer one(id), two(id);
  ASSERT_FALSE(one.connect(n.endpoint()));
  ASSERT_FALSE(two.connect(n.endpoint()));
  ASSERT_NE(one.exporter(), two.exporter());
  HelloMessage hello = one.ownHello();
  ASSERT_FALSE(one.exchangeHello(hello));
  ASSERT_FALSE(two.exchangeHello(hello));  // same hello and nonce on both

  ASSERT_FALSE(two.sendProof(one.proofSignature()));
  auto nodeProof = two.readMsg();  // written before the node read ours
  ASSERT_FALSE(nodeProof.err);
  EXPECT_EQ(nodeProof.value.Kind, "proof");
  EXPECT_TRUE(two.closedByNode());
  EXPECT_TRUE(logged("Rejected PGP proof from 127.0.0.1:")) << allLog();

  // On its own connection the same signature is good.
  ASSERT_FALSE(one.sendProof(one.proofSignature()));
  auto proof = one.readMsg();
  ASSERT_FALSE(proof.err);
  EXPECT_EQ(proof.value.Kind, "proof");
  auto chain = one.readMsg();
  ASSERT_FALSE(chain.err);
  EXPECT_EQ(chain.value.Kind, "chain");
  EXPECT_TRUE(n.hasPeer(id.Fingerprint));
}

TEST_F(P2PTest, ATranscriptWithTheRolesSwappedDoesNotVerify) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  ScriptedPeer s(id);
  ASSERT_FALSE(s.connect(n.endpoint()));
  HelloMessage mine = s.ownHello();
  ASSERT_FALSE(s.exchangeHello(mine));
  auto swapped = id.sign(encodeTranscript(proofTranscript(s.nodeHello(), mine, s.exporter(), id.Fingerprint)));
  ASSERT_FALSE(swapped.err);
  ASSERT_FALSE(s.sendProof(swapped.value));
  // The node's own proof was written before it read ours; then the connection ends.
  auto proof = s.readMsg();
  ASSERT_FALSE(proof.err);
  EXPECT_EQ(proof.value.Kind, "proof");
  EXPECT_TRUE(s.closedByNode());
  EXPECT_TRUE(logged("Rejected PGP proof from ")) << allLog();
  EXPECT_TRUE(n.peers().empty());
}

// Each refused hello ends the session with one line that says why, and nothing else.
TEST_F(P2PTest, HelloChecksEndTheSessionWithOneLineThatSaysWhy) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  log.clear();
  struct Case {
    const char* name;
    std::function<void(HelloMessage&)> change;
    std::string reason;
  } cases[] = {
      {"network in other case", [](HelloMessage& h) { h.Network = "Kestrel-krl-testnet-02-NOT-MAINNET"; },
       R"(protocol rule: another network "Kestrel-krl-testnet-02-NOT-MAINNET")"},
      {"own fingerprint", [&](HelloMessage& h) { h.Fingerprint = n.fingerprint(); },
       "peer has this node's own OpenPGP identity: was the data directory copied? each node needs its own"},
      {"key over 32768 bytes", [](HelloMessage& h) { h.PublicKey.resize(32769, '\n'); },
       "protocol rule: a public key over 32768 bytes"},
      {"nonce of 63", [](HelloMessage& h) { h.Nonce.pop_back(); }, "protocol rule: a malformed nonce"},
      {"nonce of 65", [](HelloMessage& h) { h.Nonce += "a"; }, "protocol rule: a malformed nonce"},
      {"nonce not hex", [](HelloMessage& h) { h.Nonce[10] = 'g'; }, "protocol rule: a malformed nonce"},
  };
  size_t ends = 0;
  for (const auto& c : cases) {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint())) << c.name;
    HelloMessage h = s.ownHello();
    c.change(h);
    ASSERT_FALSE(s.exchangeHello(h)) << c.name;
    EXPECT_TRUE(s.closedByNode()) << c.name;
    ++ends;
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == ends; })) << c.name << "\n" << allLog();
    EXPECT_TRUE(endsWith(log.lines().back(), " session ended: " + c.reason)) << c.name << ": " << log.lines().back();
    EXPECT_EQ(log.lines().back().rfind("peer 127.0.0.1:", 0), 0u) << log.lines().back();
  }
  // A first line of another kind ends it too.
  {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint()));
    ASSERT_FALSE(s.sendProof("x"));
    auto hello = s.readMsg();
    ASSERT_FALSE(hello.err);
    EXPECT_EQ(hello.value.Kind, "hello");
    EXPECT_TRUE(s.closedByNode());
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == ends + 1; })) << allLog();
    EXPECT_TRUE(endsWith(log.lines().back(), R"( session ended: protocol rule: expected a hello, got kind "proof")"))
        << log.lines().back();
  }
  EXPECT_TRUE(n.peers().empty());
}

// The same identity at the other end repeats at every redial; it is said once per run.
TEST_F(P2PTest, TwoNodesWithOneIdentitySayItOnceEach) {
  NetNode& a = node("a");
  listen(a);
  copyRegularTree(root / "a", root / "b");  // as an operator copies a data directory
  NetNode& b = node("b");
  ASSERT_EQ(a.fingerprint(), b.fingerprint());
  b.dial(a.endpoint());
  const std::string copied = "session ended: peer has this node's own OpenPGP identity: was the data directory copied?";
  ASSERT_TRUE(waitUntil([&] { return countLogged(copied) >= 2; })) << allLog();
  // About ten redials later (100 ms apart in tests), still one line on each side.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(countLogged(copied), 2u) << allLog();
  EXPECT_TRUE(a.peers().empty());
  EXPECT_TRUE(b.peers().empty());
}

TEST_F(P2PTest, AnOverlongLineBeforeTheProofEndsTheSessionWithoutWaitingForMore) {
  // A handshake deadline the test never reaches: only the line limit can end this.
  NetConfig config = test::testNetConfig();
  config.handshakeDeadline = std::chrono::minutes(10);
  nodes_.push_back(std::make_unique<NetNode>(root / "n", config));
  NetNode& n = *nodes_.back();
  listen(n);
  const PGPIdentity& id = identity("s");
  for (bool afterHello : {false, true}) {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint()));
    if (afterHello) {
      ASSERT_FALSE(s.exchangeHello(s.ownHello()));
    }
    // The start of a line just over the limit, with no line feed.
    std::string line = R"({"kind":"hello","hello":{"pgp_public_key":")";
    line.resize(kMaxHandshakeLine, 'A');
    ASSERT_FALSE(s.conn().writeAll(line));
    // The node's own hello or proof comes first.
    auto first = s.readMsg();
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_EQ(first.value.Kind, afterHello ? "proof" : "hello");
    EXPECT_TRUE(s.closedByNode()) << afterHello;
  }
  EXPECT_TRUE(n.peers().empty());
}

TEST_F(P2PTest, HelloEdgeValuesThatAreAccepted) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  std::string lower = id.Fingerprint;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::function<void(HelloMessage&)> change;
    std::string registeredAs;
  } cases[] = {
      {"upper-case nonce",
       [](HelloMessage& h) {
         for (char& ch : h.Nonce) ch = static_cast<char>(std::toupper(ch));
       },
       id.Fingerprint},
      {"key of exactly 32768 bytes", [](HelloMessage& h) { h.PublicKey.resize(32768, '\n'); }, id.Fingerprint},
      {"lower-case fingerprint", [&](HelloMessage& h) { h.Fingerprint = lower; }, lower},
  };
  for (const auto& c : cases) {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint())) << c.name;
    HelloMessage h = s.ownHello();
    c.change(h);
    ASSERT_FALSE(s.exchangeHello(h)) << c.name;
    ASSERT_FALSE(s.sendProof(s.proofSignature())) << c.name;
    auto proof = s.readMsg();
    ASSERT_FALSE(proof.err) << c.name;
    auto chain = s.readMsg();
    ASSERT_FALSE(chain.err) << c.name << ": " << allLog();
    EXPECT_EQ(chain.value.Kind, "chain") << c.name;
    EXPECT_TRUE(n.hasPeer(c.registeredAs)) << c.name;
    s.conn().close();
    ASSERT_TRUE(waitUntil([&] { return n.peers().empty(); })) << c.name;
  }
}

TEST_F(P2PTest, AKeyThatIsNotTheClaimedOneIsAFingerprintMismatch) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  const PGPIdentity& other = identity("t");
  {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint()));
    HelloMessage h = s.ownHello();
    h.Fingerprint = other.Fingerprint;
    ASSERT_FALSE(s.exchangeHello(h));
    EXPECT_TRUE(s.closedByNode());
    EXPECT_TRUE(logged("peer PGP fingerprint mismatch: <nil>")) << allLog();
  }
  {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint()));
    HelloMessage h = s.ownHello();
    h.PublicKey = "not a key";
    ASSERT_FALSE(s.exchangeHello(h));
    EXPECT_TRUE(s.closedByNode());
    ASSERT_TRUE(waitUntil([&] { return countLogged("peer PGP fingerprint mismatch: ") == 2; })) << allLog();
    EXPECT_EQ(countLogged("peer PGP fingerprint mismatch: <nil>"), 1u) << allLog();
  }
}

TEST_F(P2PTest, ASecondConnectionOfARegisteredIdentityIsClosedAfterItsProof) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  ScriptedPeer first(id), second(id);
  ASSERT_FALSE(first.connect(n.endpoint()));
  ASSERT_FALSE(first.authenticate());
  ASSERT_FALSE(second.connect(n.endpoint()));
  ASSERT_FALSE(second.exchangeHello(second.ownHello()));
  ASSERT_FALSE(second.sendProof(second.proofSignature()));
  auto proof = second.readMsg();
  ASSERT_FALSE(proof.err);
  EXPECT_EQ(proof.value.Kind, "proof");
  EXPECT_TRUE(second.closedByNode());  // no "chain": it was never registered

  // The first session is untouched.
  EXPECT_TRUE(probeAnswered(first));
  EXPECT_TRUE(n.hasPeer(id.Fingerprint));
  EXPECT_TRUE(logged("session ended: already connected to this identity")) << allLog();
}

// ------------------------------------------------------------------ the message loop

TEST_F(P2PTest, ANewPeerIsSentThePendingPaymentsAfterTheChain) {
  NetNode& n = node("n");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Miner(*n.node).mineOne());
  // Admitted while the node has no peer at all.
  Result<Transaction> tx =
      makeSpend(n.node->wallet(), n.node->spendable(n.node->wallet().Address), std::string(40, 'a'), 100000000, 1000);
  ASSERT_FALSE(tx.err) << tx.err.message();
  ASSERT_FALSE(n.node->admitTx(tx.value));
  listen(n);

  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  EXPECT_EQ(first.size(), 3u);
  auto next = s.readMsg();
  ASSERT_FALSE(next.err) << next.err.message();
  EXPECT_EQ(next.value.Kind, "tx");
  ASSERT_TRUE(next.value.Tx.has_value());
  EXPECT_EQ(encode(*next.value.Tx), encode(tx.value));
}

TEST_F(P2PTest, MessagesThatKeepTheSessionGoing) {
  NetNode& n = node("n");
  listen(n);
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  EXPECT_TRUE(first.empty());

  // Each line below is followed by a probe; its answer is the next line we read, so
  // nothing else (no pong, no getchain, no chain) was sent in between.
  const std::vector<std::string> lines = {
      R"({"kind":"ping"})",
      R"({"kind":"chain"})",                        // empty chain: nothing to adopt
      R"({"kind":"tx","tx":{"kind":"transfer"}})",  // refused silently
      "{\"KIND\":\"ping\"}",                        // key case folds
      "{\"kind\":\"chain\",\"blocks\":[" +
          [] {
            std::string s;
            for (int i = 0; i < 30000; ++i) s += i ? ",{}" : "{}";
            return s;
          }() +
          "]}",  // 30,000 blocks: processed, refused
  };
  for (const auto& line : lines) {
    ASSERT_FALSE(s.sendLine(line)) << line.substr(0, 40);
    EXPECT_TRUE(probeAnswered(s)) << line.substr(0, 40);
  }
  EXPECT_TRUE(logged("chain rejected: ")) << allLog();
  EXPECT_TRUE(n.hasPeer(s.nodeHello().Fingerprint) == false);  // the key is ours, not the node's
  EXPECT_EQ(n.peers().size(), 1u);
}

// A peer has the chain it was sent: asking again is ignored until the tip moves, and a
// peer that keeps asking is ended.
TEST_F(P2PTest, TheChainIsSentAgainOnlyOnceTheTipHasMoved) {
  NetNode& n = node("n");
  mine(n, 1);
  listen(n);
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> first;
  ASSERT_FALSE(s.authenticate(&first));
  ASSERT_EQ(first.size(), 1u);

  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  EXPECT_TRUE(probeAnswered(s)) << "no chain before the probe's answer";

  mine(n, 1);
  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  auto block = s.readMsg();
  ASSERT_FALSE(block.err) << block.err.message();
  EXPECT_EQ(block.value.Kind, "block");
  auto chain = s.readMsg();
  ASSERT_FALSE(chain.err) << chain.err.message();
  EXPECT_EQ(chain.value.Kind, "chain");
  EXPECT_EQ(chain.value.Blocks.size(), 2u);

  for (int i = 1; i <= kMaxIgnoredGetchains; ++i) ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  EXPECT_TRUE(probeAnswered(s)) << "the repeats are ignored, the session goes on";
  ASSERT_FALSE(s.sendLine(R"({"kind":"getchain"})"));
  EXPECT_TRUE(s.closedByNode());
  EXPECT_TRUE(logged("session ended: protocol rule: asked 4 more times for a chain it already has")) << allLog();
}

TEST_F(P2PTest, AStaleBlockIsDroppedWithoutALogLineOrARequest) {
  NetNode& n = node("n");
  mine(n, 2);
  listen(n);
  ScriptedPeer s(identity("s"));
  ASSERT_FALSE(s.connect(n.endpoint()));
  std::vector<BlockPtr> chain;
  ASSERT_FALSE(s.authenticate(&chain));
  ASSERT_EQ(chain.size(), 2u);
  for (const auto& b : chain) {  // the tip itself, and one below it
    WireMessage m;
    m.Kind = "block";
    m.Blk = *b;
    ASSERT_FALSE(s.sendMsg(m));
  }
  EXPECT_TRUE(probeAnswered(s));
  EXPECT_EQ(countLogged("peer block rejected"), 1u) << "the probe's own line only\n" << allLog();
}

// The node's budget for long lines: a peer whose long line finds no room within the wait
// is ended and the end logged with its identity; a long line must arrive within its time;
// room comes back as soon as a line is handled.
TEST_F(P2PTest, LongLinesOfAllPeersShareOneBudget) {
  NetConfig config = test::testNetConfig();
  config.budget = std::make_shared<MessageBudget>(kMaxWireLine, 200ms);  // one long line at a time
  config.longLineTime = 3s;
  NetNode& n = node("n", freeEndpoint(), config);
  listen(n);
  const PGPIdentity& first = identity("first");
  const PGPIdentity& second = identity("second");
  // A ping with 100 kB of padding (unknown keys are ignored).
  const std::string longPing = R"({"kind":"ping","padding":")" + std::string(100000, 'p') + "\"}\n";

  // Both authenticated first: the held line's time runs from its first long read.
  ScriptedPeer holder(first), refused(second);
  ASSERT_FALSE(holder.connect(n.endpoint()));
  ASSERT_FALSE(holder.authenticate());
  ASSERT_FALSE(refused.connect(n.endpoint()));
  ASSERT_FALSE(refused.authenticate());
  ASSERT_FALSE(holder.conn().writeAll(longPing.substr(0, 90000)));
  ASSERT_TRUE(waitUntil([&] { return config.budget->held() == kMaxWireLine; }));
  ASSERT_FALSE(refused.conn().writeAll(longPing));
  EXPECT_TRUE(refused.closedByNode());
  EXPECT_TRUE(logged("identity " + second.Fingerprint +
                     " session ended: read failed: no room for a long message within the node's budget for peers' "
                     "messages (12 MiB held of 12 MiB, waited 0 s)"))
      << allLog();

  // The held line completes: the session goes on and the room is free again.
  ASSERT_FALSE(holder.conn().writeAll(longPing.substr(90000)));
  EXPECT_TRUE(probeAnswered(holder));
  EXPECT_EQ(config.budget->held(), 0u);
  ScriptedPeer again(second);
  ASSERT_FALSE(again.connect(n.endpoint()));
  ASSERT_FALSE(again.authenticate());
  ASSERT_FALSE(again.conn().writeAll(longPing));
  EXPECT_TRUE(probeAnswered(again));

  // A long line that stops halfway ends its session once its time is up.
  ASSERT_FALSE(holder.conn().writeAll(longPing.substr(0, 90000)));
  EXPECT_TRUE(holder.closedByNode());
  EXPECT_TRUE(logged("identity " + first.Fingerprint + " session ended: deadline passed")) << allLog();
  EXPECT_TRUE(waitUntil([&] { return config.budget->held() == 0; }));
}

TEST_F(P2PTest, MessagesThatEndTheSession) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  const std::vector<std::string> lines = {
      R"({"kind":"PING"})",
      R"({"kind":"hello"})",
      R"({"kind":"proof"})",
      R"({"kind":""})",
      R"(null)",
      R"({"kind":"block","block":null})",
      R"({"kind":"tx"})",
      R"({"kind":"ping"} {"kind":"ping"})",
      "",
      "{\"kind\":\"chain\",\"blocks\":[" +
          [] {
            std::string s;
            for (int i = 0; i < 30001; ++i) s += i ? ",{}" : "{}";
            return s;
          }() +
          "]}",
  };
  for (const auto& line : lines) {
    ScriptedPeer s(id);
    ASSERT_FALSE(s.connect(n.endpoint()));
    ASSERT_FALSE(s.authenticate()) << line.substr(0, 40);
    ASSERT_TRUE(n.hasPeer(id.Fingerprint));
    ASSERT_FALSE(s.sendLine(line));
    EXPECT_TRUE(s.closedByNode()) << line.substr(0, 40);
    EXPECT_TRUE(waitUntil([&] { return n.peers().empty(); })) << line.substr(0, 40);
  }
  EXPECT_EQ(countLogged("chain rejected"), 0u) << allLog();
}

}  // namespace
}  // namespace kestrel
