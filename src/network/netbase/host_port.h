// "host:port" endpoints: splitting and joining. The one endpoint parser of the network
// layers; the peer transport and the HTTP server differ only in how strictly they read
// brackets and colons, chosen with HostPortSyntax. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

enum class HostPortSyntax {
  // "[v6]:port" or "host:port": what follows "]:" is the port, whatever it holds, and
  // stray brackets are left to name resolution. Used by the peer listener and dialler.
  kLenient,
  // Also refuses a colon after the port of a bracketed host ("too many colons"), text
  // between "]" and the last colon ("missing port"), and any "[" or "]" out of place
  // ("unexpected '[' / ']' in address"). Used by the control API.
  kStrict,
};

// Splits "host:port" ("[v6]:port" for IPv6) into host (without brackets) and port. Errors
// read "address <endpoint>: missing port in address" (or "missing ']'", "too many
// colons", "unexpected '['", "unexpected ']'"); host and port are then unspecified.
Error splitHostPort(std::string_view endpoint, std::string& host, std::string& port,
                    HostPortSyntax syntax = HostPortSyntax::kLenient);

// The number a port written in decimal digits stands for: -1 when it holds anything else
// or exceeds 65535. An empty port reads as 0.
int portNumber(std::string_view port);
// True when `port` is written in decimal digits yet above 65535: name resolution would
// wrap it silently to another port.
bool portOutOfRange(std::string_view port);

// "host:port", with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace kestrel
