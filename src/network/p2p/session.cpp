// The authenticated session: TLS handshake, hello and proof exchange bound to the TLS
// exporter, pinning and registration, then the message loop until the connection ends.

#include "network/p2p/session.h"

#include <malloc.h>

#include <algorithm>
#include <openssl/rand.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "network/node/node_metrics.h"
#include "network/p2p/tips_sync.h"
#include "network/p2p/transcript.h"
#include "pgp/identity.h"

namespace kestrel {

// ------------------------------------------------------------------ session bookkeeping

bool SessionSet::enter(const std::shared_ptr<Conn>& conn) {
  {
    MutexLock lock(mu_);
    if (!down_) {
      conns_.insert(conn);
      return true;
    }
  }
  conn->close();
  return false;
}

void SessionSet::leave(const std::shared_ptr<Conn>& conn) {
  MutexLock lock(mu_);
  conns_.erase(conn);
  if (conns_.empty()) idle_.notifyAll();
}

void SessionSet::shutDown() {
  std::set<std::shared_ptr<Conn>> open;
  {
    MutexLock lock(mu_);
    down_ = true;
    open = conns_;
  }
  for (const auto& c : open) c->close();
}

void SessionSet::waitIdle() {
  MutexLock lock(mu_);
  while (!conns_.empty()) idle_.wait(lock);
}

size_t SessionSet::running() const {
  MutexLock lock(mu_);
  return conns_.size();
}

// ------------------------------------------------------------------ shared session state

void SessionShared::addNonce(const std::string& nonce) {
  MutexLock lock(mu_);
  if (!nonces_.insert(nonce).second) return;
  order_.push_back(nonce);
  if (order_.size() > kRecentNonces) {
    nonces_.erase(order_.front());
    order_.pop_front();
  }
}

bool SessionShared::ownNonce(const std::string& nonce) const {
  MutexLock lock(mu_);
  return nonces_.count(nonce) == 1;
}

bool SessionShared::firstTime(const std::string& reason) {
  MutexLock lock(mu_);
  return said_.insert(reason).second;
}

namespace {

const char* const kCopiedIdentity =
    "peer has this node's own OpenPGP identity: was the data directory copied? each node needs its own";
const char* const kDialledItself = "this node's own endpoint: it dialled itself";

// Writes one message line on a connection that no other task can write to yet; its
// length into *bytes.
Error writeDirect(Conn& conn, const WireMessage& m, size_t* bytes) {
  std::string line = encodeWire(m);
  line.push_back('\n');
  *bytes = line.size();
  return conn.writeAll(line);
}

bool validNonce(const std::string& nonce) {
  std::string raw;
  return nonce.size() == 64 && fromHex(nonce, raw) && raw.size() == 32;
}

// Removes the registration (when it still refers to this peer), closes the connection and
// ends the peer's writer, in that order, then counts and logs why the session ended: on
// every way out of the session. The end of an authenticated session is one line at info;
// a session refused before the peer proved its identity is a debug line; both are limited
// per kind (Node::remoteLog), and every end is counted by reason and stage.
class SessionEnd {
 public:
  SessionEnd(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, std::string addr, NetConfig config,
             SessionOutcome* outcome)
      : node_(std::move(node)),
        conn_(std::move(conn)),
        addr_(std::move(addr)),
        config_(std::move(config)),
        outcome_(outcome),
        started_(std::chrono::steady_clock::now()) {}
  ~SessionEnd() {
    if (registered_) node_->unregisterPeer(peer_);
    outcome_->unsynced = unsynced_ || (peer_ && peer_->unsynced());
    conn_->close();
    if (peer_) peer_->close();
    log();
    if (config_.sessions) config_.sessions->leave(conn_);
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Why the session ends, and its label among kSessionEndLabels; the first reason given
  // counts. `once`: said once per run of the node (an end that repeats at every redial by
  // nature).
  void because(std::string reason, const char* label, bool once = false) {
    if (!reason_.empty()) return;
    reason_ = std::move(reason);
    label_ = label;
    once_ = once;
  }
  // The end of a read: what the peer's writer or an eviction did explains a closed
  // connection better than the read itself.
  void readFailed(const Error& err, const InboundSlot* inbound) {
    if (peer_) {
      if (Error sendErr = peer_->failure()) return because("send failure: " + sendErr.message(), "send_failure");
    }
    if (inbound && inbound->evicted())
      return because("evicted (silent longest with every inbound slot taken)", "evicted");
    // A line over the limit (the reader's kInvalid) is a chain this node cannot read.
    if (err.is(ErrorCode::kInvalid)) unsynced_ = true;
    switch (err.code()) {
      case ErrorCode::kEndOfStream: return because("the peer closed the connection", "peer_closed");
      case ErrorCode::kClosed: return because("closed by this node", "closed_by_node");
      case ErrorCode::kTimeout: return because("deadline passed: " + err.message(), "deadline");
      default: return because("read failed: " + err.message(), "read_failed");
    }
  }
  void identified(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }
  void hasPeer(std::shared_ptr<Peer> peer) { peer_ = std::move(peer); }
  void registered() { registered_ = true; }
  // Bytes of the handshake's lines, before the peer (which counts the rest) exists.
  void handshakeBytes(size_t sent, size_t received) {
    sent_ += sent;
    received_ += received;
  }

 private:
  void log() {
    if (reason_.empty()) because("closed by this node", "closed_by_node");
    if (!once_ || config_.shared->firstTime(reason_)) write();
    // Counted once the line is out, so that whoever sees the count sees the line.
    nodeMetrics().sessionsEnded.with({label_, registered_ ? "authenticated" : "handshake"}).inc();
  }
  void write() {
    uint64_t sent = sent_, received = received_;
    if (peer_) {
      const PeerTraffic t = peer_->traffic();
      sent = received = 0;
      for (const PeerTraffic::Count& c : t.sent) sent += c.bytes;
      for (const PeerTraffic::Count& c : t.received) received += c.bytes;
    }
    const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - started_;
    std::string line = "peer " + addr_;
    if (!fingerprint_.empty()) line += " identity " + fingerprint_;
    line += strprintf(" session ended: %s (after %.1f s; sent %llu bytes, received %llu bytes)", reason_.c_str(),
                      lasted.count(), static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received));
    if (once_) {
      logLine(line);
    } else if (registered_) {
      node_->remoteLog().log("session ended", LogLevel::kInfo, line);
    } else {
      node_->remoteLog().log("session refused during the handshake", LogLevel::kDebug, line);
    }
  }

  std::shared_ptr<Node> node_;
  std::shared_ptr<TLSConn> conn_;
  std::string addr_;
  NetConfig config_;
  SessionOutcome* const outcome_;  // filled in when the session has ended
  const std::chrono::steady_clock::time_point started_;
  std::shared_ptr<Peer> peer_;
  bool registered_ = false;
  bool unsynced_ = false;
  std::string reason_;
  const char* label_ = "closed_by_node";
  bool once_ = false;
  std::string fingerprint_;
  uint64_t sent_ = 0, received_ = 0;
};

// Holds the sessions' large-line lock over the handling of one line when the line is
// large, and then hands what its decoding took back to the system. A lock taken or not
// by the line's size, which the analysis cannot follow; it guards no data.
class LargeLine {
 public:
  LargeLine(Mutex& mu, bool large) NO_THREAD_SAFETY_ANALYSIS : mu_(large ? &mu : nullptr) {
    if (mu_ != nullptr) mu_->lock();
  }
  ~LargeLine() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ == nullptr) return;
    mu_->unlock();
    malloc_trim(0);
  }
  LargeLine(const LargeLine&) = delete;
  LargeLine& operator=(const LargeLine&) = delete;

 private:
  Mutex* const mu_;
};

// Reads the next handshake line: a hello or proof of the peer, its length (line feed
// included) into *bytes. On failure says why.
std::optional<WireMessage> readHandshake(LineReader& reader, SessionEnd& end, const char* what, size_t* bytes) {
  Result<std::string> line = reader.next();
  if (line.err) {
    end.readFailed(line.err, nullptr);
    return std::nullopt;
  }
  *bytes = line.value.size() + 1;
  WireMessage m;
  if (Error err = decodeWire(line.value, m)) {
    end.because(std::string("decode error in the ") + what + ": " + err.message(), "decode_error");
    return std::nullopt;
  }
  if (m.Kind != what) {
    end.because(strprintf("protocol rule: expected a %s, got kind %s", what, quote(m.Kind).c_str()), "protocol");
    return std::nullopt;
  }
  return m;
}

// The message loop of an authenticated peer; returns when the session must end, with the
// reason given to `end`. owedChain: this node's chain did not fit one "chain" line and is
// sent once the peer's own chain tells where the peer stands.
void messageLoop(Node& node, LineReader& reader, const std::shared_ptr<Peer>& peerPtr, SessionEnd& end,
                 InboundSlot* inbound, SessionShared& shared, TipsSync& sync, bool owedChain) {
  Peer& peer = *peerPtr;
  const WireLimits limits = peerWireLimits(kMaxChainMessageBlocks);
  int ignoredGetchains = 0;
  for (;;) {
    Result<std::string> line = reader.next();
    if (line.err) return end.readFailed(line.err, inbound);
    const size_t bytes = line.value.size() + 1;
    // A long line (a chain) is decoded and handled while no other session of this node
    // does the same; what its decoding took is handed back to the system afterwards.
    LargeLine large(shared.largeLines(), line.value.size() > SessionShared::kLargeLine);
    WireMessage m;
    if (Error err = decodeWire(line.value, m, limits)) {
      // The last bytes before a clean end of stream are handed over as a line; when they
      // do not decode, the connection was cut in the middle of a line.
      if (reader.lastLineUnterminated())
        return end.because("the peer closed the connection in the middle of a line", "peer_closed");
      return end.because("decode error: " + err.message(), "decode_error");
    }
    line.value = std::string();
    peer.countReceived(m.Kind, bytes);
    if (m.Kind == "tx") {
      if (!m.Tx) return end.because("protocol rule: a \"tx\" message without a transaction", "protocol");
      // Forwarded as it was decoded: any other fields it came with travel on.
      if (Error err = node.submitTransaction(m, peer.fingerprint)) {
        if (logEnabled(LogLevel::kDebug))
          node.remoteLog().log("transfer refused", LogLevel::kDebug,
                               "transfer " + transactionID(*m.Tx) + " from peer " + peer.addr +
                                   " refused: " + err.message());
      } else if (inbound) {
        inbound->heard();
      }
    } else if (m.Kind == "ping") {
      // no reply
    } else if (m.Kind == "block") {
      if (!m.Blk) return end.because("protocol rule: a \"block\" message without a block", "protocol");
      // The peer's tip as it says: what the dashboard compares with this node's chain.
      peer.noteReceived(m.Blk->Height, blockHash(*m.Blk));
      Error err = node.acceptBlock(m, peer.fingerprint);  // relayed as it was decoded
      if (!err) {
        if (inbound) inbound->heard();
      } else if (err.is(ErrorCode::kStale)) {
        if (logEnabled(LogLevel::kDebug))
          node.remoteLog().log("stale block", LogLevel::kDebug,
                               strprintf("block #%lld %s from peer %s refused: %s",
                                         static_cast<long long>(m.Blk->Height), blockHash(*m.Blk).substr(0, 12).c_str(),
                                         peer.addr.c_str(), err.message().c_str()));
      } else {
        node.remoteLog().log("peer block rejected", LogLevel::kInfo,
                             "peer block rejected (" + peer.addr + "): " + err.message());
        if (peer.fromTips) {
          sync.blockRefused();
        } else if (!node.claimRefused(peer.fingerprint, m.Blk->Height, blockHash(*m.Blk))) {
          WireMessage ask;
          ask.Kind = "getchain";
          (void)peer.send(ask);
        }
      }
    } else if (m.Kind == "chain") {
      if (m.Blocks.size() > kMaxChainMessageBlocks)
        return end.because(strprintf("protocol rule: a chain of more than %zu blocks", kMaxChainMessageBlocks),
                           "protocol");
      const std::string tip = m.Blocks.empty() || !m.Blocks.back() ? genesisHash() : blockHash(*m.Blocks.back());
      peer.noteReceived(static_cast<int64_t>(m.Blocks.size()), tip);
      Result<bool> adopted = node.receiveChain(m.Blocks);
      if (adopted.err) {
        node.remoteLog().log("peer chain rejected", LogLevel::kInfo,
                             "peer " + peer.addr + " chain rejected: " + adopted.err.message());
        node.noteRefusedClaim(peer.fingerprint, static_cast<int64_t>(m.Blocks.size()), tip);
      } else if (adopted.value) {
        if (inbound) inbound->heard();
        node.gossipChain(peer.fingerprint);
      }
      // Where the peer stands is known now: the blocks it lacks can go (none when this
      // node just took its chain).
      if (owedChain) {
        owedChain = false;
        if (!adopted.ok() || !adopted.value) (void)node.sendChainTo(peerPtr);  // what cannot be sent is logged there
      }
    } else if (peer.fromTips && (m.Kind == "tips" || m.Kind == "getblocks" || m.Kind == "part")) {
      TipsSync::Outcome o = sync.handle(m);
      if (!o.endReason.empty()) return end.because(o.endReason, o.sendFailed ? "send_failure" : "protocol");
      if (!o.rejected.empty())
        node.remoteLog().log("peer chain rejected", LogLevel::kInfo,
                             "peer " + peer.addr + " chain rejected: " + o.rejected);
      if (o.adopted) {
        if (inbound) inbound->heard();
        node.gossipChain(peer.fingerprint);
      }
    } else if (m.Kind == "getchain") {
      // The peer already has (or has queued) the chain at this tip: it is not sent twice.
      if (peer.chainTip() == node.tip()) {
        if (++ignoredGetchains > kMaxIgnoredGetchains)
          return end.because(strprintf("protocol rule: asked %d more times for a chain it already has",
                                       ignoredGetchains),
                             "protocol");
        continue;
      }
      ignoredGetchains = 0;
      Error err = peer.fromTips ? peer.sendTransfer(node.transferFrom(0, false)) : node.sendChainTo(peerPtr);
      // A chain that the peer's protocol cannot carry is not a failure of the session.
      if (err && !err.is(ErrorCode::kUnsupported)) return end.readFailed(err, inbound);
    } else {
      return end.because("protocol rule: unexpected message kind " + quote(m.Kind), "protocol");
    }
  }
}

// The session from its TLS handshake on; returns when it must end, with the reason given
// to `end`.
void runSession(const std::shared_ptr<Node>& node, const std::shared_ptr<TLSConn>& conn, bool dialled,
                const std::string& addr, const NetConfig& config, const std::shared_ptr<InboundSlot>& inbound,
                SessionEnd& end) {
  const SteadyTime deadline = deadlineAfter(config.handshakeDeadline);
  conn->setReadDeadline(deadline);
  conn->setWriteDeadline(deadline);

  if (Error err = conn->handshake()) {
    node->remoteLog().log("TLS failure", LogLevel::kInfo, "TLS failure: " + err.message());
    return end.because("TLS handshake failed: " + err.message(), "tls");
  }
  Result<std::string> exporter = conn->exportKeyingMaterial(kExporterLabel, 32);
  if (!exporter.ok()) {
    node->remoteLog().log("TLS exporter failure", LogLevel::kInfo, "TLS exporter failure: " + exporter.err.message());
    return end.because("TLS exporter failed: " + exporter.err.message(), "tls");
  }
  // Until the peer has proved its identity its lines are small: a hello carries a public
  // key of at most 32,768 bytes and a proof a signature of at most 16,384.
  LineReader reader(*conn, 65536, kMaxHandshakeLine);

  unsigned char nonce[32];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return end.because("the random source failed", "internal");
  const PGPIdentity& identity = *node->pgp();
  HelloMessage own{kNetworkID, identity.Fingerprint, identity.Public, toHex(nonce, sizeof nonce),
                   config.syncTips ? kSyncTips : ""};
  config.shared->addNonce(own.Nonce);
  WireMessage hello;
  hello.Kind = "hello";
  hello.Hello = own;
  // The handshake's lines, counted into the peer's traffic once it is registered.
  size_t helloSent = 0, helloReceived = 0, proofSent = 0, proofReceived = 0;
  if (Error err = writeDirect(*conn, hello, &helloSent))
    return end.because("send failure: " + err.message(), "send_failure");
  end.handshakeBytes(helloSent, 0);

  std::optional<WireMessage> peerHelloMsg = readHandshake(reader, end, "hello", &helloReceived);
  end.handshakeBytes(0, helloReceived);
  if (!peerHelloMsg) return;
  if (!peerHelloMsg->Hello) return end.because("protocol rule: a hello without its \"hello\" record", "protocol");
  const HelloMessage peerHello = *peerHelloMsg->Hello;
  if (peerHello.Network != kNetworkID)
    return end.because("protocol rule: another network " + quote(peerHello.Network), "network");
  if (peerHello.Fingerprint == identity.Fingerprint) {
    // The same identity: this node itself (its hello came back), or a copy of its data
    // directory running elsewhere. Either repeats at every redial; said once.
    if (config.shared->ownNonce(peerHello.Nonce)) return end.because(kDialledItself, "own_identity", true);
    return end.because(kCopiedIdentity, "own_identity", true);
  }
  if (peerHello.PublicKey.size() > kMaxPeerPublicKey)
    return end.because(strprintf("protocol rule: a public key over %zu bytes", kMaxPeerPublicKey), "protocol");
  if (!validNonce(peerHello.Nonce)) return end.because("protocol rule: a malformed nonce", "protocol");

  Result<std::string> imported = importedFingerprint(peerHello.PublicKey);
  if (!imported.ok() || imported.value != asciiUpper(peerHello.Fingerprint)) {
    const std::string why = imported.ok() ? "<nil>" : imported.err.message();
    node->remoteLog().log("peer PGP fingerprint mismatch", LogLevel::kInfo, "peer PGP fingerprint mismatch: " + why);
    return end.because("PGP fingerprint mismatch: " + (imported.ok() ? "the key is " + imported.value : why),
                       "pgp_key");
  }
  end.identified(peerHello.Fingerprint);

  const HelloMessage& client = dialled ? own : peerHello;
  const HelloMessage& server = dialled ? peerHello : own;
  Result<std::string> signature =
      identity.sign(encodeTranscript(proofTranscript(client, server, exporter.value, identity.Fingerprint)));
  if (!signature.ok()) {
    node->remoteLog().log("PGP signing failure", LogLevel::kInfo, "PGP signing failure: " + signature.err.message());
    return end.because("PGP signing failed: " + signature.err.message(), "pgp_signing");
  }
  WireMessage proof;
  proof.Kind = "proof";
  proof.Signature = signature.value;
  if (Error err = writeDirect(*conn, proof, &proofSent))
    return end.because("send failure: " + err.message(), "send_failure");
  end.handshakeBytes(proofSent, 0);

  std::optional<WireMessage> peerProof = readHandshake(reader, end, "proof", &proofReceived);
  end.handshakeBytes(0, proofReceived);
  if (!peerProof) return;
  if (Error err = verifyPGP(peerHello.PublicKey, peerHello.Fingerprint, peerProof->Signature,
                            encodeTranscript(proofTranscript(client, server, exporter.value, peerHello.Fingerprint)))) {
    node->remoteLog().log("Rejected PGP proof", LogLevel::kInfo,
                          "Rejected PGP proof from " + addr + ": " + err.message());
    return end.because("PGP proof rejected: " + err.message(), "pgp_proof");
  }

  // Both ends must announce it to start from the tips.
  const bool fromTips = config.syncTips && peerHello.Sync == kSyncTips;
  Peer::Options peerOptions = config.peer;
  if (!peerOptions.limiter) peerOptions.limiter = &node->remoteLog();
  auto peer = std::make_shared<Peer>(conn, addr, peerHello.Fingerprint, peerOptions, dialled, fromTips);
  peer->countSent("hello", helloSent);
  peer->countSent("proof", proofSent);
  peer->countReceived("hello", helloReceived);
  peer->countReceived("proof", proofReceived);
  end.hasPeer(peer);
  switch (node->registerPeer(peer, dialled)) {
    case Node::PeerAdmission::kPinMismatch:
      node->remoteLog().log("REJECTED changed PGP key", LogLevel::kInfo,
                            "REJECTED changed PGP key for pinned endpoint " + addr);
      return end.because("the pinned endpoint presented another key", "pin_changed");
    case Node::PeerAdmission::kDuplicate: return end.because("already connected to this identity", "duplicate");
    case Node::PeerAdmission::kRegistered: end.registered(); break;
  }

  conn->setReadDeadline(std::nullopt);
  conn->setWriteDeadline(std::nullopt);
  reader.setMaximum(kMaxWireLine);
  // Peers this node chose (dialled, or pinned at an endpoint it dials) may use the room
  // kept for them; inbound strangers share the rest.
  const bool chosen = dialled || node->pinnedIdentity(peerHello.Fingerprint);
  reader.setBudget(config.budget.get(), chosen ? MessageBudget::Claim::kReserved : MessageBudget::Claim::kShared,
                   config.longLines);
  node->remoteLog().log("PGP-authenticated peer", LogLevel::kInfo,
                        "PGP-authenticated peer " + addr + " identity " + peerHello.Fingerprint);
  if (inbound) inbound->authenticated(conn, addr);
  // The first chain (or the tips) and the pending payments are queued, not written here:
  // the peer is sending its own meanwhile, and this session reads it at once.
  TipsSync sync(*node, peer);
  bool owedChain = false;
  if (fromTips) {
    if (Error err = sync.start()) return end.readFailed(err, inbound.get());
  } else if (ChainLine chain = node->chainLine(); chain.line) {
    if (Error err = peer->sendChain(chain.line, chain.tip, chain.height)) return end.readFailed(err, inbound.get());
  } else {
    owedChain = true;  // too long for one line: sent once the peer's chain says what it lacks
  }
  // Then the pending payments, which reach a new peer no other way: one admitted while
  // this node had no peer would otherwise stay here until it restarts.
  for (const auto& [id, tx] : node->pendingTransactions()) {
    WireMessage m;
    m.Kind = "tx";
    m.Tx = tx;
    if (Error err = peer->send(m)) return end.readFailed(err, inbound.get());
  }
  messageLoop(*node, reader, peer, end, inbound.get(), *config.shared, sync, owedChain);
}

}  // namespace

SessionOutcome authenticatedSession(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, bool dialled,
                                    const std::string& addr, const NetConfig& config,
                                    const std::shared_ptr<InboundSlot>& inbound) {
  SessionOutcome outcome;
  if (config.sessions && !config.sessions->enter(conn)) return outcome;
  node->remoteLog().log("session started", LogLevel::kDebug,
                        "peer " + addr + " session started (" + (dialled ? "outbound" : "inbound") + ")");
  {
    SessionEnd end(node, conn, addr, config, &outcome);
    runSession(node, conn, dialled, addr, config, inbound, end);
  }
  return outcome;
}

std::chrono::steady_clock::duration nextRedialPause(std::chrono::steady_clock::duration last,
                                                    const SessionOutcome& outcome, const NetConfig& config) {
  if (!outcome.unsynced) return config.redialPause;
  return std::min(std::max(last, config.redialPause) * 2, std::max(config.maxRedialPause, config.redialPause));
}

}  // namespace kestrel
