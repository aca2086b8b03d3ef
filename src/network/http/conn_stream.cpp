// The socket side of httplib's Stream: non-blocking reads and writes that wait with poll
// until the stream's deadlines.
#include "network/http/conn_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrel {

namespace {

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the caller's value.
void describe(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

// The remaining time is computed anew on each pass, so signals that interrupt poll do not extend
// the wait.
bool waitForEvents(int fd, short events, SteadyTime deadline) {
  for (;;) {
    int ms = millisUntil(deadline, std::chrono::seconds(1000));
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) continue;  // re-check the deadline
    if (errno != EINTR) return false;
  }
}

std::string ConnStream::takeBuffered() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

bool ConnStream::is_readable() const { return buffered() || waitForEvents(fd_, POLLIN, readDeadline_); }
bool ConnStream::is_writable() const { return waitForEvents(fd_, POLLOUT, writeDeadline_); }

// Returns what one receive brought, at most `size` bytes, and keeps the rest. If 100 bytes arrive
// and 40 are asked for, the next call serves from the other 60 without touching the socket. 0 for
// a non-zero size means end of stream, -1 an error or a passed deadline.
ssize_t ConnStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (!buffered()) {
    // Tested only when the socket is needed: bytes already buffered are served even after the
    // deadline.
    if (deadlinePassed(readDeadline_)) return -1;
    buf_.resize(kChunk);
    ssize_t n;
    for (;;) {
      n = ::recv(fd_, buf_.data(), kChunk, MSG_DONTWAIT);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      const bool retry = errno == EAGAIN || errno == EWOULDBLOCK;
      if (!retry || !waitForEvents(fd_, POLLIN, readDeadline_)) {
        // The buffer was grown to kChunk before receiving; left that way, buffered() would report
        // bytes that never arrived.
        buf_.clear();
        pos_ = 0;
        return -1;
      }
    }
    pos_ = 0;
    buf_.resize(static_cast<size_t>(n));
    if (n == 0) return 0;
  }
  size_t n = std::min(size, buf_.size() - pos_);
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

// May send fewer than `size` bytes; the caller has to send the remainder.
ssize_t ConnStream::write(const char* ptr, size_t size) {
  // Tested even if the socket has room, so a peer that drains slowly cannot stretch the response
  // past the deadline.
  if (deadlinePassed(writeDeadline_)) {
    noteWriteError("i/o timeout");
    return -1;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      noteWriteError(std::strerror(errno));
      return -1;
    }
    if (!waitForEvents(fd_, POLLOUT, writeDeadline_)) {
      noteWriteError("i/o timeout");
      return -1;
    }
  }
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On failure ip and port stay as the caller set them.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) describe(ss, ip, port);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) describe(ss, ip, port);
}

}  // namespace kestrel
