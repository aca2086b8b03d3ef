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

Peer::Peer(std::shared_ptr<Conn> c, std::string a, std::string f, Options options, bool out)
    : conn(std::move(c)),
      addr(std::move(a)),
      fingerprint(std::move(f)),
      dialled(out),
      connectedAt(std::chrono::steady_clock::now()),
      options_(options) {
  writer_ = std::thread([this] { writeLoop(); });
}

Peer::~Peer() { close(); }

Error Peer::send(const WireMessage& m) { return queue(encodeLine(m), false, std::string()); }

Error Peer::sendLine(SharedLine line) { return queue(std::move(line), false, std::string()); }

Error Peer::sendChain(SharedLine line, std::string tip, int64_t height) {
  Error err = queue(std::move(line), true, tip);
  if (!err) noteSent(height, std::move(tip));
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

Error Peer::queue(SharedLine line, bool chain, std::string tip) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  if (closed_) return Error(ErrorCode::kClosed, "peer connection closed");
  if (chain) {
    chainTip_ = std::move(tip);
    // A chain still waiting is out of date: the newer one takes its place in the queue,
    // so whatever was queued after it still follows a chain at least as new.
    for (Queued& q : queue_) {
      if (!q.chain) continue;
      queuedBytes_ = queuedBytes_ - q.line->size() + line->size();
      q.line = std::move(line);
      changed_.notifyAll();
      return Error();
    }
  }
  if (queuedBytes_ + line->size() > options_.maxQueuedBytes) {
    Error err(strprintf("send queue over %zu bytes: the peer does not keep up", options_.maxQueuedBytes));
    failLocked(err);
    lock.unlock();
    reportFailure(err);
    return err;
  }
  queuedBytes_ += line->size();
  queue_.push_back(Queued{std::move(line), chain});
  changed_.notifyAll();
  return Error();
}

void Peer::failLocked(const Error& err) {
  failure_ = err;
  queue_.clear();
  queuedBytes_ = 0;
  changed_.notifyAll();
}

void Peer::reportFailure(const Error& err) {
  logf("peer send error %s: %s", addr.c_str(), err.message().c_str());
  // Wakes a blocked write; the session reading this connection ends on its failed read.
  if (conn) conn->close();
}

void Peer::writeLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!closed_ && !failure_ && queue_.empty()) changed_.wait(lock);
    if (closed_ || failure_) return;
    SharedLine line = std::move(queue_.front().line);
    queue_.pop_front();
    queuedBytes_ -= line->size();
    writing_ = true;
    lock.unlock();

    // Each chunk must be taken within the stall timeout: a long line to a slow but live
    // peer goes through; a peer that takes nothing for that long has stalled.
    Error err = conn ? Error() : Error(ErrorCode::kClosed, "no connection");
    for (size_t done = 0; conn && done < line->size() && !err;) {
      const size_t n = std::min(kWriteChunk, line->size() - done);
      conn->setWriteDeadline(deadlineAfter(options_.stallTimeout));
      err = conn->writeAll(std::string_view(*line).substr(done, n));
      done += n;
    }
    if (conn) conn->setWriteDeadline(std::nullopt);
    line.reset();

    lock.lock();
    writing_ = false;
    changed_.notifyAll();
    if (err && !closed_ && !failure_) {
      failLocked(err);
      lock.unlock();
      reportFailure(err);
      return;
    }
  }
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
  if (conn) conn->close();
  MutexLock join(joinMu_);
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

bool Peer::drain(std::chrono::steady_clock::duration limit) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && !failure_ && !(queue_.empty() && !writing_)) {
    if (!changed_.waitUntil(lock, deadline)) break;
  }
  return !closed_ && !failure_ && queue_.empty() && !writing_;
}

}  // namespace kestrel
