// The authenticated session of the peer network (TLS handshake, hello and proof exchange,
// pinning and registration, then the message loop), its timing and the set of running
// sessions. A session keeps the node alive through its shared pointer for as long as it
// runs, holds no node lock while sending or running gpg, and closes the connection it was
// handed before returning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "network/node/node.h"
#include "network/p2p/inbound.h"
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
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool down_ = false;
};

// Timing and bookkeeping of the peer network. The defaults are the node's; tests shorten
// them.
struct NetConfig {
  std::chrono::steady_clock::duration handshakeDeadline = std::chrono::seconds(18);
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(4);
  std::chrono::steady_clock::duration redialPause = std::chrono::seconds(5);
  // With every inbound slot taken, a newcomer is admitted in place of the authenticated
  // inbound peer silent longest, once silent for at least this long (inbound.h).
  std::chrono::steady_clock::duration evictAfterSilence = std::chrono::minutes(5);
  std::shared_ptr<SessionSet> sessions;   // optional
};

// Runs one connection from its TLS handshake to its end and closes it before returning.
// dialled: this node dialled; addr: the endpoint as configured, or the remote address.
// inbound: the listener's slot of an accepted connection, told when the peer authenticates
// and at each line it sends; null for a dialled one.
void authenticatedSession(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, bool dialled,
                          const std::string& addr, const NetConfig& config = {},
                          const std::shared_ptr<InboundSlot>& inbound = nullptr);

}  // namespace kestrel
