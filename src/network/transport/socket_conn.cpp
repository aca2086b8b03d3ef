/*
 * Moves bytes over a non-blocking stream socket while its callers block under deadlines. A read
 * waits first and then receives; a write sends first and waits when the socket takes no more. Both
 * waits go through waitFor(), which polls in short slices and looks at the closed flag and the
 * deadline again before each one, so a change made by another thread is noticed without a wake
 * descriptor.
 */
#include "network/transport/socket_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/deadline.h"

namespace kestrel {

const char* const kTimeoutError = "i/o timeout";

namespace {
const char* const kClosedError = "use of closed network connection";
// Longest single poll; bounds how late a changed deadline is noticed.
constexpr std::chrono::milliseconds kPollSlice(20);
}  // namespace

SocketConn::SocketConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  // In blocking mode recv() or send() could sleep past the deadline, which is checked in waitFor()
  // alone.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketConn::~SocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>>> SocketConn::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Error::fromErrno(errno, "socketpair");
  return std::make_pair(std::make_shared<SocketConn>(fds[0], "pair:0"), std::make_shared<SocketConn>(fds[1], "pair:1"));
}

Error SocketConn::waitFor(short events, bool forRead) {
  for (;;) {
    if (closed_.load()) return Error(ErrorCode::kClosed, kClosedError);
    Deadline d;
    {
      MutexLock lock(deadlineMu_);
      d = forRead ? readDeadline_ : writeDeadline_;
    }
    int timeout = static_cast<int>(kPollSlice.count());
    if (d) {
      if (deadlinePassed(*d)) return Error(ErrorCode::kTimeout, kTimeoutError);
      timeout = millisUntil(*d, kPollSlice);
    }
    struct pollfd p = {fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "poll");
    }
    // An error or hang-up on the descriptor also counts as ready; the recv() or send() that
    // follows reports it.
    if (r > 0) return Error();
  }
}

Result<size_t> SocketConn::read(char* buf, size_t n) {
  // Answered without touching the socket, since 0 from recv() would otherwise mean end of stream.
  if (n == 0) return size_t{0};
  for (;;) {
    Error err = waitFor(POLLIN, true);
    if (err) return err;
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) {
      // A local close() shuts the socket down, which recv() shows as 0 bytes; this check keeps
      // that from passing for the far end's end of stream.
      if (closed_.load()) return Error(ErrorCode::kClosed, kClosedError);
      return static_cast<size_t>(got);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Error::fromErrno(errno, "read");
  }
}

Error SocketConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return Error(ErrorCode::kClosed, kClosedError);
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put > 0) {
      // A short send is normal: if 4 of 10 bytes are taken, the loop goes on with the other 6.
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error::fromErrno(errno, "write");
    Error err = waitFor(POLLOUT, false);
    if (err) return err;
  }
  return Error();
}

void SocketConn::setReadDeadline(Deadline d) {
  MutexLock lock(deadlineMu_);
  readDeadline_ = d;
}

void SocketConn::setWriteDeadline(Deadline d) {
  MutexLock lock(deadlineMu_);
  writeDeadline_ = d;
}

void SocketConn::close() {
  if (closed_.exchange(true)) return;
  // The descriptor stays open until destruction so that no other thread can ever use a
  // reused descriptor number.
  ::shutdown(fd_, SHUT_RDWR);
}

// Leaves closed_ unset, so this end can go on reading.
void SocketConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace kestrel
