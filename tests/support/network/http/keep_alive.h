// Raw requests and replies on one connection for tests of keep-alive and pipelining:
// a request sent as it stands, and replies read one by one by their Content-Length.
// Header-only; builds on http_client.h.
//
//   int fd = test::connectLoopback(port);
//   test::sendAll(fd, "GET /a HTTP/1.1\r\n" + host + "\r\nGET /b HTTP/1.1\r\n" + host + "\r\n");
//   std::vector<test::RawReply> two = test::readReplies(fd, 2);
//
// The caller owns and closes the descriptors. Thread safety: none needed (no shared state).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "support/network/http/http_client.h"

namespace kestrel::test {

// Sends `request` as it stands on a new connection; the parsed reply.
inline RawReply sendRaw(int port, const std::string& request) {
  int fd = connectLoopback(port);
  if (fd < 0) return RawReply{};
  sendAll(fd, request);
  RawReply r = parseReply(readUntilClose(fd));
  ::close(fd);
  return r;
}

// Reads `count` replies, each with a Content-Length body, from a keep-alive connection;
// fewer when it ends or 30 s pass without a byte.
inline std::vector<RawReply> readReplies(int fd, size_t count) {
  std::vector<RawReply> replies;
  std::string in;
  char buf[4096];
  while (replies.size() < count) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = asciiLower(in.substr(0, end)).find("content-length: ");
      const size_t whole = end + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 16)));
      if (in.size() >= whole) {
        replies.push_back(parseReply(in.substr(0, whole)));
        in.erase(0, whole);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return replies;
}

// Reads one reply with a Content-Length body from a keep-alive connection.
inline std::string readOneReply(int fd) {
  std::vector<RawReply> one = readReplies(fd, 1);
  return one.empty() ? "" : one[0].raw;
}

}  // namespace kestrel::test
