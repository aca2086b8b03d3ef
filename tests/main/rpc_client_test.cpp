// httpJSON against a tiny canned server and against a real node's control API.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "main/rpc_client.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/reserved_ports.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

// Answers every connection with one canned reply and records the requests it read.
// With `silent` it accepts and reads but never answers until it is destroyed.
class CannedServer {
 public:
  explicit CannedServer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string lastRequest() {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Read the header and a body of the announced length. The client may be slow to
      // send on a busy machine: the bound is generous, and the destructor ends it early.
      size_t need = std::string::npos;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stop_ && (need == std::string::npos || req.size() < need)) {
        if (std::chrono::steady_clock::now() >= giveUp) break;
        pollfd p{c, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0) continue;
        if (ready < 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        last_ = req;
      }
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        sendAll(c, reply_);
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

std::string reply(const std::string& statusLine, const std::string& body,
                  const std::string& type = "application/json") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HTTPJSON, ErrorAnswersBecomeRejections) {
  struct Case {
    std::string statusLine, body, message;
  } cases[] = {
      {"400 Bad Request", "invalid address\n", "RPC rejected (400 Bad Request): invalid address"},
      {"405 Method Not Allowed", "GET only\n", "RPC rejected (405 Method Not Allowed): GET only"},
      {"503 Service Unavailable", "", "RPC rejected (503 Service Unavailable): "},
      // Only the first 8,192 bytes count, then the white space around them goes.
      {"400 Bad Request", " \n\t" + std::string(8187, 'a') + "  " + std::string(1808, 'b'),
       "RPC rejected (400 Bad Request): " + std::string(8187, 'a')},
      {"500 Internal Server Error", "\xc2\xa0 broken \xe3\x80\x80\r\n",
       "RPC rejected (500 Internal Server Error): broken"},
  };
  for (const auto& c : cases) {
    CannedServer server(reply(c.statusLine, c.body, "text/plain; charset=utf-8"));
    json::Value v;
    Error err = httpJSON("GET", server.url("/utxos"), std::nullopt, intoValue(v));
    ASSERT_TRUE(err) << c.statusLine;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(HTTPJSON, SuccessValuesFollowTheStreamRuleAndTheLimit) {
  {
    CannedServer server(reply("200 OK", "{\"status\":\"ok\",\"transaction_id\":\"ab\"} trailing {garbage"));
    std::map<std::string, std::string> m;
    Error err = httpJSON("POST", server.url("/transaction"), std::string("{}"), intoTextMap(m));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(m["transaction_id"], "ab");
    EXPECT_EQ(m["status"], "ok");
  }
  {
    // A value that does not end within 12 MiB fails in the reader.
    CannedServer server(reply("200 OK", "[" + std::string(kRPCReplyLimit + 1000, ' ') + "]"));
    json::Value v;
    Error err = httpJSON("GET", server.url("/status"), std::nullopt, intoValue(v));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "json: unexpected end of JSON input");
  }
  {
    // A value within the limit counts although the body goes on beyond it.
    CannedServer server(reply("200 OK", "[]" + std::string(kRPCReplyLimit + 1000, 'x')));
    std::vector<AvailableUTXO> list{AvailableUTXO{}};
    Error err = httpJSON("GET", server.url("/utxos"), std::nullopt, intoUTXOs(list));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(list.empty());
  }
  {
    CannedServer server(reply("200 OK", "not json"));
    json::Value v;
    EXPECT_TRUE(httpJSON("GET", server.url("/status"), std::nullopt, intoValue(v)));
  }
  {
    // The wrong shape for the destination.
    CannedServer server(reply("200 OK", "{\"a\":1}"));
    std::vector<AvailableUTXO> list;
    EXPECT_TRUE(httpJSON("GET", server.url("/utxos"), std::nullopt, intoUTXOs(list)));
    std::map<std::string, std::string> m;
    EXPECT_TRUE(httpJSON("GET", server.url("/x"), std::nullopt, intoTextMap(m)));
  }
}

TEST(HTTPJSON, SendsOnlyTheDeclaredHeadersAndBody) {
  CannedServer server(reply("200 OK", "{}"));
  std::map<std::string, std::string> m;
  ASSERT_FALSE(httpJSON("POST", server.url("/transaction"), std::string("{\"kind\":\"transfer\"}"), intoTextMap(m)));
  std::string req = server.lastRequest();
  EXPECT_EQ(req.rfind("POST /transaction HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Accept:"), std::string::npos) << req;
  EXPECT_EQ(req.find("Expect:"), std::string::npos) << req;
  EXPECT_EQ(req.substr(req.size() - 19), "{\"kind\":\"transfer\"}");

  json::Value v;
  ASSERT_FALSE(httpJSON("GET", server.url("/utxos?address=ab"), std::nullopt, intoValue(v)));
  req = server.lastRequest();
  EXPECT_EQ(req.rfind("GET /utxos?address=ab HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_EQ(req.find("Content-Type"), std::string::npos) << req;
  EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
}

TEST(HTTPJSON, TransportFailuresAreNotRejections) {
  // A port with no listener, which no other test process is handed either.
  const int port = test::reservePort();
  ASSERT_GT(port, 0);
  json::Value v;
  Error refused = httpJSON("GET", "http://127.0.0.1:" + std::to_string(port) + "/status", std::nullopt, intoValue(v));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().find("RPC rejected"), std::string::npos);
  EXPECT_NE(refused.message().find("127.0.0.1"), std::string::npos) << refused.message();

  // A node that never answers: the overall limit given ends the call, well before the
  // default limit would have (the margin is the difference, not a guess at the load).
  CannedServer silent("", true);
  auto start = std::chrono::steady_clock::now();
  Error late = httpJSON("GET", silent.url("/status"), std::nullopt, intoValue(v), std::chrono::milliseconds(400));
  ASSERT_TRUE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRPCClientTimeout);
  EXPECT_NE(late.message().find("timed out"), std::string::npos) << late.message();

  EXPECT_TRUE(httpJSON("GET", "http://[bad/status", std::nullopt, intoValue(v)));
}

// What a caller may branch on: a missing route or an answer that is not the value asked
// for (kUnsupported) against the node's refusal of the request and transport failures.
// The message stays the one the answer gives.
TEST(HTTPJSON, KindsTellAMissingRouteFromARefusal) {
  struct Case {
    std::string statusLine, body, type;
    bool unsupported;
  } cases[] = {
      {"404 Not Found", "404 page not found\n", "text/plain; charset=utf-8", true},
      {"405 Method Not Allowed", "Method Not Allowed\n", "text/plain; charset=utf-8", true},
      {"501 Not Implemented", "", "text/plain; charset=utf-8", true},
      {"200 OK", "<!DOCTYPE html>\n<html><body>dashboard</body></html>\n", "text/html; charset=utf-8", true},
      {"200 OK", "{\"address\":", "application/json", true},  // cut short
      {"200 OK", "{\"a\":1}", "application/json", true},      // not a list
      {"400 Bad Request", "invalid address\n", "text/plain; charset=utf-8", false},
      {"403 Forbidden", "http: host not allowed\n", "text/plain; charset=utf-8", false},
      {"500 Internal Server Error", "broken\n", "text/plain; charset=utf-8", false},
      {"503 Service Unavailable", "", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    CannedServer server(reply(c.statusLine, c.body, c.type));
    std::vector<AvailableUTXO> list;
    Error err = httpJSON("GET", server.url("/utxos?address=ab"), std::nullopt, intoUTXOs(list));
    ASSERT_TRUE(err) << c.statusLine << " " << c.body;
    EXPECT_EQ(err.is(ErrorCode::kUnsupported), c.unsupported) << c.statusLine << " " << c.body << ": " << err.message();
    if (c.statusLine.rfind("200", 0) != 0) {
      EXPECT_EQ(err.message().rfind("RPC rejected (" + c.statusLine + "): ", 0), 0u) << err.message();
    }
  }
  {
    // The reader's own text and kind stay inside.
    CannedServer server(reply("200 OK", "{\"address\":"));
    json::Value v;
    Error err = httpJSON("GET", server.url("/wallet"), std::nullopt, intoValue(v));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "json: unexpected end of JSON input");
    EXPECT_TRUE(err.inner().is(ErrorCode::kTruncated));
  }
  const int port = test::reservePort();
  ASSERT_GT(port, 0);
  json::Value v;
  Error refused = httpJSON("GET", "http://127.0.0.1:" + std::to_string(port) + "/wallet", std::nullopt, intoValue(v));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.is(ErrorCode::kUnsupported)) << refused.message();
}

TEST(HTTPJSON, AgainstARealNode) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  ServerThread server(*node);

  std::vector<AvailableUTXO> list;
  Error err = httpJSON("GET", server.base() + "/utxos", std::nullopt, intoUTXOs(list));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "RPC rejected (400 Bad Request): invalid address");

  ASSERT_FALSE(
      httpJSON("GET", server.base() + "/utxos?address=" + node->wallet().Address, std::nullopt, intoUTXOs(list)));
  EXPECT_EQ(list, node->spendable(node->wallet().Address));

  json::Value status;
  ASSERT_FALSE(httpJSON("GET", server.base() + "/status", std::nullopt, intoValue(status)));
  EXPECT_EQ(status.members.size(), 18u);

  // A refused transaction carries the mempool's reason.
  std::map<std::string, std::string> m;
  err = httpJSON("POST", server.base() + "/transaction", std::string("{\"kind\":\"transfer\",\"inputs\":[]}"),
                 intoTextMap(m));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("RPC rejected (400 Bad Request): ", 0), 0u) << err.message();
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_EQ(trimSpace("\xe2\x80\x83x\xe2\x80\xa8"), "x");
  EXPECT_EQ(trimSpace("\xc2\x85\xc2\xa0"), "");
  EXPECT_EQ(trimSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // a zero-width space is not white space
}

}  // namespace
}  // namespace kestrel
