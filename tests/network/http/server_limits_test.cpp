// The HTTP server's limits over real loopback connections, with stub routes in place of the
// node's: request bodies (framing, pieces, pipelining), header size, idle and slow
// clients, time-outs and stopping.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "support/network/http/http_client.h"
#include "support/network/http/keep_alive.h"
#include "support/network/http/stub_server.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Limits far beyond anything a test waits for, so that "at once" can be told apart from
// "at a limit" on a loaded machine.
HTTPServerOptions longTimeouts() {
  HTTPServerOptions o;
  o.headerTimeout = milliseconds(60000);
  o.requestTimeout = milliseconds(60000);
  o.writeTimeout = milliseconds(60000);
  return o;
}

HTTPServerOptions shortTimeouts() {
  HTTPServerOptions o;
  o.headerTimeout = milliseconds(300);
  o.requestTimeout = milliseconds(700);
  o.writeTimeout = milliseconds(700);
  return o;
}

// The start of a "POST /transaction" whose body is `length` bytes long.
std::string transactionHeader(int port, size_t length) {
  return "POST /transaction HTTP/1.1\r\n" + hostHeader(port) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// ------------------------------------------------------------ request bodies

// A body that cannot be delimited is refused at once and the connection closed, instead
// of a silent wait for the request limit (or a guess at which length counts).
TEST(Bodies, UnframeableBodiesAreRefusedAtOnceAndTheConnectionCloses) {
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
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
  // The route never ran for a refused body (at the node: the mempool stays empty).
  EXPECT_EQ(stubs.calls, 0);
  // The same lengths twice are one length: the route reads the two bytes.
  RawReply same = sendRaw(port, head + "Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body, "got:{}\n");
  EXPECT_NE(same.body, "http: conflicting Content-Length\n");
}

TEST(Bodies, PostWithoutLengthHasAnEmptyBodyAtOnce) {
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
  int fd = connectLoopback(server.port());
  sendAll(fd, "POST /transaction HTTP/1.1\r\n" + hostHeader(server.port()) +
                  "Content-Type: application/json\r\nConnection: close\r\n\r\n");
  // Answered at once, not after the whole-request limit.
  auto start = Clock::now();
  RawReply r = parseReply(readUntilClose(fd, milliseconds(60000)));
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  ::close(fd);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "got:\n");
}

TEST(Bodies, ABodyArrivingInPiecesIsServedWhole) {
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
  std::string body = "{\"kind\":\"transfer\",\"inputs\":[";
  while (body.size() < 2000) body += "\"" + std::to_string(body.size()) + "\",";
  body += "\"end\"]}";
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
  EXPECT_EQ(r.body, "got:" + body + "\n");
  EXPECT_EQ(stubs.transactionCalls, 1);
}

TEST(Bodies, TricklingBodiesHoldNoWorkerFromOtherRequests) {
  constexpr int kSlow = 100;  // more than the server's workers
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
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
  StubRoutes stubs;
  const HTTPServerOptions o = shortTimeouts();
  StubServerThread server(stubs, o);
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
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
  const int port = server.port();
  const std::string a = "{\"kind\":\"transfer\",\"n\":1}", b = "{\"kind\":\"transfer\",\"n\":2}",
                    unfinished = "{\"kind\":\"transfer\"";
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // Two whole requests and the start of a third, in one write; the third's body ends later.
  ASSERT_TRUE(sendAll(fd, transactionHeader(port, a.size()) + a + transactionHeader(port, unfinished.size()) +
                              unfinished + transactionHeader(port, b.size()) + b.substr(0, 10)));
  std::vector<RawReply> replies = readReplies(fd, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200) << replies[0].raw;
  EXPECT_EQ(replies[0].body, "got:" + a + "\n");
  EXPECT_EQ(replies[1].status, 200) << replies[1].raw;
  EXPECT_EQ(replies[1].body, "got:" + unfinished + "\n");
  ASSERT_TRUE(sendAll(fd, b.substr(10) + "GET /peers HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n\r\n"));
  replies = readReplies(fd, 2);
  ::close(fd);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200) << replies[0].raw;
  EXPECT_EQ(replies[0].body, "got:" + b + "\n");
  EXPECT_EQ(replies[1].status, 200) << replies[1].raw;
  EXPECT_EQ(replies[1].body, "{}\n");
}

// ------------------------------------------------------------ one answer per request

// The answers in `raw` as their status and header block, found by their status lines (a
// HEAD answer declares a length it does not send, so lengths cannot delimit them).
std::vector<std::pair<int, std::string>> answersIn(const std::string& raw) {
  std::vector<std::pair<int, std::string>> out;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    if (at != 0 && raw[at - 1] != '\n') continue;
    const size_t end = raw.find("\r\n\r\n", at);
    out.emplace_back(std::stoi(raw.substr(at + 9, 3)), raw.substr(at, end - at + 2));
  }
  return out;
}

// How often a header block names a field ("Connection").
size_t fieldCount(const std::string& head, const std::string& name) {
  size_t n = 0;
  for (size_t at = head.find("\r\n" + name + ":"); at != std::string::npos; at = head.find("\r\n" + name + ":", at + 1))
    ++n;
  return n;
}

// Each input is what a client writes on one connection; the server answers each request
// once at most, never a line of a request as a request of its own, and ends the
// connection exactly when what follows cannot be told apart from a request.
TEST(Framing, EveryRequestGetsOneAnswerAndTheConnectionEndsOnlyWhenItMust) {
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
  const int port = server.port();
  const std::string host = hostHeader(port);
  const std::string next = "GET /peers HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // the answers, in order
    bool closedAfterFirst;      // the first answer ends the connection (else `next` is answered)
    const char* firstBody;      // the first answer's body, when it is to be checked
  };
  const Case cases[] = {
      {"bad method, its next line a request line",
       "FOO / HTTP/1.1\r\nGET /peers HTTP/1.1\r\n" + host + "\r\n" + next,
       {400},
       true,
       "http: unknown method\n"},
      {"request line of two words",
       "GET /peers\r\n" + host + "\r\n" + next,
       {400},
       true,
       "http: malformed request line\n"},
      {"request line of four words",
       "GET /peers HTTP/1.1 x\r\n" + host + "\r\n" + next,
       {400},
       true,
       "http: malformed request line\n"},
      {"a header line ended by a bare LF, the body framed only by the rest",
       "POST /transaction HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\n\r\n5\r\nhello\r\n0\r\n\r\n" + next,
       {400},
       true,
       "http: header line not ended by CRLF\n"},
      {"a lone CR inside a header line",
       "GET /peers HTTP/1.1\r\n" + host + "X-A: 1\rX-B: 2\r\n\r\n" + next,
       {400},
       true,
       "http: header line not ended by CRLF\n"},
      {"unknown version",
       "GET /peers HTTP/2.0\r\n" + host + "\r\n" + next,
       {400},
       true,
       "http: unsupported protocol version\n"},
      {"405 with a small body: drained",
       "DELETE /status HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" + next,
       {405, 200},
       false,
       "Method Not Allowed\n"},
      {"405 with a chunked body: closed",
       "DELETE /status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next,
       {405},
       true,
       "Method Not Allowed\n"},
      {"405 with a body past the limit: closed",
       "DELETE /status HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'x') + next,
       {405},
       true,
       nullptr},
      {"HEAD of a GET-only route", "HEAD /status HTTP/1.1\r\n" + host + "\r\n" + next, {405, 200}, false, nullptr},
      {"HEAD of the page", "HEAD /page HTTP/1.1\r\n" + host + "\r\n" + next, {200, 200}, false, nullptr},
      {"unframeable body asking to close",
       "POST /transaction HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: x\r\n\r\n{}" + next,
       {400},
       true,
       "http: invalid Content-Length\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.bytes);
    const std::string raw = readUntilClose(fd);
    ::close(fd);
    const auto answers = answersIn(raw);
    std::vector<int> statuses;
    for (const auto& a : answers) statuses.push_back(a.first);
    EXPECT_EQ(statuses, c.statuses) << raw;
    if (answers.empty()) continue;
    const std::string& first = answers[0].second;
    for (const auto& a : answers) EXPECT_LE(fieldCount(a.second, "Connection"), 1u) << raw;
    EXPECT_EQ(first.find("\r\nConnection: close\r\n") != std::string::npos, c.closedAfterFirst) << raw;
    if (c.firstBody) {
      EXPECT_EQ(parseReply(raw.substr(0, raw.find("HTTP/1.1 ", 1))).body, c.firstBody) << raw;
    }
    if (c.statuses[0] == 405 && std::string(c.name).rfind("HEAD", 0) == 0) {
      EXPECT_NE(first.find("\r\nAllow: GET\r\n"), std::string::npos) << raw;
    }
  }
}

// ------------------------------------------------------------ time-outs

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
  StubRoutes stubs;
  StubServerThread server(stubs, shortTimeouts());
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

  // No route read a whole body (at the node: the mempool stays empty).
  EXPECT_EQ(stubs.transactionCalls, 0);
}

TEST(TimeOuts, AnIdleKeepAliveConnectionIsClosed) {
  StubRoutes stubs;
  StubServerThread server(stubs, shortTimeouts());
  int fd = connectLoopback(server.port());
  sendAll(fd, "GET /peers HTTP/1.1\r\n" + hostHeader(server.port()) + "\r\n");
  auto start = Clock::now();
  std::string got = readUntilClose(fd, milliseconds(30000));
  EXPECT_LT(Clock::now() - start, milliseconds(15000));
  EXPECT_NE(got.find("{}\n"), std::string::npos);
  ::close(fd);
}

// ------------------------------------------------------------ limits

// Counts the threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Limits, AHeaderOverSixtyFourKiBIsRefusedWith431) {
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
  const int port = server.port();
  // Just within the limit: served.
  std::string fits = "GET /peers HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n";
  while (fits.size() < 65536 - 200) fits += "X-a: " + std::string(90, 'b') + "\r\n";
  RawReply ok = sendRaw(port, fits + "\r\n");
  EXPECT_EQ(ok.status, 200) << ok.raw.substr(0, 200);
  // At the byte: 65,536 bytes before the blank line that ends the header are served (the
  // line feed ending the last field counted with the blank line), one more is refused.
  for (size_t extra : {0, 1}) {
    std::string head = "GET /peers HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n";
    const size_t target = 65536 + extra;
    while (target - head.size() > 200) head += "X-a: " + std::string(90, 'b') + "\r\n";
    head += "X-b: " + std::string(target - head.size() - 5, 'c');
    ASSERT_EQ(head.size(), target);
    RawReply r = sendRaw(port, head + "\r\n\r\n");
    EXPECT_EQ(r.status, extra == 0 ? 200 : 431) << r.raw.substr(0, 200);
  }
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
  StubRoutes stubs;
  StubServerThread server(stubs, longTimeouts());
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

// ------------------------------------------------------------ stopping

TEST(Stop, CutsRequestsInProgressAndReturnsNoError) {
  StubRoutes stubs;
  auto server = std::make_unique<StubServerThread>(stubs, longTimeouts());
  const int port = server->port();

  // One client in the middle of its header, one whose handler waits for a lock the test
  // holds (at the node: the node lock).
  int partial = connectLoopback(port);
  sendAll(partial, "GET /status HTTP/1.1\r\n" + hostHeader(port));
  MutexLock gate(stubs.gate);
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
  // handler has not even finished yet.
  auto start = Clock::now();
  EXPECT_EQ(readUntilClose(partial, milliseconds(60000)), "");
  std::string blockedReply = readUntilClose(blocked, milliseconds(60000));
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  EXPECT_EQ(blockedReply.find("200 OK"), std::string::npos);
  gate.unlock();
  stopper.join();
  EXPECT_TRUE(stopped);
  ::close(partial);
  ::close(blocked);

  // The listener is gone too.
  EXPECT_LT(connectLoopback(port), 0);
}

TEST(Stop, BeforeServingStartsStillEndsTheServer) {
  Router router;
  StopSignal stop;
  stop.close();
  Error err = serveHTTP(router, "127.0.0.1:0", "127.0.0.1", 0, stop, HTTPServerOptions{});
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace kestrel
