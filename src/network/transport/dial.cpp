/*
 * Opens a client TLS connection: the endpoint is split, its port checked and its host resolved,
 * then the addresses are tried in turn until one accepts a TCP connection. One deadline, fixed at
 * the start, covers the connects and the handshake, so a slow address leaves less time for those
 * after it. A failed connect moves on to the next address and its error is kept, while a failed
 * TLS setup or handshake ends the dial at once.
 */
#include "network/transport/dial.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/deadline.h"
#include "network/netbase/host_port.h"
#include "network/transport/keepalive.h"
#include "network/transport/socket_util.h"

namespace kestrel {

using namespace transport_internal;

using Clock = std::chrono::steady_clock;

namespace {

// Waits until a non-blocking connect on fd finishes or the deadline passes; the connect
// error, "<where>i/o timeout" (kTimeout) or a poll failure.
Error waitConnected(int fd, Clock::time_point deadline, const std::string& where) {
  for (;;) {
    const int left = millisUntil(deadline, std::chrono::milliseconds(INT_MAX));
    if (left <= 0) return Error(ErrorCode::kTimeout, where + kTimeoutText);
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, where + "poll");
    if (n == 0) continue;  // re-check the deadline
    // poll reports a finished connect as writable whether it succeeded or failed; only SO_ERROR
    // tells the two apart.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) return Error::fromErrno(soErr, where + "connect");
    return Error();
  }
}

}  // namespace

Result<std::shared_ptr<TLSConn>> dialTLS(const std::string& endpoint, SSL_CTX* ctx, Clock::duration timeout) {
  ignoreSigpipe();
  const SteadyTime deadline = deadlineAfter(timeout);
  const std::string prefix = "dial tcp " + endpoint + ": ";
  std::string host, port;
  if (Error e = splitHostPort(endpoint, host, port)) return Error(prefix + e.message());
  if (portOutOfRange(port)) return Error(ErrorCode::kInvalid, prefix + "invalid port");
  AddrInfoList addrs;
  if (Error e = resolve(host, port, false, addrs)) return Error(prefix + e.message());
  // Returned as it is when the address list is empty; otherwise each failed address replaces it,
  // so the caller sees the last failure.
  Error last(prefix + "no address");
  for (addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    std::string target = sockaddrText(ai->ai_addr, ai->ai_addrlen);
    std::string where = "dial tcp " + target + ": ";
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::fromErrno(errno, where + "socket");
      continue;
    }
    // Without keep-alive the connection still works; only a vanished peer would go
    // unnoticed longer.
    (void)enableKeepAlive(fd);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::fromErrno(errno, where + "connect");
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      if (Error waitErr = waitConnected(fd, deadline, where)) {
        last = waitErr;
        ::close(fd);
        // The deadline is shared, so once it has passed the next address would have no time
        // either.
        if (deadlinePassed(deadline)) break;
        continue;
      }
    }
    auto conn = TLSConn::make(fd, ctx, TLSConn::Role::Client);
    if (!conn.ok()) return conn.err;
    conn.value->setReadDeadline(deadline);
    conn.value->setWriteDeadline(deadline);
    if (Error e = conn.value->handshake()) {
      conn.value->close();
      return e;
    }
    // The connection outlives the dial: left in place, the dial's deadline would fail later reads
    // and writes.
    conn.value->setReadDeadline(std::nullopt);
    conn.value->setWriteDeadline(std::nullopt);
    return conn.value;
  }
  return last;
}

}  // namespace kestrel
