// The handshake's rules, checked with a scripted peer that sends hand-made lines to a real
// node: proofs bound to their connection, refused hellos, overlong lines, mismatched keys
// and identities met twice.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "consensus/codec.h"
#include "network/node/node_metrics.h"
#include "p2p_test_fixture.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::freeEndpoint;
using test::NetNode;
using test::ScriptedPeer;
using test::waitUntil;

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
  Counter& proofs = nodeMetrics().sessionsEnded.with({"pgp_proof", "handshake"});
  const uint64_t before = proofs.value();
  log.clear();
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
  // One line at info for a refused proof, and the refusal counted.
  EXPECT_TRUE(waitUntil([&] { return proofs.value() == before + 1; }));
  EXPECT_EQ(countLogged("Rejected PGP proof from "), 1u) << allLog();
  EXPECT_EQ(log.lines().size(), 1u) << allLog();
  EXPECT_TRUE(n.peers().empty());
}

// A refused hello ends the session silently at info (the handshake's rules say nothing
// for these), with one debug line that says why, and is counted by reason either way.
TEST_F(P2PTest, HelloRefusalsAreSilentAtInfoOneDebugLineAndCountedByReason) {
  NetNode& n = node("n");
  listen(n);
  const PGPIdentity& id = identity("s");
  struct Case {
    const char* name;
    std::function<void(HelloMessage&)> change;  // null: a proof is sent in place of the hello
    std::string reason;
    const char* label;
  } cases[] = {
      {"network in other case", [](HelloMessage& h) { h.Network = "Kestrel-krl-testnet-02-NOT-MAINNET"; },
       R"(protocol rule: another network "Kestrel-krl-testnet-02-NOT-MAINNET")", "network"},
      {"own fingerprint", [&](HelloMessage& h) { h.Fingerprint = n.fingerprint(); },
       "peer has this node's own OpenPGP identity: was the data directory copied? each node needs its own",
       "own_identity"},
      {"key over 32768 bytes", [](HelloMessage& h) { h.PublicKey.resize(32769, '\n'); },
       "protocol rule: a public key over 32768 bytes", "protocol"},
      {"nonce of 63", [](HelloMessage& h) { h.Nonce.pop_back(); }, "protocol rule: a malformed nonce", "protocol"},
      {"nonce of 65", [](HelloMessage& h) { h.Nonce += "a"; }, "protocol rule: a malformed nonce", "protocol"},
      {"nonce not hex", [](HelloMessage& h) { h.Nonce[10] = 'g'; }, "protocol rule: a malformed nonce", "protocol"},
      {"a proof first", nullptr, R"(protocol rule: expected a hello, got kind "proof")", "protocol"},
  };
  // Debug first: the copied identity is said once per run, whatever the level.
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo}) {
    setLogLevel(level);
    for (const auto& c : cases) {
      log.clear();
      Counter& ended = nodeMetrics().sessionsEnded.with({c.label, "handshake"});
      const uint64_t before = ended.value();
      ScriptedPeer s(id);
      ASSERT_FALSE(s.connect(n.endpoint())) << c.name;
      if (c.change) {
        HelloMessage h = s.ownHello();
        c.change(h);
        ASSERT_FALSE(s.exchangeHello(h)) << c.name;
      } else {
        ASSERT_FALSE(s.sendProof("x"));
        auto hello = s.readMsg();
        ASSERT_FALSE(hello.err);
        EXPECT_EQ(hello.value.Kind, "hello");
      }
      EXPECT_TRUE(s.closedByNode()) << c.name;
      // The line is written before the end is counted.
      ASSERT_TRUE(waitUntil([&] { return ended.value() == before + 1; })) << c.name;
      std::vector<std::string> ends;
      for (const std::string& l : log.lines())
        if (l.find(" session ended: ") != std::string::npos) ends.push_back(l);
      if (level == LogLevel::kInfo) {
        EXPECT_TRUE(log.lines().empty()) << c.name << "\n" << allLog();
        continue;
      }
      ASSERT_EQ(ends.size(), 1u) << c.name << "\n" << allLog();
      EXPECT_EQ(ends[0].rfind("peer 127.0.0.1:", 0), 0u) << ends[0];
      EXPECT_NE(ends[0].find(" session ended: " + c.reason + " (after "), std::string::npos) << ends[0];
      EXPECT_NE(ends[0].find(" bytes, received "), std::string::npos) << ends[0];
    }
  }
  setLogLevel(LogLevel::kInfo);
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
  Counter& duplicates = nodeMetrics().sessionsEnded.with({"duplicate", "handshake"});
  const uint64_t before = duplicates.value();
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
  // Ended as the handshake's rules say, without a line at info; counted.
  EXPECT_TRUE(waitUntil([&] { return duplicates.value() == before + 1; }));
  EXPECT_FALSE(logged("already connected to this identity")) << allLog();
}

}  // namespace
}  // namespace kestrel
