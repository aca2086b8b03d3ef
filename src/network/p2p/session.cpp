// The authenticated session: TLS handshake, hello and proof exchange bound to the TLS
// exporter, pinning and registration, then the message loop until the connection ends.

#include "network/p2p/session.h"

#include <openssl/rand.h>

#include <mutex>

#include "base/deadline.h"
#include "base/log.h"
#include "base/strings.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "network/p2p/transcript.h"
#include "pgp/identity.h"
#include "store/data_dir.h"
#include "store/pins_file.h"

namespace kestrel {

// ------------------------------------------------------------------ session bookkeeping

bool SessionSet::enter(const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!down_) {
      conns_.insert(conn);
      return true;
    }
  }
  conn->close();
  return false;
}

void SessionSet::leave(const std::shared_ptr<Conn>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(conn);
  if (conns_.empty()) idle_.notify_all();
}

void SessionSet::shutDown() {
  std::set<std::shared_ptr<Conn>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = true;
    open = conns_;
  }
  for (const auto& c : open) c->close();
}

void SessionSet::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return conns_.empty(); });
}

size_t SessionSet::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

namespace {

// Writes one message line on a connection that no other task can write to yet.
Error writeDirect(Conn& conn, const WireMessage& m) {
  std::string line = encodeWire(m);
  line.push_back('\n');
  return conn.writeAll(line);
}

bool validNonce(const std::string& nonce) {
  std::string raw;
  return nonce.size() == 64 && fromHex(nonce, raw) && raw.size() == 32;
}

WireMessage chainMessage(const Node& node) {
  WireMessage m;
  m.Kind = "chain";
  m.Blocks = node.currentBlocks();
  return m;
}

// Removes the registration (when it still refers to this peer) and closes the connection,
// in that order, on every way out of the session.
class SessionEnd {
 public:
  SessionEnd(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, std::shared_ptr<SessionSet> set)
      : node_(std::move(node)), conn_(std::move(conn)), set_(std::move(set)) {}
  ~SessionEnd() {
    if (peer_) node_->unregisterPeer(peer_);
    conn_->close();
    if (set_) set_->leave(conn_);
  }
  void registered(std::shared_ptr<Peer> peer) { peer_ = std::move(peer); }

 private:
  std::shared_ptr<Node> node_;
  std::shared_ptr<TLSConn> conn_;
  std::shared_ptr<SessionSet> set_;
  std::shared_ptr<Peer> peer_;
};

// The message loop of an authenticated peer; returns when the session must end.
void messageLoop(Node& node, LineReader& reader, Peer& peer, const std::string& addr, InboundSlot* inbound) {
  const WireLimits limits = peerWireLimits(kMaxChainMessageBlocks);
  for (;;) {
    Result<WireMessage> read = readWire(reader, limits);
    if (!read.ok()) return;
    if (inbound) inbound->heard();
    WireMessage& m = read.value;
    if (m.Kind == "tx") {
      if (!m.Tx) return;
      if (!node.admitTx(*m.Tx)) node.gossip(peer.fingerprint, m);
    } else if (m.Kind == "ping") {
      // no reply
    } else if (m.Kind == "block") {
      if (!m.Blk) return;
      Error err = node.receiveBlock(std::make_shared<const Block>(*m.Blk));
      if (!err) {
        node.gossip(peer.fingerprint, m);
      } else if (!err.is(ErrorCode::kStale)) {
        logf("peer block rejected (%s): %s", addr.c_str(), err.message().c_str());
        WireMessage ask;
        ask.Kind = "getchain";
        (void)peer.send(ask);
      }
    } else if (m.Kind == "chain") {
      if (m.Blocks.size() > kMaxChainMessageBlocks) return;
      Result<bool> adopted = node.receiveChain(m.Blocks);
      if (adopted.err) {
        logf("peer %s chain rejected: %s", addr.c_str(), adopted.err.message().c_str());
      } else if (adopted.value) {
        node.gossip(peer.fingerprint, chainMessage(node));
      }
    } else if (m.Kind == "getchain") {
      if (peer.send(chainMessage(node))) return;
    } else {
      return;
    }
  }
}

}  // namespace

void authenticatedSession(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, bool dialled,
                          const std::string& addr, const NetConfig& config,
                          const std::shared_ptr<InboundSlot>& inbound) {
  if (config.sessions && !config.sessions->enter(conn)) return;
  SessionEnd end(node, conn, config.sessions);

  const SteadyTime deadline = deadlineAfter(config.handshakeDeadline);
  conn->setReadDeadline(deadline);
  conn->setWriteDeadline(deadline);

  if (Error err = conn->handshake()) {
    logf("TLS failure: %s", err.message().c_str());
    return;
  }
  Result<std::string> exporter = conn->exportKeyingMaterial(kExporterLabel, 32);
  if (!exporter.ok()) {
    logf("TLS exporter failure: %s", exporter.err.message().c_str());
    return;
  }
  // Until the peer has proved its identity its lines are small: a hello carries a public
  // key of at most 32,768 bytes and a proof a signature of at most 16,384.
  LineReader reader(*conn, 65536, kMaxHandshakeLine);

  unsigned char nonce[32];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return;
  const PGPIdentity& identity = *node->pgp();
  HelloMessage own{kNetworkID, identity.Fingerprint, identity.Public, toHex(nonce, sizeof nonce)};
  WireMessage hello;
  hello.Kind = "hello";
  hello.Hello = own;
  if (writeDirect(*conn, hello)) return;

  Result<WireMessage> peerHelloMsg = readWire(reader);
  if (!peerHelloMsg.ok() || peerHelloMsg.value.Kind != "hello" || !peerHelloMsg.value.Hello) return;
  const HelloMessage peerHello = *peerHelloMsg.value.Hello;
  if (peerHello.Network != kNetworkID) return;
  if (peerHello.Fingerprint == identity.Fingerprint) return;
  if (peerHello.PublicKey.size() > kMaxPeerPublicKey) return;
  if (!validNonce(peerHello.Nonce)) return;

  Result<std::string> imported = importedFingerprint(peerHello.PublicKey);
  if (!imported.ok() || imported.value != asciiUpper(peerHello.Fingerprint)) {
    logf("peer PGP fingerprint mismatch: %s", imported.ok() ? "<nil>" : imported.err.message().c_str());
    return;
  }

  const HelloMessage& client = dialled ? own : peerHello;
  const HelloMessage& server = dialled ? peerHello : own;
  Result<std::string> signature =
      identity.sign(encodeTranscript(proofTranscript(client, server, exporter.value, identity.Fingerprint)));
  if (!signature.ok()) {
    logf("PGP signing failure: %s", signature.err.message().c_str());
    return;
  }
  WireMessage proof;
  proof.Kind = "proof";
  proof.Signature = signature.value;
  if (writeDirect(*conn, proof)) return;

  Result<WireMessage> peerProof = readWire(reader);
  if (!peerProof.ok() || peerProof.value.Kind != "proof") return;
  if (Error err = verifyPGP(peerHello.PublicKey, peerHello.Fingerprint, peerProof.value.Signature,
                            encodeTranscript(proofTranscript(client, server, exporter.value, peerHello.Fingerprint)))) {
    logf("Rejected PGP proof from %s: %s", addr.c_str(), err.message().c_str());
    return;
  }

  auto peer = std::make_shared<Peer>();
  peer->conn = conn;
  peer->addr = addr;
  peer->fingerprint = peerHello.Fingerprint;
  switch (node->registerPeer(peer, dialled)) {
    case Node::PeerAdmission::kPinMismatch:
      logf("REJECTED changed PGP key for pinned endpoint %s", addr.c_str());
      return;
    case Node::PeerAdmission::kDuplicate:
      return;
    case Node::PeerAdmission::kRegistered:
      end.registered(peer);
      break;
  }

  conn->setReadDeadline(std::nullopt);
  conn->setWriteDeadline(std::nullopt);
  reader.setMaximum(kMaxWireLine);
  logf("PGP-authenticated peer %s identity %s", addr.c_str(), peerHello.Fingerprint.c_str());
  if (inbound) inbound->authenticated(conn, addr);
  if (peer->send(chainMessage(*node))) return;
  // Then the pending payments, which reach a new peer no other way: one admitted while
  // this node had no peer would otherwise stay here until it restarts.
  for (const auto& [id, tx] : node->pendingTransactions()) {
    WireMessage m;
    m.Kind = "tx";
    m.Tx = tx;
    if (peer->send(m)) return;
  }
  messageLoop(*node, reader, *peer, addr, inbound.get());
}

}  // namespace kestrel
