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
//
// Starting from the tips. A node of this program adds "sync":"tips" to its hello; when
// both hellos carry it (and only then), the session exchanges chains by their tips instead
// of whole "chain" lines, so a session costs what the two chains do not share:
//   - After authentication each side sends "tips" instead of its chain: its height, its
//     tip and its locator (the hashes at heights h-1, h-2, h-4, ... and 1; chain_tips.h).
//   - A side whose chain the other's claim would replace (longer, or as long with a tip
//     hash that sorts first) asks with "getblocks", carrying its own height, tip and
//     locator; it does not ask twice for the same claim while its own tip stays.
//   - The asked side, when its chain would replace the asker's, sends the blocks above
//     the highest height the asker's locator shares with its chain, in order, as "part"
//     lines of about 60 KB (one block at least), each carrying the height and tip the
//     transfer ends at. The same identical request while its tip stays is answered once
//     (the fourth repeat ends the session, as for "getchain"); a "getchain" is answered
//     with a transfer from block 1.
//   - The receiver applies the fork choice, the checkpoint rule and the replay of a
//     "chain" line to the pieces as they arrive, and adopts the chain once complete
//     (node/incoming_chain.h), with the same log lines. A transfer it did not ask for,
//     or one that does not end where it said, breaks the protocol.
//   - A node that adopted a chain sends "tips" to its other peers that start from the
//     tips (and the chain to the others, as before); a refused block that is not stale
//     makes it ask that peer with "getblocks" instead of "getchain".
// With a peer that does not announce it, the session is the plain protocol, byte for byte,
// as long as this node's chain fits one "chain" line; when it does not, the peer gets the
// blocks above its tip as "block" lines if its tip is one of this chain's blocks, and
// nothing otherwise (said once per identity; the session goes on, and its dialler waits
// longer before the next one, as after a peer line over the limit).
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
  // After a session whose chains could not be exchanged (SessionOutcome::unsynced) the
  // pause doubles, up to this; the next session that could resets it.
  std::chrono::steady_clock::duration maxRedialPause = std::chrono::minutes(5);
  // Announce "sync":"tips" in the hello (tests turn it off to stand for a peer of the
  // plain protocol).
  bool syncTips = true;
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

// How a session went, for its dialler.
struct SessionOutcome {
  // The chains could not be exchanged within the peer's protocol: this node's chain could
  // not be sent to it, or a line of the peer's passed the line limit.
  bool unsynced = false;
};

// The pause before the next dial of an endpoint whose last pause was `last` and whose
// session ended with `outcome`: doubled (from config.redialPause, up to
// config.maxRedialPause) after a session that could not exchange the chains, else
// config.redialPause.
std::chrono::steady_clock::duration nextRedialPause(std::chrono::steady_clock::duration last,
                                                    const SessionOutcome& outcome, const NetConfig& config);

// Runs one connection from its TLS handshake to its end and closes it before returning.
// dialled: this node dialled; addr: the endpoint as configured, or the remote address.
// inbound: the listener's slot of an accepted connection, told when the peer authenticates
// and whenever a line brings news (a transfer admitted, a block accepted, a chain
// adopted); null for a dialled one.
SessionOutcome authenticatedSession(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, bool dialled,
                                    const std::string& addr, const NetConfig& config = {},
                                    const std::shared_ptr<InboundSlot>& inbound = nullptr);

}  // namespace kestrel
