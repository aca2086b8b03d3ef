// The address rule of the control API: loopback IP literals only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestrel {

// Splits "host:port" ("[v6]:port" for IPv6; the strict reading of address/host_port.h)
// and accepts the host only when it is a loopback IP literal: 127.0.0.0/8, IPv4-mapped
// ::ffff:127.x.y.z, or ::1. Returns the host (without brackets) and the port; "HTTP
// control API MUST bind to loopback only" for every other host (names, "localhost" and an
// empty host included); "listen tcp <rpc>: invalid port" for a port that is not a decimal
// number up to 65535.
Result<std::pair<std::string, int>> loopbackEndpoint(std::string_view rpc);

}  // namespace kestrel
