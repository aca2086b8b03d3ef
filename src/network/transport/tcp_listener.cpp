/*
 * Opens a listening socket and hands out accepted connections until closed. The socket is
 * non-blocking, so accept() sleeps in poll() on two descriptors, the socket and an eventfd, rather
 * than in the kernel's accept. close() sets the flag and then signals the eventfd, which wakes a
 * waiting accept() to find the flag set.
 */
#include "network/transport/tcp_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "network/netbase/host_port.h"
#include "network/transport/keepalive.h"
#include "network/transport/socket_util.h"

namespace kestrel {

using namespace transport_internal;

Result<std::unique_ptr<TCPListener>> TCPListener::listen(const std::string& endpoint) {
  ignoreSigpipe();
  std::string host, port;
  if (Error e = splitHostPort(endpoint, host, port)) return Error("listen tcp " + endpoint + ": " + e.message());
  if (portOutOfRange(port)) return Error(ErrorCode::kInvalid, "listen tcp " + endpoint + ": invalid port");
  AddrInfoList addrs;
  if (Error e = resolve(host, port, true, addrs)) return Error("listen tcp " + endpoint + ": " + e.message());
  // Holds the latest failure, returned if no address works; this text remains if the list is
  // empty.
  Error last("listen tcp " + endpoint + ": no address");
  // The first address that can be bound and listened on wins, and the rest are not tried. Each
  // failed step closes the descriptor before moving on.
  for (addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::fromErrno(errno, "listen tcp " + endpoint + ": socket");
      continue;
    }
    int one = 1;
    // Lets a restarted node bind its port while connections of the previous run linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::fromErrno(errno, "listen tcp " + endpoint + ": bind");
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Error::fromErrno(errno, "listen tcp " + endpoint + ": listen");
      ::close(fd);
      continue;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      last = Error::fromErrno(errno, "eventfd");
      ::close(fd);
      continue;
    }
    return std::unique_ptr<TCPListener>(new TCPListener(fd, wake));
  }
  return last;
}

// No thread may still be in accept() here: its descriptors would be closed under it.
TCPListener::~TCPListener() {
  ::close(fd_);
  ::close(wakeFd_);
}

void TCPListener::close() {
  if (closed_.exchange(true)) return;
  // Nothing reads this count back, so the eventfd stays readable and one write wakes every waiting
  // accept().
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

// Asks the socket itself, so after listening on port 0 this tells the port the system chose.
std::string TCPListener::addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<int> TCPListener::accept() {
  for (;;) {
    if (closed_) return Error(ErrorCode::kClosed, std::string("accept: ") + kClosedText);
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Without keep-alive the connection still works; only a vanished peer would go
      // unnoticed longer.
      (void)enableKeepAlive(fd);
      return fd;
    }
    // ECONNABORTED means the client gave up while queued; the listener itself is fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::fromErrno(errno, "accept");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::fromErrno(errno, "poll");
  }
}

}  // namespace kestrel
