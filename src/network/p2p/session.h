// The authenticated session of the peer network (TLS handshake, hello and proof exchange,
// pinning and registration, then the message loop), its timing and the set of running
// sessions. A session keeps the node alive through its shared pointer for as long as it
// runs, holds no node lock while sending or running gpg, and closes the connection it was
// handed before returning.
//
// Once the peer is registered the session only reads: everything it sends (the first
// chain, pending payments, replies) goes through the peer's queue (peer.h), so both ends
// may send a whole chain at once and neither stops reading.
//
// Every session end is logged in one line with the peer's address, its fingerprint once
// known, and why:
//
//   peer 127.0.0.1:40112 identity 6A1F...C3 session ended: send failure: i/o timeout
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "network/node/node.h"
#include "network/p2p/inbound.h"
#include "network/transport/message_budget.h"
#include "network/transport/peer.h"
#include "network/transport/tls_conn.h"
#include "network/transport/wire.h"

namespace kestrel {

inline constexpr size_t kMaxPeerPublicKey = 32768;
inline constexpr size_t kMaxChainMessageBlocks = 30000;
// The longest line (line feed included) read before the peer is authenticated. An honest
// hello or proof, escaped as JSON, stays far below it.
inline constexpr size_t kMaxHandshakeLine = 131072;

// The connections of running sessions, so that a test can end them all and wait for their
// threads. Thread-safe.
class SessionSet {
 public:
  // Adds a session's connection; false (and the connection closed) once shutDown() ran.
  bool enter(const std::shared_ptr<Conn>& conn);
  // Removes it again; the last session's exit wakes waitIdle().
  void leave(const std::shared_ptr<Conn>& conn);
  // Closes every current connection and every later one handed to enter().
  void shutDown();
  // Waits until no session is running.
  void waitIdle();
  size_t running() const;

 private:
  mutable Mutex mu_;
  CondVar idle_;
  std::set<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
};

// What the sessions of one node share beyond the node itself: the nonces of their latest
// hellos (so a hello that comes back is known for this node's own, even when the session
// that sent it has ended already), and the end reasons said once per run. Thread-safe.
class SessionShared {
 public:
  // Remembers one of this node's nonces; the oldest is forgotten past kRecentNonces.
  void addNonce(const std::string& nonce);
  bool ownNonce(const std::string& nonce) const;
  // True the first time a reason is given, false after that.
  bool firstTime(const std::string& reason);
  // Held while a session decodes and handles a line longer than kLargeLine: a chain of
  // thousands of blocks takes several times its length while it is decoded, so the
  // sessions of a node handle such lines one at a time.
  Mutex& largeLines() RETURN_CAPABILITY(largeLineMu_) { return largeLineMu_; }

  static constexpr size_t kRecentNonces = 256;
  static constexpr size_t kLargeLine = size_t{1} << 20;

 private:
  mutable Mutex mu_;
  std::set<std::string> nonces_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // the same, oldest first
  std::set<std::string> said_ GUARDED_BY(mu_);
  Mutex largeLineMu_;
};

// How many "getchain" requests a peer may repeat while this node's tip is unchanged (the
// chain it already has is not sent again); the next one ends its session.
inline constexpr int kMaxIgnoredGetchains = 3;

// Timing and bookkeeping of the peer network. The defaults are the node's; tests shorten
// them. Copies share `shared` and `sessions`.
struct NetConfig {
  std::chrono::steady_clock::duration handshakeDeadline = std::chrono::seconds(18);
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(4);
  std::chrono::steady_clock::duration redialPause = std::chrono::seconds(5);
  // With every inbound slot taken, a newcomer is admitted in place of the authenticated
  // inbound peer silent longest, once silent for at least this long (inbound.h).
  std::chrono::steady_clock::duration evictAfterSilence = std::chrono::minutes(5);
  // The send queue of each authenticated peer: its stall timeout and its limit.
  Peer::Options peer;
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  // What the long lines of authenticated peers may hold at once (64 MiB: five lines of
  // the largest size), of which 24 MiB only for peers this node dialled or pinned, and
  // how long a line waits for room (3 s, less than a sender's 6 s for handing over a
  // chunk): message_budget.h.
  std::shared_ptr<MessageBudget> budget = std::make_shared<MessageBudget>(MessageBudget::Options{});
  // How long a long line may take to arrive once started (60 s), and how often its pace
  // is looked at (5 s): long_line.h.
  LongLineRules longLines;
  std::shared_ptr<SessionSet> sessions;  // optional
};

// Runs one connection from its TLS handshake to its end and closes it before returning.
// dialled: this node dialled; addr: the endpoint as configured, or the remote address.
// inbound: the listener's slot of an accepted connection, told when the peer authenticates
// and whenever a line brings news (a transfer admitted, a block accepted, a chain
// adopted); null for a dialled one.
void authenticatedSession(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, bool dialled,
                          const std::string& addr, const NetConfig& config = {},
                          const std::shared_ptr<InboundSlot>& inbound = nullptr);

}  // namespace kestrel
