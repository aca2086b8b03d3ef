/*
 * Sends lines to one peer through a queue and a writer thread, so that a caller does not wait for
 * the network. Items enter in queue(); writeLoop() takes them from the front and writes them with
 * mu_ released. A write error or an overfull queue fails the peer: the queue is dropped, the
 * connection closed and later sends are refused. mu_ guards the queue and its state, claimsMu_ the
 * traffic counts and chain claims. close() drops what is still queued, so drain() has to come
 * first if that must go out.
 */
#include "network/transport/peer.h"

#include <algorithm>

#include "base/deadline.h"
#include "base/log.h"
#include "base/strings.h"

namespace kestrel {

SharedLine encodeLine(const WireMessage& m) {
  std::string line = encodeWire(m);
  line.push_back('\n');
  return std::make_shared<const std::string>(std::move(line));
}

Peer::Peer(std::shared_ptr<Conn> c, std::string a, std::string f)
    : Peer(std::move(c), std::move(a), std::move(f), Options{}) {}

Peer::Peer(std::shared_ptr<Conn> c, std::string a, std::string f, Options options)
    : Peer(std::move(c), std::move(a), std::move(f), options, false) {}

Peer::Peer(std::shared_ptr<Conn> c, std::string a, std::string f, Options options, bool out, bool tips)
    : conn(std::move(c)),
      addr(std::move(a)),
      fingerprint(std::move(f)),
      dialled(out),
      connectedAt(std::chrono::steady_clock::now()),
      fromTips(tips),
      options_(options) {
  // Started in the body, when the members writeLoop() uses have been built.
  writer_ = std::thread([this] { writeLoop(); });
}

Peer::~Peer() { close(); }

Error Peer::send(const WireMessage& m) { return sendLine(encodeLine(m)); }

Error Peer::sendLine(SharedLine line) { return queue(Queued{std::move(line), nullptr, false}, std::string()); }

Error Peer::sendChain(SharedLine line, std::string tip, int64_t height) {
  Error err = queue(Queued{std::move(line), nullptr, true}, tip);
  // The claim is recorded once the chain is queued, not once it is written, and only if the queue
  // took it.
  if (!err) noteSent(height, std::move(tip));
  return err;
}

Error Peer::sendTransfer(ChainTransfer transfer) {
  // Copied now, because the transfer is moved into the queue before noteSent() needs the tip.
  std::string tip = transfer.tip;
  if (!transfer.blocks || transfer.from >= transfer.blocks->size()) {
    // Nothing to send: the peer has this chain already.
    {
      MutexLock lock(mu_);
      if (failure_) return failure_;
      if (closed_) return Error(ErrorCode::kClosed, "peer connection closed");
      chainTip_ = tip;
    }
    noteSent(transfer.height, std::move(tip));
    return Error();
  }
  const int64_t height = transfer.height;
  Error err = queue(Queued{nullptr, std::make_shared<const ChainTransfer>(std::move(transfer)), true}, tip);
  if (!err) noteSent(height, std::move(tip));
  return err;
}

void Peer::countReceived(std::string_view kind, size_t bytes) {
  MutexLock lock(claimsMu_);
  count(traffic_.received[messageKindIndex(kind)], traffic_.lastReceived, bytes);
}

void Peer::countSent(std::string_view kind, size_t bytes) {
  MutexLock lock(claimsMu_);
  count(traffic_.sent[messageKindIndex(kind)], traffic_.lastSent, bytes);
}

void Peer::count(PeerTraffic::Count& c, std::chrono::steady_clock::time_point& last, size_t bytes) {
  ++c.messages;
  c.bytes += bytes;
  last = std::chrono::steady_clock::now();
}

PeerTraffic Peer::traffic() const {
  MutexLock lock(claimsMu_);
  return traffic_;
}

// Refuses one line without failing the peer: the connection stays up and other lines still go out.
// The log gets one entry per message kind for this peer, written after claimsMu_ is released.
Error Peer::oversized(size_t kind, size_t bytes) {
  Error err(ErrorCode::kInvalid, strprintf("a \"%s\" line of %zu bytes is over the %zu-byte line limit",
                                           messageKindName(kind), bytes, kMaxWireLine));
  bool first = false;
  {
    MutexLock lock(claimsMu_);
    first = !saidOversized_[kind];
    saidOversized_[kind] = true;
  }
  if (first) logf("not sent to peer %s: %s", addr.c_str(), err.message().c_str());
  return err;
}

void Peer::noteReceived(int64_t height, std::string tip) {
  MutexLock lock(claimsMu_);
  received_ = ChainClaim{height, std::move(tip), std::chrono::steady_clock::now()};
}

void Peer::noteSent(int64_t height, std::string tip) {
  MutexLock lock(claimsMu_);
  sent_ = ChainClaim{height, std::move(tip), std::chrono::steady_clock::now()};
}

Peer::ChainClaim Peer::received() const {
  MutexLock lock(claimsMu_);
  return received_;
}

Peer::ChainClaim Peer::sent() const {
  MutexLock lock(claimsMu_);
  return sent_;
}

std::string Peer::chainTip() const {
  MutexLock lock(mu_);
  return chainTip_;
}

Error Peer::failure() const {
  MutexLock lock(mu_);
  return failure_;
}

Error Peer::queue(Queued item, std::string tip) {
  // A transfer is counted as no bytes: it holds block pointers, not lines.
  const size_t bytes = item.line ? item.line->size() : 0;
  // Checked before anything is changed, so a refused chain neither replaces the waiting one nor
  // moves chainTip_.
  if (bytes > kMaxWireLine) return oversized(lineKindIndex(*item.line), bytes);
  MutexLock lock(mu_);
  if (failure_) return failure_;
  if (closed_) return Error(ErrorCode::kClosed, "peer connection closed");
  if (item.chain) {
    chainTip_ = std::move(tip);
    // A chain still waiting is out of date: the newer one takes its place in the queue,
    // so whatever was queued after it still follows a chain at least as new.
    for (Queued& q : queue_) {
      if (!q.chain) continue;
      // Swaps the old line's size for the new one: with 5000 bytes queued, a 3200-byte chain in
      // place of a 3000-byte one gives 5200. The first match is enough, since this replacement
      // keeps at most one chain in the queue.
      queuedBytes_ = queuedBytes_ - (q.line ? q.line->size() : 0) + bytes;
      q = std::move(item);
      changed_.notifyAll();
      return Error();
    }
  }
  if (queuedBytes_ + bytes > options_.maxQueuedBytes) {
    Error err(strprintf("send queue over %zu bytes: the peer does not keep up", options_.maxQueuedBytes));
    failLocked(err);
    // Logging and closing the connection are done without mu_, so they do not hold up the writer
    // or other senders.
    lock.unlock();
    reportFailure(err);
    return err;
  }
  queuedBytes_ += bytes;
  queue_.push_back(std::move(item));
  changed_.notifyAll();
  return Error();
}

// Called with mu_ held and only while no failure is stored, so the first error is the one kept.
// The wake-up lets the writer and drain() see it.
void Peer::failLocked(const Error& err) {
  failure_ = err;
  queue_.clear();
  queuedBytes_ = 0;
  changed_.notifyAll();
}

void Peer::reportFailure(const Error& err) {
  const std::string line = "peer send error " + addr + ": " + err.message();
  if (options_.limiter) {
    options_.limiter->log("peer send error", LogLevel::kInfo, line);
  } else {
    logLine(line);
  }
  // Wakes a blocked write; the session reading this connection ends on its failed read.
  if (conn) conn->close();
}

void Peer::writeLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!closed_ && !failure_ && queue_.empty()) changed_.wait(lock);
    if (closed_ || failure_) return;
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    // An item being written no longer counts towards maxQueuedBytes; writing_ stands for it until
    // it is done.
    if (item.line) queuedBytes_ -= item.line->size();
    writing_ = true;
    lock.unlock();

    Error err = item.line ? writeLine(*item.line) : writeTransfer(*item.transfer);
    // Lets go of the line or the block pointers before the lock is taken again and before the next
    // wait, which may be long.
    item = Queued{};

    lock.lock();
    writing_ = false;
    changed_.notifyAll();
    // After close() or a failure reported by queue() the connection is closed on purpose, and the
    // write error that follows is not reported again.
    if (err && !closed_ && !failure_) {
      failLocked(err);
      lock.unlock();
      reportFailure(err);
      return;
    }
  }
}

Error Peer::writeLine(std::string_view line) {
  // Each chunk must be taken within the stall timeout: a long line to a slow but live
  // peer goes through; a peer that takes nothing for that long has stalled.
  if (!conn) return Error(ErrorCode::kClosed, "no connection");
  Error err;
  for (size_t done = 0; done < line.size() && !err;) {
    const size_t n = std::min(kWriteChunk, line.size() - done);
    // Set anew for each chunk, so the timeout limits one chunk and not the line: a line of two and
    // a half chunks gets three full timeouts.
    conn->setWriteDeadline(deadlineAfter(options_.stallTimeout));
    err = conn->writeAll(line.substr(done, n));
    done += n;
  }
  conn->setWriteDeadline(std::nullopt);
  // Only a line written whole is counted; a failed one leaves the traffic figures as they were.
  if (!err) countSent(messageKindName(lineKindIndex(line)), line.size());
  return err;
}

// Encodes each line just before it is written, so a long chain takes the memory of one line at a
// time. With asBlocks a line carries one block; otherwise encodePartLine() packs several and
// returns the index to go on from.
Error Peer::writeTransfer(const ChainTransfer& t) {
  const std::vector<BlockPtr>& blocks = *t.blocks;
  std::string line;
  for (size_t i = t.from; i < blocks.size();) {
    size_t next = i + 1;
    if (t.asBlocks) {
      line = blocks[i] ? encodeBlockLine(*blocks[i]) : std::string();
    } else {
      next = encodePartLine(blocks, i, kPartLineBytes, t.height, t.tip, line);
    }
    // A line that cannot be sent ends the transfer: the peer could not use what follows.
    if (line.empty() || line.size() > kMaxWireLine) {
      (void)oversized(t.asBlocks ? messageKindIndex("block") : messageKindIndex("part"), line.size());
      return Error();
    }
    if (Error err = writeLine(line)) return err;
    i = next;
    // A transfer is one queue item but many writes, so it looks between lines whether the peer was
    // closed or failed. It returns no error then, as writeLoop() sees the same flags.
    MutexLock lock(mu_);
    if (closed_ || failure_) break;
  }
  return Error();
}

void Peer::close() {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
      changed_.notifyAll();
    }
  }
  // Must come before the join: the writer may be blocked in a write, and closing the connection is
  // what ends it.
  if (conn) conn->close();
  // Lets only one of several closing threads join the writer; the others find it no longer
  // joinable. The id check is there because a thread cannot join itself.
  MutexLock join(joinMu_);
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

// Waits until the queue is empty and the last write has returned, and says whether that happened
// within limit. True means the connection took the bytes, not that the peer has read them.
bool Peer::drain(std::chrono::steady_clock::duration limit) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An empty queue is not enough: the last item leaves it before its write begins.
  while (!closed_ && !failure_ && !(queue_.empty() && !writing_)) {
    if (!changed_.waitUntil(lock, deadline)) break;
  }
  return !closed_ && !failure_ && queue_.empty() && !writing_;
}

}  // namespace kestrel
