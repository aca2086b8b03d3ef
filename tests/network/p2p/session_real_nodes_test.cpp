// Peer sessions between real nodes (real gpg identities, real TLS on loopback): chains
// exchanged and adopted, blocks and transactions flooded onward, pinned keys, the
// inbound slots and the handshake deadline.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>

#include <unistd.h>
#include <cstdio>
#include <string>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/spend.h"
#include "network/node/node_metrics.h"
#include "p2p_test_fixture.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::freeEndpoint;
using test::NetNode;
using test::ScriptedPeer;
using test::waitUntil;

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

// 10,000 connections from one client that close before TLS: each is counted, and the log
// takes at most perWindow + 1 lines per kind and minute (LogLimiter): "TLS failure" at info,
// plus "session started" and "session refused during the handshake" at debug.
TEST_F(P2PTest, TenThousandRefusalsFromOneClientAddBoundedLines) {
  NetNode& n = node("n");
  listen(n);
  std::string host, port;
  ASSERT_FALSE(splitHostPort(n.endpoint(), host, port));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  auto refusals = [] {
    uint64_t sum = 0;
    for (const char* reason : kSessionEndLabels) sum += nodeMetrics().sessionsEnded.with({reason, "handshake"}).value();
    return sum;
  };
  struct Case {
    LogLevel level;
    size_t kinds;  // of lines these refusals can cause at that level
  } cases[] = {{LogLevel::kInfo, 1}, {LogLevel::kDebug, 3}};
  for (const Case& c : cases) {
    setLogLevel(c.level);
    log.clear();
    const uint64_t before = refusals();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kConnections = 10000;
    for (int i = 0; i < kConnections; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
      ::close(fd);
    }
    EXPECT_TRUE(waitUntil([&] { return refusals() >= before + kConnections; }, 120s))
        << refusals() - before << " counted";
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    // Each window of a kind: perWindow lines, then one line with the count suppressed.
    const size_t bound = c.kinds * 11 * (static_cast<size_t>(minutes.count()) + 1);
    EXPECT_LE(log.lines().size(), bound) << allLog();
    EXPECT_GE(log.lines().size(), 1u) << "no line at all for " << kConnections << " refusals";
    std::cerr << logLevelName(c.level) << ": " << log.lines().size() << " lines for " << kConnections << " refusals in "
              << minutes.count() << " whole minutes\n";
  }
  setLogLevel(LogLevel::kInfo);
  EXPECT_TRUE(waitUntil([&] { return n.node->authTokens()->available() == 8; }));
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
  Counter& deadlines = nodeMetrics().sessionsEnded.with({"deadline", "handshake"});
  const uint64_t before = deadlines.value();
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
  // Counted, and silent at info as the handshake's rules want.
  EXPECT_TRUE(waitUntil([&] { return deadlines.value() >= before + 2; }));
  EXPECT_TRUE(log.lines().empty()) << allLog();
}

}  // namespace
}  // namespace kestrel
