// The peer network of a running node: the listener, the diallers and the authenticated
// session (handshake, then the message loop). Every function here keeps the node alive
// through its shared pointer for as long as it runs, holds no node lock while sending or
// running gpg, and closes every connection it was handed before returning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "network/node.h"
#include "network/stop.h"
#include "network/tls.h"
#include "network/wire.h"

namespace kestrel {

inline constexpr const char* kExporterLabel = "EXPORTER-Kestrel-PoP-v0.2";
inline constexpr const char* kProofDomain = "KESTREL-OPENPGP-POP-V0.2";
inline constexpr size_t kMaxPeerPublicKey = 32768;
inline constexpr size_t kMaxChainMessageBlocks = 30000;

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
  std::shared_ptr<SessionSet> sessions;   // optional
};

// The record both sides sign: eight texts in this order.
struct ProofTranscript {
  std::string Domain;             // "domain"
  std::string Network;            // "network"
  std::string ClientFingerprint;  // "client_fingerprint"
  std::string ServerFingerprint;  // "server_fingerprint"
  std::string ClientNonce;        // "client_nonce"
  std::string ServerNonce;        // "server_nonce"
  std::string TLSExporter;        // "tls_exporter"
  std::string Signer;             // "signer"
};

// The transcript for `signer` with the dialling side's hello as client; exporter is the
// raw 32-byte exporter value.
ProofTranscript proofTranscript(const HelloMessage& client, const HelloMessage& server,
                                std::string_view exporter, const std::string& signer);
// Canonical bytes of a transcript (no line feed).
std::string encodeTranscript(const ProofTranscript& t);

// Listens on node->listen until stop is closed (then returns no error) or accepting fails
// (returns the error). Runs each admitted connection's session on a thread of its own; a
// connection that finds all authSem tokens taken is closed before any TLS byte.
Error listenLoop(std::shared_ptr<Node> node, const StopSignal& stop, const NetConfig& config = {});

// Dials endpoint, runs the session, pauses, and again; returns only between rounds, once
// stop is closed.
void connectLoop(std::shared_ptr<Node> node, const StopSignal& stop, const std::string& endpoint,
                 const NetConfig& config = {});

// Runs one connection from its TLS handshake to its end and closes it before returning.
// dialled: this node dialled; addr: the endpoint as configured, or the remote address.
void authenticatedSession(std::shared_ptr<Node> node, std::shared_ptr<TLSConn> conn, bool dialled,
                          const std::string& addr, const NetConfig& config = {});

}  // namespace kestrel
