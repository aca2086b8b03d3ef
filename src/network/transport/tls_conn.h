// A TLS 1.3 connection of the peer network that implements Conn with deadlines.
//
// Every socket is non-blocking; waiting happens in poll() outside the connection's lock,
// so one thread may read while another writes, and close() from any thread wakes both.
// Closing gives kClosed errors, passed deadlines kTimeout, a clean end kEndOfStream.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "network/transport/wire.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrel {

// One TLS connection over a connected TCP socket. Thread-safe: reads, writes, deadline
// changes and close() may come from different threads at once. The socket is closed by
// the destructor; close() only shuts it down, so the descriptor is never reused while
// another thread still polls it.
class TLSConn : public Conn {
 public:
  enum class Role { Server, Client };
  // Takes ownership of fd (made non-blocking here). ctx must outlive the connection.
  static Result<std::shared_ptr<TLSConn>> make(int fd, SSL_CTX* ctx, Role role);
  ~TLSConn() override;

  // Completes the TLS handshake within the earlier of the read and write deadlines; later
  // calls return the first result at once.
  Error handshake();
  // RFC 8446 exporter value for this connection (empty context); after the handshake.
  Result<std::string> exportKeyingMaterial(std::string_view label, size_t length);
  // The negotiated protocol version (0x0304 for TLS 1.3) once the handshake is done.
  int protocolVersion();

  Result<size_t> read(char* buf, size_t n) override;
  Error writeAll(std::string_view data) override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  void close() override;
  std::string remoteAddr() const override;

 private:
  TLSConn(int fd, int wakeFd, SSL* ssl, std::string remote);
  enum class Want { Read, Write };
  // Waits (at most one poll slice) until the socket may be ready for `want`; fails once
  // the connection is closed or `deadline` has passed ("i/o timeout").
  Error waitReady(Want want, Deadline deadline);
  Error sslError(int ret, const char* what, Want& want) REQUIRES(sslMu_);
  Deadline readDeadline() const;
  Deadline writeDeadline() const;

  const int fd_;
  const int wakeFd_;  // eventfd signalled by close()
  const std::string remote_;
  // One handshake attempt at a time; the attempt takes the other two locks in turn.
  Mutex handshakeMu_ ACQUIRED_BEFORE(sslMu_, deadlineMu_);
  Mutex sslMu_;  // serialises every call on ssl_
  SSL* ssl_ GUARDED_BY(sslMu_);
  bool writePending_ GUARDED_BY(sslMu_) = false;  // a record is partly written
  bool handshakeDone_ GUARDED_BY(sslMu_) = false;
  Error handshakeErr_ GUARDED_BY(sslMu_);
  std::atomic<bool> closed_{false};
  mutable Mutex deadlineMu_;
  Deadline readDeadline_ GUARDED_BY(deadlineMu_);
  Deadline writeDeadline_ GUARDED_BY(deadlineMu_);
};

}  // namespace kestrel
