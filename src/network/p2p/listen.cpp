#include "network/p2p/listen.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "network/transport/dial.h"
#include "network/transport/tcp_listener.h"
#include "network/transport/tls_conn.h"

namespace kestrel {

Error listenLoop(std::shared_ptr<Node> node, const StopSignal& stop, const NetConfig& config) {
  auto opened = TCPListener::listen(node->listenEndpoint());
  if (!opened.ok()) return opened.err;
  std::shared_ptr<TCPListener> listener = std::move(opened.value);

  // Closes the listener once stop is closed; also ends when this loop returns first.
  std::atomic<bool> done{false};
  std::thread watcher([&stop, &done, listener] {
    while (!stop.waitFor(std::chrono::milliseconds(100))) {
      if (done) return;
    }
    listener->close();
  });

  logf("P2P %s | RPC %s | Testnet wallet %s", node->listenEndpoint().c_str(), node->rpcEndpoint().c_str(),
       node->wallet().Address.c_str());

  Error result;
  for (;;) {
    Result<int> accepted = listener->accept();
    if (!accepted.ok()) {
      if (!stop.closed()) result = accepted.err;
      break;
    }
    const int fd = accepted.value;
    if (!node->authTokens()->tryTake()) {
      ::close(fd);   // all sessions busy: closed before any TLS byte
      continue;
    }
    std::thread([node, fd, config] {
      auto conn = TLSConn::make(fd, node->tlsConfig()->server, TLSConn::Role::Server);
      if (conn.ok()) {
        std::string addr = conn.value->remoteAddr();
        authenticatedSession(node, std::move(conn.value), false, addr, config);
      }
      node->authTokens()->give();
    }).detach();
  }
  done = true;
  watcher.join();
  return result;
}

void connectLoop(std::shared_ptr<Node> node, const StopSignal& stop, const std::string& endpoint,
                 const NetConfig& config) {
  for (;;) {
    if (stop.closed()) return;
    auto conn = dialTLS(endpoint, node->tlsConfig()->client, config.dialTimeout);
    if (!conn.ok()) {
      logf("waiting for bootstrap peer %s: %s", endpoint.c_str(), conn.err.message().c_str());
    } else {
      authenticatedSession(node, std::move(conn.value), true, endpoint, config);
    }
    if (stop.waitFor(config.redialPause)) return;
  }
}

}  // namespace kestrel
