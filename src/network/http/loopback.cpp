/*
 * Decides whether an address string means loopback, both for the endpoint to bind and for the Host
 * header of each request. Both paths use the same literal test, so they agree on which IP
 * addresses count; only the Host check also takes "localhost".
 */
#include "network/http/loopback.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"
#include "network/netbase/host_port.h"

namespace kestrel {

namespace {

// inet_pton parses numeric addresses only, so no name is ever resolved here.
bool loopbackLiteral(const std::string& host) {
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, loop6, 16) == 0) return true;
  return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
}

}  // namespace

Result<std::pair<std::string, int>> loopbackEndpoint(std::string_view rpc) {
  std::string host, port;
  if (Error err = splitHostPort(rpc, host, port, HostPortSyntax::kStrict)) return err;
  // Tested before the port, so a foreign host with a bad port gets this error.
  if (!loopbackLiteral(host)) return Error("HTTP control API MUST bind to loopback only");
  const int value = portNumber(port);
  if (value < 0) return Error(strprintf("listen tcp %.*s: invalid port", int(rpc.size()), rpc.data()));
  return std::make_pair(host, value);
}

bool loopbackHostAllowed(std::string_view host, int port) {
  if (host.empty()) return false;
  const bool bracketed = host.front() == '[';
  // "[v6]" and a name or IPv4 literal without a colon carry no port.
  const bool hasPort = bracketed ? host.back() != ']' : host.find(':') != std::string_view::npos;
  std::string name, portText;
  if (hasPort) {
    if (splitHostPort(host, name, portText, HostPortSyntax::kStrict)) return false;
    // With port 8080, "[::1]:8080" passes and "[::1]:" does not.
    if (portText.empty() || portNumber(portText) != port) return false;
  } else {
    if (port != 80) return false;
    name = bracketed ? std::string(host.substr(1, host.size() - 2)) : std::string(host);
  }
  if (asciiLower(name) == "localhost") return true;
  return loopbackLiteral(name);
}

Router::Guard loopbackHostGuard(std::shared_ptr<const std::atomic<int>> port) {
  return [port](const HTTPRequest& req, HTTPResponse& res) {
    // The captured shared pointer keeps the port value alive as long as the guard.
    if (loopbackHostAllowed(req.host, port->load())) return true;
    httpError(res, 403, "http: host not allowed");
    return false;
  };
}

}  // namespace kestrel
