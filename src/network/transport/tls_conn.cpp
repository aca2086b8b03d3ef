/*
 * Runs TLS over a non-blocking socket so that one thread can read while another writes and a third
 * closes. An SSL object must not be used by two threads at once, so each call on it is made under
 * sslMu_, and the lock is released before waiting in waitReady(). read() and writeAll() first
 * complete the handshake, then repeat the same cycle: try the SSL call, learn from sslError()
 * which direction it needs, wait, try again. close() interrupts waits through an eventfd.
 */
#include "network/transport/tls_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/deadline.h"
#include "network/transport/socket_util.h"

namespace kestrel {

using namespace transport_internal;

namespace {

using Clock = std::chrono::steady_clock;

// Longest single poll(): deadline changes made while a thread waits take effect within it.
constexpr auto kPollSlice = std::chrono::milliseconds(250);

// Milliseconds until deadline for poll(), capped at the slice; -1 never happens.
int pollMillis(Deadline deadline) {
  // A deadline 10 s away, or none, gives 250 ms; a nearer one gives the time left.
  return deadline ? millisUntil(*deadline, kPollSlice) : static_cast<int>(kPollSlice.count());
}

// An unset deadline means no limit, so the other one decides; unset is returned if both are.
Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// Owns fd from the moment it is called: every failure path closes it, so the caller must not. No
// handshake happens here; it is left to handshake() or the first read or write.
Result<std::shared_ptr<TLSConn>> TLSConn::make(int fd, SSL_CTX* ctx, Role role) {
  ignoreSigpipe();
  if (Error e = setNonBlocking(fd)) {
    ::close(fd);
    return e;
  }
  int one = 1;
  // Sends small lines at once instead of holding them back to be merged with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    remote = sockaddrText(reinterpret_cast<sockaddr*>(&peer), len);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error e = Error::fromErrno(errno, "eventfd");
    ::close(fd);
    return e;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    Error e = sslFailure("create TLS connection");
    // SSL_free accepts null, and SSL_set_fd does not make the SSL object own the descriptor, so fd
    // is closed separately.
    SSL_free(ssl);
    ::close(wake);
    ::close(fd);
    return e;
  }
  // SSL_do_handshake needs to know which side it plays before it is first called.
  if (role == Role::Server)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  return std::shared_ptr<TLSConn>(new TLSConn(fd, wake, ssl, std::move(remote)));
}

TLSConn::TLSConn(int fd, int wakeFd, SSL* ssl, std::string remote)
    : fd_(fd), wakeFd_(wakeFd), remote_(std::move(remote)), ssl_(ssl) {}

TLSConn::~TLSConn() {
  SSL_free(ssl_);
  ::close(fd_);
  ::close(wakeFd_);
}

std::string TLSConn::remoteAddr() const { return remote_; }

void TLSConn::setReadDeadline(Deadline d) {
  MutexLock lock(deadlineMu_);
  readDeadline_ = d;
}

void TLSConn::setWriteDeadline(Deadline d) {
  MutexLock lock(deadlineMu_);
  writeDeadline_ = d;
}

Deadline TLSConn::readDeadline() const {
  MutexLock lock(deadlineMu_);
  return readDeadline_;
}

Deadline TLSConn::writeDeadline() const {
  MutexLock lock(deadlineMu_);
  return writeDeadline_;
}

// Sets closed_ first, so threads between steps stop, then takes sslMu_ for the farewell, and last
// wakes sleepers and shuts the socket down. The descriptors stay open until destruction, so a
// thread still polling them cannot hit a reused number.
void TLSConn::close() {
  if (closed_.exchange(true)) return;
  {
    // Best effort close_notify; never while a partial record is waiting to be written.
    MutexLock lock(sslMu_);
    // SSL_shutdown must not be called before the handshake is complete, nor after it failed.
    if (handshakeDone_ && !handshakeErr_ && !writePending_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      // The outcome of the farewell is ignored, so its errors must not stay queued for this
      // thread's next SSL call.
      ERR_clear_error();
    }
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
}

// Success means "try the SSL call again", not "the socket is ready": it is also returned when a
// slice ends quietly. Callers therefore loop and pass a freshly read deadline each time. Must be
// called without sslMu_, or the other direction would be blocked for the whole wait.
Error TLSConn::waitReady(Want want, Deadline deadline) {
  for (;;) {
    if (closed_) return Error(ErrorCode::kClosed, kClosedText);
    if (deadline && deadlinePassed(*deadline)) return Error(ErrorCode::kTimeout, kTimeoutText);
    pollfd fds[2] = {{fd_, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, pollMillis(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "poll");
    }
    // The eventfd is never drained, so once signalled it ends every later wait as well.
    if (closed_ || (fds[1].revents & POLLIN)) return Error(ErrorCode::kClosed, kClosedText);
    if (fds[0].revents) return Error();
    // Slice over: re-read the deadline, which another thread may have moved.
    return Error();
  }
}

// Classifies a failed SSL call made under sslMu_. Returns success with `want` set when the
// call must be retried after waiting; otherwise the error.
Error TLSConn::sslError(int ret, const char* what, Want& want) {
  // SSL_get_error also looks at this thread's error queue, which is why callers clear it, and
  // errno, just before the SSL call.
  int code = SSL_get_error(ssl_, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ: want = Want::Read; return Error();
    case SSL_ERROR_WANT_WRITE: want = Want::Write; return Error();
    case SSL_ERROR_ZERO_RETURN: return Error(ErrorCode::kEndOfStream, "EOF");
    case SSL_ERROR_SYSCALL: {
      // Saved at once, since reading the error queue may change errno.
      int saved = errno;
      std::string queued = sslQueueText("");
      if (!queued.empty()) return Error(std::string(what) + ": " + queued);
      // No queued error and no errno means that the stream just ended.
      if (saved == 0) return Error(ErrorCode::kEndOfStream, "EOF");
      return Error::fromErrno(saved, what);
    }
    default: {
      // A dialled endpoint that answers a TLS hello with plain text is most often an HTTP
      // port (a node's control API) given where its P2P port belongs.
      const unsigned long first = ERR_peek_error();
      const bool plainText = SSL_is_server(ssl_) == 0 && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                             ERR_GET_REASON(first) == SSL_R_WRONG_VERSION_NUMBER;
      Error e = sslFailure(what);
      if (!plainText) return e;
      return Error(e.message() +
                   " (the other end does not speak TLS: it looks like an HTTP port, "
                   "such as a node's --rpc endpoint, not a P2P --listen endpoint)");
    }
  }
}

// Any number of threads may call this. handshakeMu_ lets one drive the handshake while the others
// wait, and they then return its stored result. A failure is final: handshakeDone_ is set along
// with handshakeErr_, so no later call tries again.
Error TLSConn::handshake() {
  MutexLock serial(handshakeMu_);
  for (;;) {
    Want want = Want::Read;
    {
      MutexLock lock(sslMu_);
      if (handshakeDone_) return handshakeErr_;
      if (closed_) return Error(ErrorCode::kClosed, kClosedText);
      ERR_clear_error();
      errno = 0;
      int ret = SSL_do_handshake(ssl_);
      if (ret == 1) {
        handshakeDone_ = true;
        return Error();
      }
      if (Error e = sslError(ret, "tls handshake", want)) {
        handshakeDone_ = true;
        handshakeErr_ = e;
        return e;
      }
    }
    // A handshake both reads and writes, so whichever deadline comes first limits it.
    if (Error e = waitReady(want, earliest(readDeadline(), writeDeadline()))) {
      // A timeout here leaves the handshake unfinishable; later calls see the same error.
      MutexLock lock(sslMu_);
      handshakeDone_ = true;
      handshakeErr_ = e;
      return e;
    }
  }
}

// Gives 0 until the handshake has succeeded.
int TLSConn::protocolVersion() {
  MutexLock lock(sslMu_);
  return handshakeDone_ && !handshakeErr_ ? SSL_version(ssl_) : 0;
}

// Both ends get the same bytes for the same label and length, as they derive from the secrets of
// this one session.
Result<std::string> TLSConn::exportKeyingMaterial(std::string_view label, size_t length) {
  MutexLock lock(sslMu_);
  if (!handshakeDone_ || handshakeErr_) return Error("export keying material: handshake not complete");
  std::string out(length, '\0');
  ERR_clear_error();
  // For TLS 1.3 an empty context and no context give the same value.
  if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), length, std::string(label).c_str(),
                                 label.size(), nullptr, 0, 0) != 1)
    return sslFailure("export keying material");
  return out;
}

Result<size_t> TLSConn::read(char* buf, size_t n) {
  // Costs little once done: it then takes two locks and returns the stored result.
  if (Error e = handshake()) return e;
  if (n == 0) return size_t{0};
  // A passed deadline fails the call even when data is waiting.
  if (Deadline d = readDeadline(); d && deadlinePassed(*d)) return Error(ErrorCode::kTimeout, kTimeoutText);
  for (;;) {
    if (closed_) return Error(ErrorCode::kClosed, kClosedText);
    // A starting value only: sslError() may set Write, as a TLS read can have to send protocol
    // data first.
    Want want = Want::Read;
    {
      MutexLock lock(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      int ret = SSL_read_ex(ssl_, buf, n, &got);
      if (ret == 1) return got;
      Error e = sslError(ret, "read", want);
      if (e) {
        // The end of the stream is reported as success with 0 bytes, which is why a request for 0
        // bytes is answered earlier.
        if (e.is(ErrorCode::kEndOfStream)) return size_t{0};
        // A close() from another thread can make the SSL call fail in some arbitrary way; callers
        // then see kClosed instead.
        return closed_ ? Error(ErrorCode::kClosed, kClosedText) : e;
      }
    }
    if (Error e = waitReady(want, readDeadline())) return e;
  }
}

// Returns success only when all the data has been handed to the socket. After an error part of it
// may have gone out, and the count is not reported, so the caller cannot resume.
Error TLSConn::writeAll(std::string_view data) {
  if (Error e = handshake()) return e;
  if (Deadline d = writeDeadline(); d && deadlinePassed(*d)) return Error(ErrorCode::kTimeout, kTimeoutText);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return Error(ErrorCode::kClosed, kClosedText);
    Want want = Want::Write;
    {
      MutexLock lock(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t wrote = 0;
      int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &wrote);
      if (ret == 1) {
        // One call may take just a part: of 100000 bytes it may accept 16384, and the next round
        // starts at that offset.
        done += wrote;
        writePending_ = false;
        continue;
      }
      Error e = sslError(ret, "write", want);
      if (e) return closed_ ? Error(ErrorCode::kClosed, kClosedText) : e;
      // A record may be partly sent, so close() must not add close_notify behind it. done is
      // unchanged, so the retry passes the same bytes, as OpenSSL requires.
      writePending_ = true;
    }
    if (Error e = waitReady(want, writeDeadline())) return e;
  }
  return Error();
}

}  // namespace kestrel
