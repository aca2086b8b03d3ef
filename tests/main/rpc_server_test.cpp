// The control API server over real loopback connections: loopback refusal, routing, the
// status object, listings, transaction intake, time-outs and stopping.
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/spend.h"
#include "dashboard/dashboard.h"
#include "main/rpc_server.h"
#include "network/api/control_api.h"
#include "network/http/loopback.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "support/main/rpc_server_fixture.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* const kLoopbackOnly = "HTTP control API MUST bind to loopback only";

// ------------------------------------------------------------ loopback rule

TEST(RPCServer, RefusesANonLoopbackAddressWithoutListening) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  StopSignal stop;
  for (const char* rpc : {"localhost:0", "0.0.0.0:0", ":0"}) {
    NodeTestAccess::rpcEndpoint(*node) = rpc;
    int listened = -1;
    HTTPServerOptions o;
    o.onListening = [&](int port) { listened = port; };
    Error err = rpcServer(*node, stop, o);  // returns at once: stop is never closed
    ASSERT_TRUE(err) << rpc;
    EXPECT_EQ(err.message(), kLoopbackOnly);
    EXPECT_EQ(listened, -1);
  }
}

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
  TempDir dir;
  auto node = makeNode(0, dir.path());
  struct Case {
    const char* rpc;
    const char* connectTo;
  } cases[] = {{"127.0.0.2:0", "127.0.0.2"}, {"[::1]:0", "::1"}};
  for (const auto& c : cases) {
    if (c.rpc[0] == '[' && !ipv6Loopback()) continue;  // a machine without ::1
    NodeTestAccess::rpcEndpoint(*node) = c.rpc;
    ServerThread server(*node);
    ASSERT_GT(server.port(), 0) << c.rpc << ": " << server.stopAndJoin().message();
    RawReply r = parseReply(getVia(c.connectTo, server.port(), "/status"));
    EXPECT_EQ(r.status, 200) << c.rpc;
    EXPECT_FALSE(server.stopAndJoin()) << c.rpc;
  }
}

TEST(RPCServer, LogsItsAddressAndReportsAnAddressInUse) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view m) {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(m);
  });
  TempDir dir;
  auto first = makeNode(0, dir.path());
  ServerThread server(*first);
  ASSERT_GT(server.port(), 0);

  auto second = makeNode(0, dir.path());
  NodeTestAccess::rpcEndpoint(*second) = "127.0.0.1:" + std::to_string(server.port());
  StopSignal stop;
  Error err = rpcServer(*second, stop);
  ASSERT_TRUE(err);
  EXPECT_NE(strcasestr(err.message().c_str(), "address already in use"), nullptr) << err.message();
  setLogSink(nullptr);

  std::lock_guard<std::mutex> l(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Local-only status API http://127.0.0.1:0/status"), lines.end());
  // Written before listening, so also for the server that could not listen.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Local-only status API http://" + second->rpcEndpoint() + "/status"),
            lines.end());
}

// ------------------------------------------------------------ routing

TEST(Routing, MethodsPathsAndTheCatchAllPage) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node);
  const int port = server.port();

  // "GET only" from the JSON handlers themselves.
  for (const char* path : {"/status", "/utxos", "/peers"}) {
    RawReply r = rawRequest(port, "HEAD", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Content-Length"), "9") << path;  // "GET only\n", not sent for HEAD
    EXPECT_EQ(r.body, "") << path;
    EXPECT_FALSE(r.hasHeader("Allow")) << path;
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

  // Every GET path without a route of its own gets the page with its four headers.
  for (const char* path :
       {"/", "/transaction", "/status/", "/favicon.ico", "/index.html", "/Status", "/?address=x", "/blocks/1"}) {
    RawReply r = rawRequest(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Content-Security-Policy"), kDashboardCSP) << path;
    EXPECT_EQ(r.body, dashboardPage()) << path;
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
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node);
  // A browser asks for compressed and partial replies; both are sent whole and plain.
  RawReply r =
      rawRequest(server.port(), "GET", "/status", "", "Accept-Encoding: gzip, deflate, br\r\nRange: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.hasHeader("Content-Encoding"));
  EXPECT_EQ(r.body.substr(0, 2), "{\"");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Sends `request` as it stands on a new connection; the parsed reply.
RawReply sendRaw(int port, const std::string& request) {
  int fd = connectLoopback(port);
  if (fd < 0) return RawReply{};
  sendAll(fd, request);
  RawReply r = parseReply(readUntilClose(fd));
  ::close(fd);
  return r;
}

// A page of another site that a browser resolves to 127.0.0.1 sends its own name as the
// Host: the node answers only requests addressed to a loopback name with its own port.
TEST(HostCheck, OnlyLoopbackNamesWithTheAPIPortAreAnswered) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node);
  const int port = server.port();
  const std::string p = std::to_string(port), other = std::to_string(port == 65535 ? 1 : port + 1);
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "LocalHost:" + p, "127.9.8.7:" + p}) {
    RawReply r = rawRequest(port, "GET", "/status", "", "Host: " + host + "\r\n");
    EXPECT_EQ(r.status, 200) << host;
  }
  const std::vector<std::string> refused = {
      "evil.example", "evil.example:" + p, "127.0.0.1:" + other,          "127.0.0.1",
      "localhost",    "10.0.0.1:" + p,     "127.0.0.1.evil.example:" + p, ":" + p};
  const std::vector<std::string> paths = {"/status", "/utxos?address=" + node->wallet().Address, "/", "/nothing"};
  for (const std::string& host : refused) {
    for (const std::string& path : paths) {
      RawReply r = rawRequest(port, "GET", path, "", "Host: " + host + "\r\n");
      EXPECT_EQ(r.status, 403) << host << " " << path;
      EXPECT_EQ(r.body, "http: host not allowed\n") << host << " " << path;
      EXPECT_EQ(r.raw.find(node->wallet().Address), std::string::npos) << host << " " << path;
    }
  }
  // No Host at all (HTTP/1.0 style) is refused too.
  RawReply none = sendRaw(port, "GET /status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none.status, 403);
}

// A cross-site page can POST text/plain or a form without asking first; only a JSON body
// reaches the transaction route, and nothing else is admitted.
TEST(HostCheck, TransactionsMustBeSentAsJSON) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node);
  const int port = server.port();
  Result<Transaction> spend = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(0)},
                                        fixtureSecondWallet().Address, 1000, 1000);
  ASSERT_FALSE(spend.err) << spend.err.message();
  const std::string tx = encode(spend.value);
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                                 "application/jsonx", "text/json"}) {
    RawReply r = rawRequest(port, "POST", "/transaction", tx, "Content-Type: " + type + "\r\n");
    EXPECT_EQ(r.status, 415) << type;
    EXPECT_EQ(r.body, "http: content type must be application/json\n") << type;
  }
  RawReply untyped = sendRaw(port, "POST /transaction HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n" +
                                       "Content-Length: " + std::to_string(tx.size()) + "\r\n\r\n" + tx);
  EXPECT_EQ(untyped.status, 415);
  {
    ReaderLock l(NodeTestAccess::mutex(*node));
    EXPECT_TRUE(NodeTestAccess::mempool(*node).empty());
  }
  // The media type is read without case and with parameters.
  RawReply typed = rawRequest(port, "POST", "/transaction", tx, "Content-Type: Application/JSON; charset=utf-8\r\n");
  EXPECT_EQ(typed.status, 200) << typed.raw;
}

TEST(Routing, KeepAliveServesSeveralRequestsOnOneConnection) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node);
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

// Reads `count` replies, each with a Content-Length body, from a keep-alive connection;
// fewer when it ends or 30 s pass without a byte.
std::vector<RawReply> readReplies(int fd, size_t count) {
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
std::string readOneReply(int fd) {
  std::vector<RawReply> one = readReplies(fd, 1);
  return one.empty() ? "" : one[0].raw;
}

TEST(Routing, RequestsSentOneAfterAnotherAndInPiecesAreServedOnOneConnection) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node);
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

// ------------------------------------------------------------ /utxos

TEST(UTXOs, AddressChecksAndListing) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node);
  const int port = server.port();
  const std::string address = fixtureWallet().Address;
  std::string upper = address;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));

  for (std::string target : {std::string("/utxos"), std::string("/utxos?address="), "/utxos?address=" + upper,
                             "/utxos?address=" + address.substr(1), "/utxos?addr=" + address}) {
    RawReply r = rawRequest(port, "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "invalid address\n") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }

  RawReply none = rawRequest(port, "GET", "/utxos?address=" + std::string(40, '0'));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  std::string expected = "[";
  for (const AvailableUTXO& u : node->spendable(address)) {
    if (expected.size() > 1) expected += ",";
    expected += encode(u);
  }
  expected += "]\n";
  RawReply mine = rawRequest(port, "GET", "/utxos?address=" + address + "&address=" + std::string(40, '0'));
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, expected);
  EXPECT_EQ(node->spendable(address).size(), 2u);  // the third coinbase is immature

  // Asked again, the listing is the same bytes; once the tip moves it follows the chain.
  EXPECT_EQ(rawRequest(port, "GET", "/utxos?address=" + address).body, expected);
  ASSERT_FALSE(node->receiveBlock(fixtureBlocks(4).at(3)));
  RawReply after = rawRequest(port, "GET", "/utxos?address=" + address);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body, expected);
  EXPECT_EQ(std::count(after.body.begin(), after.body.end(), '{'), 3) << after.body;
}

// ------------------------------------------------------------ POST /transaction

// A connection that records what is sent to the peer, slowly.
class RecordingConn : public Conn {
 public:
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
  Error writeAll(std::string_view data) override {
    std::this_thread::sleep_for(milliseconds(200));
    std::lock_guard<std::mutex> l(mu);
    written.append(data);
    return Error();
  }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  void close() override {}
  std::string remoteAddr() const override { return "test"; }
  std::string text() {
    std::lock_guard<std::mutex> l(mu);
    return written;
  }

 private:
  std::mutex mu;
  std::string written;
};

Transaction payment(const Node& node, int64_t amount) {
  Result<Transaction> tx =
      makeSpend(node.wallet(), node.spendable(node.wallet().Address), fixtureSecondWallet().Address, amount, 1000);
  EXPECT_FALSE(tx.err) << tx.err.message();
  return tx.value;
}

TEST(Transaction, AcceptedAfterGossipAndAnsweredWithItsID) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  auto conn = std::make_shared<RecordingConn>();
  auto peer = std::make_shared<Peer>(conn, "127.0.0.1:1", "PEER1");
  NodeTestAccess::peers(*node)["PEER1"] = peer;
  ServerThread server(*node);

  Transaction tx = payment(*node, 125000000);
  // The first complete value counts; the text after it is never read as part of it.
  RawReply r = rawRequest(server.port(), "POST", "/transaction", encode(tx) + "\n{\"kind\": garbage");
  // The line was queued for the peer before the reply; the slow connection does not hold
  // the reply up, and the line arrives whole.
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(peer->drain(std::chrono::seconds(10)));
  const std::string sent = conn->text();
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"accepted to testnet mempool\",\"transaction_id\":\"" + transactionID(tx) + "\"}\n");
  EXPECT_NE(sent.find("\"kind\":\"tx\""), std::string::npos) << sent;
  EXPECT_NE(sent.find(encode(tx)), std::string::npos);
  EXPECT_EQ(sent.back(), '\n');
  {
    ReaderLock l(NodeTestAccess::mutex(*node));
    EXPECT_EQ(NodeTestAccess::mempool(*node).transactions().count(transactionID(tx)), 1u);
  }

  // The same transfer again: the mempool's refusal, and nothing more is gossiped.
  RawReply again = rawRequest(server.port(), "POST", "/transaction", encode(tx));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "transaction already in mempool\n");
  EXPECT_EQ(again.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(conn->text(), sent);
}

TEST(Transaction, BodyLimitAndReaderErrors) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node);
  const int port = server.port();
  const std::string valid = encode(payment(*node, 1000));

  struct Case {
    std::string name, body;
    int status;
    std::string reply;  // exact body; empty: only the status is checked
  } cases[] = {
      {"value not ending within 64 KiB", "{\"kind\":\"" + std::string(70000, 'a') + "\"}", 400,
       "http: request body too large\n"},
      {"list not ending within 64 KiB", "[" + std::string(70000, ' '), 400, "http: request body too large\n"},
      {"short unfinished value", "{\"kind\":\"transfer\"", 400, "json: unexpected end of JSON input\n"},
      {"empty body", "", 400, "json: unexpected end of JSON input\n"},
      {"syntax error", "}", 400, ""},
      {"wrong shape", "[1,2,3]", 400, ""},
      {"no inputs", "{\"kind\":\"transfer\",\"inputs\":[],\"outputs\":[]}", 400, ""},
  };
  for (const auto& c : cases) {
    RawReply r = rawRequest(port, "POST", "/transaction", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw.substr(0, 300);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  {
    ReaderLock l(NodeTestAccess::mutex(*node));
    EXPECT_TRUE(NodeTestAccess::mempool(*node).empty());
  }

  // A value that ends within the limit counts although the body goes on far beyond it.
  RawReply big = rawRequest(port, "POST", "/transaction", valid + std::string(200000, 'x'));
  EXPECT_EQ(big.status, 200) << big.raw.substr(0, 300);
  // The same, chunked, for a payment from the other mature output.
  Result<Transaction> other = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(1)},
                                        fixtureSecondWallet().Address, 2000, 1000);
  ASSERT_FALSE(other.err) << other.err.message();
  const std::string second = encode(other.value);
  std::string chunked = "POST /transaction HTTP/1.1\r\n" + hostHeader(port) +
                        "Content-Type: application/json\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", second.size());
  chunked += size + second + "\r\n0\r\n\r\n";
  int fd = connectLoopback(port);
  sendAll(fd, chunked);
  RawReply c = parseReply(readUntilClose(fd));
  ::close(fd);
  EXPECT_EQ(c.status, 200) << c.raw;
}

// Limits far beyond anything a test waits for, so that "at once" can be told apart from
// "at a limit" on a loaded machine.
HTTPServerOptions longTimeouts() {
  HTTPServerOptions o;
  o.headerTimeout = milliseconds(60000);
  o.requestTimeout = milliseconds(60000);
  o.writeTimeout = milliseconds(60000);
  return o;
}

// A body that cannot be delimited is refused at once and the connection closed, instead
// of a silent wait for the request limit (or a guess at which length counts).
TEST(Transaction, UnframeableBodiesAreRefusedAtOnceAndTheConnectionCloses) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node, longTimeouts());
  const int port = server.port();
  const std::string head = "POST /transaction HTTP/1.1\r\n" + hostHeader(port) + "Content-Type: application/json\r\n";
  struct Case {
    const char* headers;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"Content-Length: -5\r\n", 400, "http: invalid Content-Length\n"},
      {"Content-Length: 1180591620717411303424\r\n", 400, "http: invalid Content-Length\n"},
      {"Content-Length: 2x\r\n", 400, "http: invalid Content-Length\n"},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", 400, "http: conflicting Content-Length\n"},
      {"Transfer-Encoding: gzip\r\n", 501, "http: unsupported transfer encoding\n"},
      {"Transfer-Encoding: gzip, chunked\r\n", 501, "http: unsupported transfer encoding\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400, "http: both Content-Length and Transfer-Encoding\n"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    RawReply r = sendRaw(port, head + c.headers + "\r\n{}");
    EXPECT_LT(Clock::now() - start, milliseconds(20000)) << c.headers;
    EXPECT_EQ(r.status, c.status) << c.headers << r.raw;
    EXPECT_EQ(r.body, c.body) << c.headers;
    EXPECT_EQ(r.header("Connection"), "close") << c.headers;
  }
  // The same lengths twice are one length.
  RawReply same = sendRaw(port, head + "Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(same.status, 400) << same.raw;
  EXPECT_NE(same.body, "http: conflicting Content-Length\n");
  ReaderLock l(NodeTestAccess::mutex(*node));
  EXPECT_TRUE(NodeTestAccess::mempool(*node).empty());
}

TEST(Transaction, PostWithoutLengthHasAnEmptyBody) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node, longTimeouts());
  int fd = connectLoopback(server.port());
  sendAll(fd, "POST /transaction HTTP/1.1\r\n" + hostHeader(server.port()) +
                  "Content-Type: application/json\r\nConnection: close\r\n\r\n");
  // Answered at once, not after the whole-request limit.
  auto start = Clock::now();
  RawReply r = parseReply(readUntilClose(fd, milliseconds(60000)));
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  ::close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "json: unexpected end of JSON input\n");
}

// ------------------------------------------------------------ time-outs and stopping

HTTPServerOptions shortTimeouts() {
  HTTPServerOptions o;
  o.headerTimeout = milliseconds(300);
  o.requestTimeout = milliseconds(700);
  o.writeTimeout = milliseconds(700);
  return o;
}

// Sends `prefix`, then one byte of `trickle` every 100 ms; returns how long the server
// let that go on and what it answered.
std::pair<milliseconds, std::string> trickle(int port, const std::string& prefix, const std::string& trickle) {
  int fd = connectLoopback(port);
  auto start = Clock::now();
  sendAll(fd, prefix);
  std::string reply;
  for (size_t i = 0; i < trickle.size(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered or closed
    if (!sendAll(fd, std::string(1, trickle[i]))) break;
  }
  reply = readUntilClose(fd, milliseconds(30000));
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ::close(fd);
  return {took, reply};
}

TEST(TimeOuts, TricklingClientsAreCut) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node, shortTimeouts());
  const int port = server.port();
  // 30 seconds of trickling at most; each limit cuts far sooner, with room for a loaded machine.
  const std::string endless(300, 'a');

  // A header that never ends: cut by the header limit.
  auto header = trickle(port, "GET /status HTTP/1.1\r\nX-Slow: ", endless);
  EXPECT_LT(header.first, milliseconds(15000));
  EXPECT_EQ(header.second.find("200 OK"), std::string::npos);

  // A body that never ends: cut by the whole-request limit; nothing is admitted.
  auto body = trickle(port,
                      "POST /transaction HTTP/1.1\r\n" + hostHeader(port) +
                          "Content-Type: application/json\r\nContent-Length: 5000\r\n\r\n{\"kind\":\"",
                      endless);
  EXPECT_LT(body.first, milliseconds(15000));
  EXPECT_EQ(body.second.find("200 OK"), std::string::npos);

  // A connection that says nothing at all.
  int fd = connectLoopback(port);
  auto start = Clock::now();
  std::string silent = readUntilClose(fd, milliseconds(30000));
  EXPECT_LT(Clock::now() - start, milliseconds(15000));
  EXPECT_EQ(silent, "");
  ::close(fd);

  ReaderLock l(NodeTestAccess::mutex(*node));
  EXPECT_TRUE(NodeTestAccess::mempool(*node).empty());
}

TEST(TimeOuts, AnIdleKeepAliveConnectionIsClosed) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node, shortTimeouts());
  int fd = connectLoopback(server.port());
  sendAll(fd, "GET /peers HTTP/1.1\r\n" + hostHeader(server.port()) + "\r\n");
  auto start = Clock::now();
  std::string got = readUntilClose(fd, milliseconds(30000));
  EXPECT_LT(Clock::now() - start, milliseconds(15000));
  EXPECT_NE(got.find("{}\n"), std::string::npos);
  ::close(fd);
}

// Counts the threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Limits, AHeaderOverSixtyFourKiBIsRefusedWith431) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node, longTimeouts());
  const int port = server.port();
  // Just within the limit: served.
  std::string fits = "GET /peers HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n";
  while (fits.size() < 65536 - 200) fits += "X-a: " + std::string(90, 'b') + "\r\n";
  RawReply ok = sendRaw(port, fits + "\r\n");
  EXPECT_EQ(ok.status, 200) << ok.raw.substr(0, 200);
  // A flood of short header lines that never ends: refused once past the limit, without
  // waiting for the header limit of a minute.
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /peers HTTP/1.1\r\n" + hostHeader(port));
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "X-a: b\r\n";
  for (int i = 0; i < 10; ++i) sendAll(fd, lines);  // 160 KB
  const auto start = Clock::now();
  RawReply refused = parseReply(readUntilClose(fd, milliseconds(60000)));
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  ::close(fd);
  EXPECT_EQ(refused.status, 431) << refused.raw;
  EXPECT_EQ(refused.body, "http: request header too large\n");
  EXPECT_EQ(refused.header("Connection"), "close");
}

TEST(Limits, IdleAndSlowConnectionsTakeNoThreadAndDoNotHoldUpOthers) {
  // Each connection takes two descriptors in this process (client and server side).
  constexpr int kSlow = 1200;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kSlow + 200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kSlow + 200);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2 * kSlow + 200) GTEST_SKIP() << "needs " << 2 * kSlow + 200 << " open files";
  }
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node, longTimeouts());
  const int port = server.port();
  ASSERT_EQ(rawRequest(port, "GET", "/peers").status, 200);  // the server's threads are up
  const size_t before = threadCount();
  // Half of them silent, half with a header begun and never finished.
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    if (i % 2) sendAll(fd, "GET /status HTTP/1.1\r\n" + hostHeader(port) + "X-Slow: ");
    slow.push_back(fd);
  }
  // Accepted in order, so by the time this is answered every slow one has been taken in.
  for (int i = 0; i < 3; ++i) {
    RawReply r = rawRequest(port, "GET", "/peers");
    EXPECT_EQ(r.status, 200) << i;
  }
  EXPECT_LT(threadCount(), before + 8);
  for (int fd : slow) ::close(fd);
}

// ------------------------------------------------------------ request bodies

// The start of a "POST /transaction" whose body is `length` bytes long.
std::string transactionHeader(int port, size_t length) {
  return "POST /transaction HTTP/1.1\r\n" + hostHeader(port) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(Bodies, ABodyArrivingInPiecesIsServedWhole) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node, longTimeouts());
  const Transaction tx = payment(*node, 1000);
  const std::string body = encode(tx);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, transactionHeader(server.port(), body.size())));
  const size_t piece = body.size() / 8 + 1;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::this_thread::sleep_for(milliseconds(30));  // a slow client
    ASSERT_TRUE(sendAll(fd, body.substr(at, piece)));
  }
  std::vector<RawReply> replies = readReplies(fd, 1);
  ::close(fd);
  ASSERT_EQ(replies.size(), 1u);
  const RawReply& r = replies[0];
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "{\"status\":\"accepted to testnet mempool\",\"transaction_id\":\"" + transactionID(tx) + "\"}\n");
}

TEST(Bodies, TricklingBodiesHoldNoWorkerFromOtherRequests) {
  constexpr int kSlow = 100;  // more than the server's workers
  TempDir dir;
  auto node = makeNode(0, dir.path());
  ServerThread server(*node, longTimeouts());
  const int port = server.port();
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, transactionHeader(port, 1000) + "{"));
    slow.push_back(fd);
  }
  for (int fd : slow) ASSERT_TRUE(sendAll(fd, " "));
  RawReply r = rawRequest(port, "GET", "/peers");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "{}\n");
  // Every trickling request was still open and unanswered meanwhile, and still goes on.
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered or closed";
    EXPECT_TRUE(sendAll(fd, " "));
  }
  for (int fd : slow) ::close(fd);
}

TEST(Bodies, ABodyThatNeverEndsIsCutAtTheRequestLimit) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  const HTTPServerOptions o = shortTimeouts();
  ServerThread server(*node, o);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  ASSERT_TRUE(sendAll(fd, transactionHeader(server.port(), 100) + "{\"kind\":"));
  EXPECT_EQ(readUntilClose(fd, milliseconds(30000)), "");
  const auto took = Clock::now() - start;
  ::close(fd);
  // Closed unanswered by the whole-request limit, not by the shorter header limit.
  EXPECT_GE(took, o.requestTimeout);
  EXPECT_LT(took, milliseconds(15000));
}

TEST(Bodies, PipelinedRequestsWithBodiesAreServedInTurn) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node, longTimeouts());
  const int port = server.port();
  const Transaction first = payment(*node, 1000);
  Result<Transaction> second = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(1)},
                                         fixtureSecondWallet().Address, 2000, 1000);
  ASSERT_FALSE(second.err) << second.err.message();
  const std::string a = encode(first), b = encode(second.value), unfinished = "{\"kind\":\"transfer\"";
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // Two whole requests and the start of a third, in one write; the third's body ends later.
  ASSERT_TRUE(sendAll(fd, transactionHeader(port, a.size()) + a + transactionHeader(port, unfinished.size()) +
                              unfinished + transactionHeader(port, b.size()) + b.substr(0, 10)));
  std::vector<RawReply> replies = readReplies(fd, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200) << replies[0].raw;
  EXPECT_NE(replies[0].body.find(transactionID(first)), std::string::npos) << replies[0].body;
  EXPECT_EQ(replies[1].status, 400) << replies[1].raw;
  EXPECT_EQ(replies[1].body, "json: unexpected end of JSON input\n");
  ASSERT_TRUE(sendAll(fd, b.substr(10) + "GET /peers HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n\r\n"));
  replies = readReplies(fd, 2);
  ::close(fd);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200) << replies[0].raw;
  EXPECT_NE(replies[0].body.find(transactionID(second.value)), std::string::npos) << replies[0].body;
  EXPECT_EQ(replies[1].status, 200) << replies[1].raw;
  EXPECT_EQ(replies[1].body, "{}\n");
}

TEST(Stop, CutsRequestsInProgressAndReturnsNoError) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  auto server = std::make_unique<ServerThread>(*node, longTimeouts());
  const int port = server->port();

  // One client in the middle of its header, one whose handler waits for the node lock.
  int partial = connectLoopback(port);
  sendAll(partial, "GET /status HTTP/1.1\r\n" + hostHeader(port));
  MutexLock writer(NodeTestAccess::mutex(*node));
  int blocked = connectLoopback(port);
  sendAll(blocked, "GET /status HTTP/1.1\r\n" + hostHeader(port) + "\r\n");
  std::this_thread::sleep_for(milliseconds(200));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Error err = server->stopAndJoin();
    EXPECT_FALSE(err) << err.message();
    stopped = true;
  });
  // Both connections end at once, although the header limit is a minute away and one
  // handler has not even run yet.
  auto start = Clock::now();
  EXPECT_EQ(readUntilClose(partial, milliseconds(60000)), "");
  std::string blockedReply = readUntilClose(blocked, milliseconds(60000));
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  EXPECT_EQ(blockedReply.find("200 OK"), std::string::npos);
  writer.unlock();
  stopper.join();
  EXPECT_TRUE(stopped);
  ::close(partial);
  ::close(blocked);

  // The listener is gone too.
  EXPECT_LT(connectLoopback(port), 0);
}

TEST(Stop, BeforeServingStartsStillEndsTheServer) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  StopSignal stop;
  stop.close();
  Error err = rpcServer(*node, stop);
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace kestrel
