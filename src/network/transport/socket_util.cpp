/*
 * Turns OpenSSL, socket and resolver failures into Error values or text for the transport sources,
 * and prepares descriptors and the process for non-blocking use.
 */
#include "network/transport/socket_util.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "network/netbase/host_port.h"

namespace kestrel::transport_internal {

std::string sslQueueText(const char* fallback) {
  std::string text;
  unsigned long code;
  // Takes errors oldest first until the queue is empty, so a later failure on this thread is not
  // blamed on these.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Error sslFailure(const char* what) { return Error(std::string(what) + ": " + sslQueueText("failed")); }

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Replaces the default action alone; a handler the program has installed stays.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // The numeric flags keep this from waiting on a name server.
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "";
  return joinHostPort(host, port);
}

Error setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::fromErrno(errno, "fcntl");
  return Error();
}

Error resolve(const std::string& host, const std::string& port, bool passive, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the list would repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != 0) {
    // errno carries the cause for EAI_SYSTEM alone; the other codes have their own text.
    if (rc == EAI_SYSTEM) return Error::fromErrno(errno, "lookup " + host);
    return Error("lookup " + host + ": " + gai_strerror(rc));
  }
  return Error();
}

}  // namespace kestrel::transport_internal
