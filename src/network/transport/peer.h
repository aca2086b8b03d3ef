// One authenticated peer connection and its outgoing queue.
//
// Lines for a peer are queued by send() from any thread and written, in order, by the
// peer's own writer thread. So nobody who sends ever waits on the network: not a session
// reading its peer's lines (both ends of a session may write a whole chain at once, and
// each must keep reading meanwhile), not the miner, not a control API handler, not a
// gossip to many peers of which one is slow.
//
//   auto peer = std::make_shared<Peer>(conn, "127.0.0.1:18444", fingerprint);
//   WireMessage ping;
//   ping.Kind = "ping";
//   if (Error err = peer->send(ping)) ...;   // the peer failed earlier; nothing queued
//   ...
//   peer->close();                           // drops what is unsent, ends the writer
//
// A peer fails for good on its first failed write (a chunk not taken within the stall
// timeout, a reset, a closed connection) or when its unsent lines pass the queue limit:
// the failure is logged once ("peer send error %s: %v"), the connection is closed, so the
// session reading it ends, and every later send returns that failure. A half-written line
// is thus never followed by another one.
//
// Chain messages are large and each supersedes the one before: a chain line still waiting
// in the queue is replaced in place by a newer one instead of queued behind it. A chain
// may also be queued as a transfer (sendTransfer): shared blocks from a height on, which
// the writer encodes one line at a time as it sends them ("part" lines to a peer that
// starts from the tips, "block" lines to one that does not), so no encoded chain is held;
// it replaces a chain line or transfer still waiting just as a chain line does.
//
// No line longer than kMaxWireLine is ever written: send() and sendLine() refuse one
// (kInvalid) and a transfer stops before it, saying so once per peer and kind of line.
//
// The peer counts the lines and bytes written and read, by kind (traffic()): the writer
// counts what it wrote, the session what it read (countReceived), and the session's
// handshake lines are added when the peer is made.
//
// What the node knows of the peer's chain is kept beside the queue: the height and tip of
// the last chain or block the peer sent (received()), and of the last one queued for it
// (sent()), each with the time it was noted, for the dashboard's view of each peer.
//
// Ownership and lifetime: shared by the session that registered it, the node's peer table
// and any gossip under way. The connection is shared with the session, which also closes
// it. The writer thread is started by the constructor and joined by close() or the
// destructor.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/state_log.h"
#include "network/transport/wire.h"

namespace kestrel {

// An encoded message with its line feed, shared by every queue it is in.
using SharedLine = std::shared_ptr<const std::string>;

// A chain to send from one height on. The block list is shared by every queue it is in.
struct ChainTransfer {
  std::shared_ptr<const std::vector<BlockPtr>> blocks;  // the chain, block 1 first
  size_t from = 0;                                      // blocks[from..] are sent
  int64_t height = 0;                                   // the chain's height and tip
  std::string tip;
  bool asBlocks = false;  // one "block" line per block instead of "part" lines
};

// Lines and bytes (line feeds included) by kind (kMessageKinds, then "other"), each way,
// and when the last line went each way (the epoch of the steady clock before any).
struct PeerTraffic {
  struct Count {
    uint64_t messages = 0;
    uint64_t bytes = 0;
  };
  std::array<Count, kOtherKind + 1> sent{}, received{};
  std::chrono::steady_clock::time_point lastSent{}, lastReceived{};
};

// Encodes m as one line (line feed included).
SharedLine encodeLine(const WireMessage& m);

class Peer {
 public:
  struct Options {
    // The most time the writer waits for the connection to take the next chunk of a line
    // (kWriteChunk bytes): a peer that takes nothing for this long has stalled.
    std::chrono::steady_clock::duration stallTimeout = std::chrono::seconds(6);
    // The most bytes of unsent lines (the line being written not counted).
    size_t maxQueuedBytes = size_t{64} << 20;
    // Limits the "peer send error" lines, which a peer causes by stalling (the node's
    // limiter); null: every failure is logged.
    LogLimiter* limiter = nullptr;
  };
  // The most bytes handed to the connection at once.
  static constexpr size_t kWriteChunk = size_t{256} << 10;

  // The height and tip of a chain, and when they were noted; height -1 before any.
  struct ChainClaim {
    int64_t height = -1;
    std::string tip;
    std::chrono::steady_clock::time_point at{};
  };

  Peer(std::shared_ptr<Conn> conn, std::string addr, std::string fingerprint);
  Peer(std::shared_ptr<Conn> conn, std::string addr, std::string fingerprint, Options options);
  // dialled: this node dialled the peer (outbound); otherwise it was accepted (inbound).
  // fromTips: both ends announced that they start sessions from the tips (session.h).
  Peer(std::shared_ptr<Conn> conn, std::string addr, std::string fingerprint, Options options, bool dialled,
       bool fromTips = false);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Null only for a peer that is listed and never written to (tests): every write to it
  // fails.
  const std::shared_ptr<Conn> conn;
  // For a dialled peer the endpoint as configured, for an accepted one the remote address.
  const std::string addr;
  // As the peer sent it in its hello.
  const std::string fingerprint;
  // This node dialled it (outbound); false for an accepted connection (inbound).
  const bool dialled;
  // When the peer was made: once its session had authenticated it.
  const std::chrono::steady_clock::time_point connectedAt;
  // Both ends start sessions from the tips and send chains as transfers of "part" lines.
  const bool fromTips;

  // Queues m as one line. Fails, queueing nothing, once the peer has failed or was closed.
  Error send(const WireMessage& m);
  // Queues an encoded line (line feed included).
  Error sendLine(SharedLine line);
  // Queues a "chain" line for the chain whose tip is `tip` at `height`, in place of a
  // chain line still waiting in the queue, if any; chainTip() tells the tip from then on,
  // and sent() the height and tip.
  Error sendChain(SharedLine line, std::string tip, int64_t height);
  // Queues a chain transfer in place of a chain line or transfer still waiting, if any;
  // chainTip() and sent() tell its tip from then on. A transfer of no blocks queues
  // nothing (the peer has the chain) but is noted all the same.
  Error sendTransfer(ChainTransfer transfer);
  // The tip of the last chain line or transfer queued for this peer; empty before the first.
  std::string chainTip() const;

  // Counts a line read from the peer (bytes with its line feed), or one written to it
  // before the peer was made (the handshake).
  void countReceived(std::string_view kind, size_t bytes);
  void countSent(std::string_view kind, size_t bytes);
  PeerTraffic traffic() const;

  // Notes the height and tip of a chain or block the peer sent.
  void noteReceived(int64_t height, std::string tip);
  // Notes the height and tip of a block queued for the peer (a chain notes itself).
  void noteSent(int64_t height, std::string tip);
  ChainClaim received() const;
  ChainClaim sent() const;

  // Marks that this node's chain could not be sent to the peer within its protocol (and
  // tells whether that happened): its dialler then waits longer before the next session.
  void markUnsynced() { unsynced_.store(true, std::memory_order_relaxed); }
  bool unsynced() const { return unsynced_.load(std::memory_order_relaxed); }

  // The failure that ended the writer (a write error, or the queue limit passed); success
  // while the peer is healthy, and after close() alone.
  Error failure() const;
  // Ends the writer: unsent lines are dropped, the connection is closed and the thread
  // joined (unless called on the writer thread itself). Idempotent.
  void close();
  // Waits until every queued line is written, the peer failed or was closed, or the time
  // is up; true when all was written.
  bool drain(std::chrono::steady_clock::duration limit);

 private:
  struct Queued {
    SharedLine line;                                // or
    std::shared_ptr<const ChainTransfer> transfer;  // a transfer, encoded as it is written
    bool chain = false;
  };
  Error queue(Queued item, std::string tip);
  void writeLoop();
  // Writes one line in chunks, each within the stall timeout, and counts it.
  Error writeLine(std::string_view line);
  // Writes the lines of a transfer until done, failed or closed.
  Error writeTransfer(const ChainTransfer& t);
  // Refuses a line over kMaxWireLine, saying so the first time for its kind.
  Error oversized(size_t kind, size_t bytes);
  static void count(PeerTraffic::Count& c, std::chrono::steady_clock::time_point& last, size_t bytes);
  // Records the first failure and drops the queue. The caller has checked that the peer
  // neither failed nor was closed before.
  void failLocked(const Error& err) REQUIRES(mu_);
  // Logs a failure just recorded and closes the connection; without mu_.
  void reportFailure(const Error& err);

  const Options options_;
  mutable Mutex mu_;
  CondVar changed_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;  // a line is being written
  bool closed_ GUARDED_BY(mu_) = false;
  Error failure_ GUARDED_BY(mu_);
  std::string chainTip_ GUARDED_BY(mu_);
  mutable Mutex claimsMu_;  // a leaf: no other lock is taken while it is held
  ChainClaim received_ GUARDED_BY(claimsMu_);
  ChainClaim sent_ GUARDED_BY(claimsMu_);
  PeerTraffic traffic_ GUARDED_BY(claimsMu_);
  std::array<bool, kOtherKind + 1> saidOversized_ GUARDED_BY(claimsMu_){};
  std::atomic<bool> unsynced_{false};
  Mutex joinMu_;  // one join of writer_
  std::thread writer_ GUARDED_BY(joinMu_);
};

}  // namespace kestrel
