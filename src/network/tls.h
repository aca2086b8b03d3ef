// The TLS 1.3 transport of the peer network: the per-run self-signed certificate, a TLS
// connection that implements Conn with deadlines, a TCP listener and the dialler.
//
// Every socket is non-blocking; waiting happens in poll() outside the connection's lock,
// so one thread may read while another writes, and close() from any thread wakes both.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/node.h"
#include "network/wire.h"

typedef struct ssl_st SSL;

namespace kestrel {

// The fixed DNS name of every node certificate.
extern const char* const kCertificateDNSName;   // "kestrel-node.invalid"

// Makes a fresh Ed25519 key and a self-signed certificate (random serial below 2^125,
// valid from an hour ago until a day from now, digital signature, server authentication,
// one DNS name, empty subject and issuer) and the server and client contexts: TLS 1.3 at least, no client certificate
// requested, no verification by the client. The key is never stored.
Result<std::shared_ptr<TLSConfig>> ephemeralTLS();

// Splits "host:port" ("[v6]:port" for IPv6); "bad address" errors as text.
Error splitHostPort(std::string_view endpoint, std::string& host, std::string& port);
// "host:port", with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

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
  Error sslError(int ret, const char* what, Want& want);
  Deadline readDeadline() const;
  Deadline writeDeadline() const;

  const int fd_;
  const int wakeFd_;          // eventfd signalled by close()
  const std::string remote_;
  std::mutex handshakeMu_;    // one handshake attempt at a time
  std::mutex sslMu_;          // serialises every call on ssl_ and guards the fields below
  SSL* ssl_;
  bool writePending_ = false; // a record is partly written
  bool handshakeDone_ = false;
  Error handshakeErr_;
  std::atomic<bool> closed_{false};
  mutable std::mutex deadlineMu_;
  Deadline readDeadline_, writeDeadline_;
};

// A TCP listener whose accept() can be interrupted by close() from another thread.
class TCPListener {
 public:
  // Listens on "host:port" (an empty host listens on every address).
  static Result<std::unique_ptr<TCPListener>> listen(const std::string& endpoint);
  ~TCPListener();
  // The next connected socket (owned by the caller); an error once closed or on failure.
  Result<int> accept();
  // Makes a waiting or later accept() fail; thread-safe, idempotent.
  void close();
  // The bound address, "host:port".
  std::string addr() const;

 private:
  TCPListener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  const int fd_;
  const int wakeFd_;
  std::atomic<bool> closed_{false};
};

// Connects to endpoint and completes the client handshake with ctx, all within timeout.
Result<std::shared_ptr<TLSConn>> dialTLS(const std::string& endpoint, SSL_CTX* ctx,
                                         std::chrono::steady_clock::duration timeout);

}  // namespace kestrel
