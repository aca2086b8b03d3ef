/*
 * Splits an endpoint into host and port under one of two syntaxes, joins the two again, and reads
 * ports as numbers. The splitters look only at colons and brackets: ":http" passes both, with an
 * empty host and the port "http". Whether the port is a usable number is a separate question for
 * portNumber and portOutOfRange.
 */
#include "network/netbase/host_port.h"

#include "base/strings.h"

namespace kestrel {

namespace {

// A bracketed host ends at the first ']', so "[::1]:80:90" gives the host "::1" and the port
// "80:90".
Error splitLenient(std::string_view endpoint, std::string& host, std::string& port) {
  auto bad = [&](const char* why) { return Error("address " + std::string(endpoint) + ": " + why); };
  if (!endpoint.empty() && endpoint.front() == '[') {
    auto close = endpoint.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // The length is tested first, so that "[::1]" is not read past its end.
    if (close + 1 >= endpoint.size() || endpoint[close + 1] != ':') return bad("missing port in address");
    host = std::string(endpoint.substr(1, close - 1));
    port = std::string(endpoint.substr(close + 2));
    return Error();
  }
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  // An IPv6 address without brackets is refused here: "::1" is cut at its last colon, which leaves
  // ":" as the host.
  if (endpoint.substr(0, colon).find(':') != std::string_view::npos) return bad("too many colons in address");
  host = std::string(endpoint.substr(0, colon));
  port = std::string(endpoint.substr(colon + 1));
  return Error();
}

Error splitStrict(std::string_view hostport, std::string& host, std::string& port) {
  auto addrErr = [&](const char* why) {
    return Error(strprintf("address %.*s: %s", int(hostport.size()), hostport.data(), why));
  };
  // This may be a colon inside the brackets, as in "[::1]"; the comparisons with end below sort
  // that out.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  // Where the searches for stray brackets start, past the pair already accepted: for "[::1]:80" j
  // is 1 and k is 5. Without brackets both stay 0 and the whole endpoint is searched.
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host.assign(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host.assign(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  port.assign(hostport.substr(i + 1));
  return Error();
}

}  // namespace

Error splitHostPort(std::string_view endpoint, std::string& host, std::string& port, HostPortSyntax syntax) {
  return syntax == HostPortSyntax::kStrict ? splitStrict(endpoint, host, port) : splitLenient(endpoint, host, port);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A colon is the only sign of IPv6, so host must come without brackets: "[::1]" would get a
  // second pair.
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

int portNumber(std::string_view port) {
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value stays at or below 655359 and cannot overflow, however long
    // the text. Leading zeros are accepted: "00080" is 80.
    if (value > 65535) return -1;
  }
  return value;
}

bool portOutOfRange(std::string_view port) {
  if (port.empty()) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // Only digits are left here, so a negative result can only mean too large: "65536" gives true.
  return portNumber(port) < 0;
}

}  // namespace kestrel
