#include "network/http/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/strings.h"
#include "network/netbase/host_port.h"

namespace kestrel {

namespace {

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
  if (!loopbackLiteral(host)) return Error("HTTP control API MUST bind to loopback only");
  const int value = portNumber(port);
  if (value < 0) return Error(strprintf("listen tcp %.*s: invalid port", int(rpc.size()), rpc.data()));
  return std::make_pair(host, value);
}

}  // namespace kestrel
