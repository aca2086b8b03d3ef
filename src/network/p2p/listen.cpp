#include "network/p2p/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/state_log.h"
#include "network/node/node_metrics.h"
#include "network/p2p/dialers.h"
#include "network/p2p/inbound.h"
#include "network/transport/dial.h"
#include "network/transport/tcp_listener.h"
#include "network/transport/tls_conn.h"

namespace kestrel {

namespace {

// A silence as seconds with milliseconds: "312.045s".
std::string durationText(SteadyClock::duration d) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03llds", ms / 1000, ms % 1000);
  return buf;
}

// "host:port" of the remote end of an accepted socket, for a log line; "?" when unknown.
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

}  // namespace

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

  const std::shared_ptr<InboundSlots> slots = InboundSlots::make();
  Error result;
  for (;;) {
    Result<int> accepted = listener->accept();
    if (!accepted.ok()) {
      if (!stop.closed()) result = accepted.err;
      break;
    }
    const int fd = accepted.value;
    if (!node->authTokens()->tryTake()) {
      // All slots taken: the peer silent longest gives its token to the newcomer, when
      // it has been silent long enough; otherwise the newcomer is closed before any TLS
      // byte.
      std::optional<InboundSlots::Evicted> evicted = slots->evictSilent(config.evictAfterSilence);
      if (!evicted) {
        nodeMetrics().sessionsEnded.with({"slots_full", "handshake"}).inc();
        if (logEnabled(LogLevel::kDebug))
          node->remoteLog().log("session refused during the handshake", LogLevel::kDebug,
                                "peer " + peerAddress(fd) + " refused: every inbound slot is taken");
        ::close(fd);
        continue;
      }
      evicted->conn->close();  // its session ends on the failed read
      node->remoteLog().log("peer evicted", LogLevel::kInfo,
                            "peer " + evicted->addr + " evicted: silent for " + durationText(evicted->silence) +
                                ", inbound slots full");
    }
    std::shared_ptr<InboundSlot> slot = slots->open();
    std::thread([node, fd, config, slots, slot] {
      auto conn = TLSConn::make(fd, node->tlsConfig()->server, TLSConn::Role::Server);
      if (conn.ok()) {
        std::string addr = conn.value->remoteAddr();
        authenticatedSession(node, std::move(conn.value), false, addr, config, slot);
      }
      if (slots->close(slot)) node->authTokens()->give();
    }).detach();
  }
  done = true;
  watcher.join();
  return result;
}

void connectLoop(std::shared_ptr<Node> node, const StopSignal& stop, const std::string& endpoint,
                 const NetConfig& config) {
  SteadyClock::duration pause = config.redialPause;
  StateLog unreachable;
  for (;;) {
    if (stop.closed()) return;
    // The identity pinned here is already connected (it dialled this node, or another
    // endpoint reaches it): a second session would only be closed as a duplicate after a
    // whole handshake, so the dial waits until that session ends.
    if (std::optional<std::string> pinned = node->pin(endpoint); pinned && node->hasPeer(*pinned)) {
      if (stop.waitFor(config.redialPause)) return;
      continue;
    }
    auto conn = dialTLS(endpoint, node->tlsConfig()->client, config.dialTimeout);
    if (!conn.ok()) {
      // A warning (an operator has something to fix), said when the peer becomes
      // unreachable with the reason then, not at every attempt (the reason may flap
      // between a reset and an end of stream from one and the same closed port).
      unreachable.log("unreachable", LogLevel::kWarn, dialFailure(endpoint, conn.err));
      pause = config.redialPause;
    } else {
      unreachable.clear();
      // A session that could not exchange the chains will not the next time either, most
      // likely: the pause doubles.
      const SessionOutcome outcome = authenticatedSession(node, std::move(conn.value), true, endpoint, config);
      pause = nextRedialPause(pause, outcome, config);
    }
    if (stop.waitFor(pause)) return;
  }
}

}  // namespace kestrel
