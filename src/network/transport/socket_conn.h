// A Conn over a plain stream socket (a socket pair in tests, or any connected fd), with
// read and write deadlines implemented by poll.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "network/transport/wire.h"

namespace kestrel {

class SocketConn : public Conn {
 public:
  // Takes ownership of a connected stream socket; the descriptor is switched to
  // non-blocking mode and closed on destruction. `remote` is what remoteAddr() returns.
  SocketConn(int fd, std::string remote);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  // Two connected ends of a new Unix-domain stream socket pair.
  static Result<std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>>> pair();

  // Blocks until data, end of stream, the read deadline ("i/o timeout", kTimeout) or
  // close() (kClosed).
  Result<size_t> read(char* buf, size_t n) override;
  // Blocks until all bytes are written, the write deadline ("i/o timeout", kTimeout) or
  // close() (kClosed).
  Error writeAll(std::string_view data) override;
  // Deadlines may be changed while another thread is blocked; the change is seen within
  // a few milliseconds.
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  // Shuts the socket down in both directions; blocked and later calls fail. Idempotent.
  void close() override;
  std::string remoteAddr() const override { return remote_; }

  // Shuts down only the sending direction: the far end reads end of stream.
  void closeWrite();

 private:
  // Waits for `events` until the deadline; an error on timeout or close.
  Error waitFor(short events, bool forRead);

  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  mutable Mutex deadlineMu_;
  Deadline readDeadline_ GUARDED_BY(deadlineMu_);
  Deadline writeDeadline_ GUARDED_BY(deadlineMu_);
};

// The error text of a passed deadline.
extern const char* const kTimeoutError;  // "i/o timeout"

}  // namespace kestrel
