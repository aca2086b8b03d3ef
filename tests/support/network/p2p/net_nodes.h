// Helpers for peer network tests with real gpg and real TLS on loopback: networked nodes
// in temporary data directories, and a scripted peer that speaks the wire protocol by
// hand so a test can send exactly the lines it wants.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "consensus/hash.h"
#include "network/netbase/host_port.h"
#include "network/node/init.h"
#include "network/p2p/dialers.h"
#include "network/p2p/listen.h"
#include "network/p2p/session.h"
#include "network/p2p/transcript.h"
#include "network/transport/dial.h"
#include "network/transport/tcp_listener.h"
#include "network/transport/tls_conn.h"
#include "pgp/identity.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"
#include "support/base/reserved_ports.h"
#include "support/base/bounded_wait.h"

namespace kestrel::test {

// The network timings of the tests: the node's handshake and dial limits, short pauses.
inline NetConfig testNetConfig() {
  NetConfig c;
  c.redialPause = std::chrono::milliseconds(100);
  c.sessions = std::make_shared<SessionSet>();
  return c;
}

// A node opened with initNode in its own data directory, with its listener and diallers
// on threads. shutDown() (also run by the destructor) ends every thread and session and
// stops the gpg-agent of the node's GnuPG home.
class NetNode {
 public:
  NetNode(const std::string& dataDir, NetConfig config = testNetConfig(), std::string endpoint = freeEndpoint())
      : config_(std::move(config)), endpoint_(std::move(endpoint)) {
    auto opened = initNode(dataDir, endpoint_, "127.0.0.1:1", false, std::chrono::seconds(1));
    EXPECT_FALSE(opened.err) << opened.err.message();
    node = opened.value;
  }
  ~NetNode() { shutDown(); }
  NetNode(const NetNode&) = delete;
  NetNode& operator=(const NetNode&) = delete;

  void listen() {
    threads_.emplace_back([this] {
      Error err = listenLoop(node, stop_, config_);
      EXPECT_FALSE(err) << err.message();
    });
  }
  void dial(const std::string& endpoint) {
    threads_.emplace_back([this, endpoint] { connectLoop(node, stop_, endpoint, config_); });
  }
  // Dials all of them as a started node does (dialBootstrapPeers), with `dialers` threads.
  void dialAll(const std::vector<std::string>& endpoints, size_t dialers) {
    threads_.emplace_back([this, endpoints, dialers] { dialBootstrapPeers(node, stop_, endpoints, config_, dialers); });
  }
  void shutDown() {
    if (down_ || !node) return;
    down_ = true;
    stop_.close();
    config_.sessions->shutDown();
    config_.budget->close();
    for (auto& t : threads_) t.join();
    config_.sessions->waitIdle();
    if (node->pgp()) (void)stopAgent(node->pgp()->Home);  // best effort clean-up
  }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& fingerprint() const { return node->pgp()->Fingerprint; }
  const NetConfig& config() const { return config_; }
  std::map<std::string, std::string> peers() const { return node->peerAddresses(); }
  bool hasPeer(const std::string& fp) const { return peers().count(fp) == 1; }
  int64_t height() const { return node->height(); }
  std::string tip() const { return node->tip(); }
  bool pending(const std::string& txid) const { return node->hasPending(txid); }

  std::shared_ptr<Node> node;

 private:
  NetConfig config_;
  std::string endpoint_;
  StopSignal stop_;
  std::vector<std::thread> threads_;
  bool down_ = false;
};

// An OpenPGP identity of its own (a GnuPG home in dir) whose agent is stopped on
// destruction.
class TestIdentity {
 public:
  explicit TestIdentity(const std::string& dir) {
    auto made = setupPGP(dir);
    EXPECT_FALSE(made.err) << made.err.message();
    id = made.value;
  }
  ~TestIdentity() {
    if (!id.Home.empty()) (void)stopAgent(id.Home);  // best effort clean-up
  }
  PGPIdentity id;
};

// One connection driven line by line by the test: dialled (the client role), or accepted
// from a node that dials it (acceptFrom, the server role). It speaks the plain protocol
// unless told to announce "sync":"tips" (announceTips).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const PGPIdentity& id) : id_(id) {
    auto tls = ephemeralTLS();
    EXPECT_FALSE(tls.err);
    tls_ = tls.value;
  }
  ~ScriptedPeer() {
    if (conn_) conn_->close();
  }

  Error connect(const std::string& endpoint) {
    auto c = dialTLS(endpoint, tls_->client, std::chrono::seconds(4));
    if (c.err) return c.err;
    return opened(c.value);
  }
  // Takes the next connection a node dials to `listener`, as the TLS server.
  Error acceptFrom(TCPListener& listener) {
    auto fd = listener.accept();
    if (fd.err) return fd.err;
    auto c = TLSConn::make(fd.value, tls_->server, TLSConn::Role::Server);
    if (c.err) return c.err;
    c.value->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (Error err = c.value->handshake()) return err;
    server_ = true;
    return opened(c.value);
  }
  // Announce "sync":"tips" in the hello (and expect "tips" as the node's first message).
  void announceTips() { tips_ = true; }

  // A hello as the node would send it, with a fresh nonce.
  HelloMessage ownHello() const {
    unsigned char n[32];
    for (auto& b : n) b = static_cast<unsigned char>(std::rand());
    return HelloMessage{kNetworkID, id_.Fingerprint, id_.Public, toHex(n, sizeof n), tips_ ? kSyncTips : ""};
  }

  Error sendLine(std::string line) {
    line.push_back('\n');
    return conn_->writeAll(line);
  }
  Error sendMsg(const WireMessage& m) { return sendLine(encodeWire(m)); }
  Result<WireMessage> readMsg() { return readWire(*reader_); }
  Result<std::string> readLine() { return reader_->next(); }

  // Sends hello, reads the node's hello; leaves the proof exchange to the caller.
  Error exchangeHello(const HelloMessage& mine) {
    mine_ = mine;
    WireMessage h;
    h.Kind = "hello";
    h.Hello = mine;
    if (Error e = sendMsg(h)) return e;
    auto got = readMsg();
    if (got.err) return got.err;
    if (got.value.Kind != "hello" || !got.value.Hello) return Error("no hello from node");
    theirs_ = *got.value.Hello;
    return Error();
  }

  // The signature this peer owes on this connection.
  std::string proofSignature() const {
    auto sig = id_.sign(encodeTranscript(transcript(mine_.Fingerprint)));
    EXPECT_FALSE(sig.err) << sig.err.message();
    return sig.value;
  }

  Error sendProof(const std::string& signature) {
    WireMessage p;
    p.Kind = "proof";
    p.Signature = signature;
    return sendMsg(p);
  }

  // The full handshake: hello, proof, the node's proof checked, then its first message:
  // a "chain" (its blocks into *firstChain), or "tips" once announceTips() was called (the
  // message into *firstTips).
  Error authenticate(std::vector<BlockPtr>* firstChain = nullptr, WireMessage* firstTips = nullptr) {
    if (Error e = exchangeHello(ownHello())) return e;
    if (Error e = sendProof(proofSignature())) return e;
    auto proof = readMsg();
    if (proof.err) return proof.err;
    if (proof.value.Kind != "proof") return Error("no proof from node");
    if (Error e = verifyPGP(theirs_.PublicKey, theirs_.Fingerprint, proof.value.Signature,
                            encodeTranscript(transcript(theirs_.Fingerprint))))
      return e;
    auto first = readMsg();
    if (first.err) return first.err;
    if (first.value.Kind != (tips_ ? "tips" : "chain")) return Error("first message is " + first.value.Kind);
    if (firstChain) *firstChain = first.value.Blocks;
    if (firstTips) *firstTips = first.value;
    return Error();
  }

  // True when the node closed the connection: the next read is the end of the stream or
  // a reset, with no further line.
  bool closedByNode() {
    auto m = reader_->next();
    if (m.ok()) ADD_FAILURE() << "unexpected line: " << m.value.substr(0, 200);
    return !m.ok() && m.err.message() != "i/o timeout";
  }

  const HelloMessage& nodeHello() const { return theirs_; }
  const std::string& exporter() const { return exporter_; }
  TLSConn& conn() { return *conn_; }

 private:
  Error opened(std::shared_ptr<TLSConn> c) {
    conn_ = std::move(c);
    // No read in a test may hang: every wait is bounded.
    conn_->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    reader_ = std::make_unique<LineReader>(*conn_);
    // The label written out, not the node's constant: a node that exports with another
    // label fails this peer's handshake, as it would fail another implementation's.
    auto ex = conn_->exportKeyingMaterial("EXPORTER-Kestrel-PoP-v0.2", 32);
    if (ex.err) return ex.err;
    exporter_ = ex.value;
    return Error();
  }
  // The transcript of this connection signed by `signer`: the dialling side is the client.
  ProofTranscript transcript(const std::string& signer) const {
    return server_ ? proofTranscript(theirs_, mine_, exporter_, signer)
                   : proofTranscript(mine_, theirs_, exporter_, signer);
  }

  const PGPIdentity& id_;
  std::shared_ptr<TLSConfig> tls_;
  std::shared_ptr<TLSConn> conn_;
  std::unique_ptr<LineReader> reader_;
  std::string exporter_;
  HelloMessage mine_, theirs_;
  bool server_ = false;
  bool tips_ = false;
};

}  // namespace kestrel::test
