// The address rules of the control API: it binds to loopback IP literals only, and answers
// only requests addressed to it by such a literal or "localhost" with its own port, so a
// page of another site that a browser resolves to 127.0.0.1 (DNS rebinding) gets nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "network/http/router.h"

namespace kestrel {

// Splits "host:port" ("[v6]:port" for IPv6; the strict reading of address/host_port.h)
// and accepts the host only when it is a loopback IP literal: 127.0.0.0/8, IPv4-mapped
// ::ffff:127.x.y.z, or ::1. Returns the host (without brackets) and the port; "HTTP
// control API MUST bind to loopback only" for every other host (names, "localhost" and an
// empty host included); "listen tcp <rpc>: invalid port" for a port that is not a decimal
// number up to 65535.
Result<std::pair<std::string, int>> loopbackEndpoint(std::string_view rpc);

// True when a Host header names this server: a loopback IP literal as above (IPv6 in
// brackets) or "localhost" in any case, and the given port (no port: 80). An empty or
// absent Host is refused.
bool loopbackHostAllowed(std::string_view host, int port);
// A router guard built on loopbackHostAllowed: 403 "http: host not allowed" otherwise.
// `port` is read at every request: the port the server listens on, which it knows only
// once bound when configured as 0.
Router::Guard loopbackHostGuard(std::shared_ptr<const std::atomic<int>> port);

}  // namespace kestrel
