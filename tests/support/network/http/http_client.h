// A raw HTTP/1.1 client for tests: plain blocking loopback connections that show the
// exact bytes of a reply. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::test {

// A plain blocking loopback TCP client.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or the time limit passes); returns what arrived.
inline std::string readUntilClose(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct RawReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string raw;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// Parses one reply from raw bytes (status line, headers, then the rest as the body).
inline RawReply parseReply(const std::string& raw) {
  RawReply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  return r;
}

// The Host header a browser or curl sends to the server on `port`.
inline std::string hostHeader(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// True when the extra header lines already hold a header of that name (any case).
inline bool hasHeader(const std::string& headers, const std::string& name) {
  std::string lower;
  for (char c : "\r\n" + headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wanted = "\r\n";
  for (char c : name) wanted += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(wanted + ":") != std::string::npos;
}

// One request on a new connection ("Connection: close" is added); the whole reply. The
// Host names the server, and a POST says its body is JSON, unless `extraHeaders` gives
// its own.
inline RawReply rawRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& extraHeaders = "") {
  int fd = connectLoopback(port);
  if (fd < 0) return RawReply{};
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!hasHeader(extraHeaders, "Host")) req += hostHeader(port);
  if (method == "POST" && !hasHeader(extraHeaders, "Content-Type")) req += "Content-Type: application/json\r\n";
  req += "Connection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  sendAll(fd, req);
  std::string raw = readUntilClose(fd);
  ::close(fd);
  return parseReply(raw);
}

}  // namespace kestrel::test
