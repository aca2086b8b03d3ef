/*
 * Turns on TCP keep-alive for a socket and sets its three timings, one socket option after
 * another.
 */
#include "network/transport/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kestrel {

namespace {

Error setInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::fromErrno(errno, what);
  return Error();
}

}  // namespace

// SO_KEEPALIVE comes first, so if a later option fails the error is returned but probing stays on,
// with the system's values for the timings not yet set.
Error enableKeepAlive(int fd, const KeepAlive& times) {
  if (Error e = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE")) return e;
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(times.idle.count()), "setsockopt TCP_KEEPIDLE"))
    return e;
  if (Error e =
          setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(times.interval.count()), "setsockopt TCP_KEEPINTVL"))
    return e;
  return setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, times.count, "setsockopt TCP_KEEPCNT");
}

}  // namespace kestrel
