// The HTTP server over real loopback connections, with stub routes in place of the node's:
// the addresses it serves on, routing (methods, paths, the catch-all page), the Host check
// and keep-alive connections.
#include <netdb.h>
#include <strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "network/http/loopback.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "support/network/http/http_client.h"
#include "support/network/http/keep_alive.h"
#include "support/network/http/stub_server.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
using std::chrono::milliseconds;

// ------------------------------------------------------------ addresses

// Connects to host:port of any family and sends one GET; returns the raw reply.
std::string getVia(const char* host, int port, const char* path) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0) return "";
  int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  std::string out;
  if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    const std::string name = std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]" : host;
    sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n");
    out = readUntilClose(fd);
  }
  ::close(fd);
  freeaddrinfo(res);
  return out;
}

bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(RPCServer, ServesOnOtherLoopbackAddresses) {
  for (const char* host : {"127.0.0.2", "::1"}) {
    if (std::string(host) == "::1" && !ipv6Loopback()) continue;  // a machine without ::1
    StubRoutes stubs;
    StubServerThread server(stubs, {}, host);
    ASSERT_GT(server.port(), 0) << host << ": " << server.stopAndJoin().message();
    RawReply r = parseReply(getVia(host, server.port(), "/status"));
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_FALSE(server.stopAndJoin()) << host;
  }
}

TEST(RPCServer, ReportsAnAddressInUse) {
  StubRoutes stubs;
  StubServerThread first(stubs);
  ASSERT_GT(first.port(), 0);
  Router router;
  StopSignal stop;
  int listened = -1;
  HTTPServerOptions o;
  o.onListening = [&](int port) { listened = port; };
  const std::string endpoint = "127.0.0.1:" + std::to_string(first.port());
  Error err = serveHTTP(router, endpoint, "127.0.0.1", first.port(), stop, o);  // returns at once
  ASSERT_TRUE(err);
  EXPECT_NE(strcasestr(err.message().c_str(), "address already in use"), nullptr) << err.message();
  EXPECT_EQ(err.message().rfind("listen tcp " + endpoint + ": ", 0), 0u) << err.message();
  EXPECT_EQ(listened, -1);
}

// ------------------------------------------------------------ routing

TEST(Routing, MethodsPathsAndTheCatchAllPage) {
  StubRoutes stubs;
  StubServerThread server(stubs);
  const int port = server.port();

  // "GET only" from the handlers themselves, with what they allow: a HEAD reply declares
  // the length it does not send.
  for (const char* path : {"/status", "/utxos", "/peers"}) {
    RawReply r = rawRequest(port, "HEAD", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Content-Length"), "9") << path;  // "GET only\n", not sent for HEAD
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("Allow"), "GET") << path;
  }

  // The router's own 405, listing what the path accepts.
  struct MethodCase {
    const char* method;
    const char* path;
    const char* allow;
  } refused[] = {
      {"POST", "/status", "GET, HEAD"},  {"PUT", "/transaction", "GET, HEAD, POST"},
      {"DELETE", "/", "GET, HEAD"},      {"OPTIONS", "/nothing/here", "GET, HEAD"},
      {"PATCH", "/blocks", "GET, HEAD"}, {"POST", "/logo.png", "GET, HEAD"},
      {"POST", "/status/", "GET, HEAD"}, {"TRACE", "/peers", "GET, HEAD"},
  };
  for (const auto& c : refused) {
    RawReply r = rawRequest(port, c.method, c.path, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "Method Not Allowed\n") << c.method << " " << c.path;
  }

  // Every GET path without a route of its own gets the catch-all page with its headers.
  for (const char* path :
       {"/", "/transaction", "/status/", "/favicon.ico", "/index.html", "/Status", "/?address=x", "/blocks/1"}) {
    RawReply r = rawRequest(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Content-Security-Policy"), kStubCSP) << path;
    EXPECT_EQ(r.body, kStubPage) << path;
  }
  RawReply head = rawRequest(port, "HEAD", "/anything");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // The query string plays no part in routing.
  RawReply q = rawRequest(port, "GET", "/status?format=html&x=/");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.header("Content-Type"), "application/json");

  // Percent-encoded paths are routed by their decoded form.
  EXPECT_EQ(rawRequest(port, "GET", "/st%61tus").header("Content-Type"), "application/json");
}

TEST(Routing, ReplyHeadersAreExactlyTheDeclaredOnes) {
  StubRoutes stubs;
  StubServerThread server(stubs);
  // A browser asks for compressed and partial replies; both are sent whole and plain.
  RawReply r =
      rawRequest(server.port(), "GET", "/status", "", "Accept-Encoding: gzip, deflate, br\r\nRange: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.hasHeader("Content-Encoding"));
  EXPECT_EQ(r.body.substr(0, 2), "{\"");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// A page of another site that a browser resolves to 127.0.0.1 sends its own name as the
// Host: the server answers only requests addressed to a loopback name with its own port.
TEST(HostCheck, OnlyLoopbackNamesWithTheAPIPortAreAnswered) {
  StubRoutes stubs;
  StubServerThread server(stubs);
  const int port = server.port();
  const std::string p = std::to_string(port), other = std::to_string(port == 65535 ? 1 : port + 1);
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "LocalHost:" + p, "127.9.8.7:" + p}) {
    RawReply r = rawRequest(port, "GET", "/status", "", "Host: " + host + "\r\n");
    EXPECT_EQ(r.status, 200) << host;
  }
  const int answered = stubs.calls;
  const std::vector<std::string> refused = {
      "evil.example", "evil.example:" + p, "127.0.0.1:" + other,          "127.0.0.1",
      "localhost",    "10.0.0.1:" + p,     "127.0.0.1.evil.example:" + p, ":" + p};
  const std::vector<std::string> paths = {"/status", std::string("/utxos?address=") + kStubAddress, "/", "/nothing"};
  for (const std::string& host : refused) {
    for (const std::string& path : paths) {
      RawReply r = rawRequest(port, "GET", path, "", "Host: " + host + "\r\n");
      EXPECT_EQ(r.status, 403) << host << " " << path;
      EXPECT_EQ(r.body, "http: host not allowed\n") << host << " " << path;
      EXPECT_EQ(r.raw.find(kStubSecret), std::string::npos) << host << " " << path;
    }
  }
  // No Host at all (HTTP/1.0 style) is refused too.
  RawReply none = sendRaw(port, "GET /status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none.status, 403);
  // No handler ran for a refused request (at the node: nothing of it was read or changed).
  EXPECT_EQ(stubs.calls, answered);
}

TEST(Routing, KeepAliveServesSeveralRequestsOnOneConnection) {
  StubRoutes stubs;
  StubServerThread server(stubs);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string host = hostHeader(server.port());
  // Two pipelined requests, then a third that closes.
  ASSERT_TRUE(sendAll(fd, "GET /peers HTTP/1.1\r\n" + host +
                              "\r\n"
                              "GET /utxos HTTP/1.1\r\n" +
                              host +
                              "\r\n"
                              "GET /blocks HTTP/1.1\r\n" +
                              host + "Connection: close\r\n\r\n"));
  std::string all = readUntilClose(fd);
  ::close(fd);
  EXPECT_NE(all.find("\r\n\r\n{}\n"), std::string::npos) << all;
  EXPECT_NE(all.find("invalid address\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\n[]\n"), std::string::npos) << all;
}

TEST(Routing, RequestsSentOneAfterAnotherAndInPiecesAreServedOnOneConnection) {
  StubRoutes stubs;
  StubServerThread server(stubs);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string host = hostHeader(server.port());
  // Each request only once the previous reply is in: the connection waits between them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sendAll(fd, "GET /peers HTTP/1.1\r\n" + host + "\r\n"));
    std::string reply = readOneReply(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n{}\n"), std::string::npos) << reply;
  }
  // A header that arrives in pieces, the second one well after the first (a slow client):
  // what arrived first is kept for the rest.
  ASSERT_TRUE(sendAll(fd, "GET /blocks HTTP/1.1\r\n"));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(sendAll(fd, host + "Connection: close\r\n\r\n"));
  std::string last = readUntilClose(fd);
  ::close(fd);
  EXPECT_EQ(last.rfind("HTTP/1.1 200", 0), 0u) << last;
  EXPECT_NE(last.find("\r\n\r\n[]\n"), std::string::npos) << last;
}

}  // namespace
}  // namespace kestrel
