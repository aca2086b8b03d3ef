// The TCP listener of the peer network.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace kestrel {

// A TCP listener whose accept() can be interrupted by close() from another thread.
class TCPListener {
 public:
  // Listens on "host:port" (an empty host listens on every address).
  static Result<std::unique_ptr<TCPListener>> listen(const std::string& endpoint);
  ~TCPListener();
  // The next connected socket (owned by the caller), with TCP keep-alive on
  // (keepalive.h); an error once closed or on failure.
  Result<int> accept();
  // Makes a waiting or later accept() fail (kClosed); thread-safe, idempotent.
  void close();
  // The bound address, "host:port".
  std::string addr() const;

 private:
  TCPListener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  const int fd_;
  const int wakeFd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kestrel
