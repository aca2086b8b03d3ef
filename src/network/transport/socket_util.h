// Socket and OpenSSL helpers shared by the TLS transport sources (certificate, connection,
// listener, dialler). Internal to the transport library. Thread-safe.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "base/error.h"

namespace kestrel::transport_internal {

// Error texts of a closed connection or listener, and of a passed deadline.
inline constexpr const char* kClosedText = "use of closed network connection";
inline constexpr const char* kTimeoutText = "i/o timeout";

// The OpenSSL error queue of this thread as one text (and the queue emptied).
std::string sslQueueText(const char* fallback);
// "<what>: <queued OpenSSL errors>" ("failed" when the queue is empty).
Error sslFailure(const char* what);
// Writing to a socket whose peer has gone must fail with EPIPE, not end the process.
void ignoreSigpipe();
// "host:port" of a socket address, numeric; empty when it cannot be described.
std::string sockaddrText(const sockaddr* sa, socklen_t len);
Error setNonBlocking(int fd);

// An addrinfo list freed with the object.
struct AddrInfoList {
  addrinfo* list = nullptr;
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (list) freeaddrinfo(list);
  }
};
// Resolves host (empty: any address when passive) and port for a stream socket.
Error resolve(const std::string& host, const std::string& port, bool passive, AddrInfoList& out);

}  // namespace kestrel::transport_internal
