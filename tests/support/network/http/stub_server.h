// The HTTP server over a Router of small stub routes shaped like the node's ("GET /"
// catch-all page, "GET /status", "/utxos", "/peers", "/blocks", "POST /transaction"),
// behind the same loopback Host guard, on a free loopback port on a thread of its own.
// Lets the server itself be tested without a node. Header-only.
//
//   test::StubRoutes stubs;
//   test::StubServerThread server(stubs);
//   test::RawReply r = test::rawRequest(server.port(), "GET", "/peers");   // "{}\n"
//   EXPECT_EQ(stubs.calls, 1);
//
// The StubRoutes must outlive the server thread; the thread is joined by its destructor.
// Thread safety: the handlers run on the server's threads; the counters are atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "network/http/loopback.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "support/network/http/server_thread.h"

namespace kestrel::test {

// Text that only the stub handlers write: a reply holding it came from a handler.
inline constexpr const char* kStubSecret = "stub-secret-5f3a";
// The one address "GET /utxos?address=" accepts.
inline constexpr const char* kStubAddress = "stubaddress0123456789";
// The catch-all page and its Content-Security-Policy.
inline const std::string kStubPage = std::string("<!doctype html><p>") + kStubSecret + "</p>\n";
inline constexpr const char* kStubCSP = "default-src 'none'";

// What the stub routes share with the test.
struct StubRoutes {
  std::atomic<int> calls{0};             // handler runs, every route
  std::atomic<int> transactionCalls{0};  // "POST /transaction" runs that read a body
  Mutex gate;                            // "GET /status" waits for it before answering
  size_t bodyLimit = 65536;              // what "POST /transaction" reads at most

  // Registers the stub routes on `router`.
  void install(Router& router) {
    router.handle("GET", "/", [this](const HTTPRequest&, HTTPResponse& res) {
      ++calls;
      res.status = 200;
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      res.setHeader("Cache-Control", "no-store");
      res.setHeader("X-Content-Type-Options", "nosniff");
      res.setHeader("Content-Security-Policy", kStubCSP);
      res.body = kStubPage;
    });
    router.handle("GET", "/status", [this](const HTTPRequest& req, HTTPResponse& res) {
      ++calls;
      if (req.method != "GET") return getOnly(res);
      { MutexLock l(gate); }
      writeJSON(res, std::string("{\"secret\":\"") + kStubSecret + "\"}");
    });
    router.handle("GET", "/utxos", [this](const HTTPRequest& req, HTTPResponse& res) {
      ++calls;
      if (req.method != "GET") return getOnly(res);
      if (req.queryValue("address") != kStubAddress) return httpError(res, 400, "invalid address");
      writeJSON(res, std::string("[\"") + kStubSecret + "\"]");
    });
    router.handle("GET", "/peers", [this](const HTTPRequest& req, HTTPResponse& res) {
      ++calls;
      if (req.method != "GET") return getOnly(res);
      writeJSON(res, "{}");
    });
    router.handle("GET", "/blocks", [this](const HTTPRequest& req, HTTPResponse& res) {
      ++calls;
      if (req.method != "GET") return getOnly(res);
      writeJSON(res, "[]");
    });
    // Echoes the body it read: 200 "got:<body>\n" as text, or the reader's error as 400.
    router.handle("POST", "/transaction", [this](const HTTPRequest& req, HTTPResponse& res) {
      ++calls;
      std::string body;
      bool exceeded = false;
      if (!req.readBody) return httpError(res, 400, "no body reader");
      if (Error err = req.readBody(bodyLimit, &body, &exceeded)) return httpError(res, 400, err.message());
      if (exceeded) return httpError(res, 400, "http: request body too large");
      ++transactionCalls;
      res.status = 200;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "got:" + body + "\n";
    });
  }
};

// serveHTTP over the stub routes behind loopbackHostGuard, on a free port of `host`
// (an IP literal; "127.0.0.1" by default).
class StubServerThread : public HTTPServerThread {
 public:
  explicit StubServerThread(StubRoutes& stubs, HTTPServerOptions options = {}, std::string host = "127.0.0.1")
      : HTTPServerThread(
            [&stubs, host = std::move(host)](const StopSignal& stop, const HTTPServerOptions& o) {
              auto port = std::make_shared<std::atomic<int>>(0);
              HTTPServerOptions serving = o;
              serving.onListening = [port, report = o.onListening](int bound) {
                port->store(bound);
                if (report) report(bound);
              };
              Router router;
              router.setGuard(loopbackHostGuard(port));
              stubs.install(router);
              const std::string endpoint = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0";
              return serveHTTP(router, endpoint, host, 0, stop, serving);
            },
            std::move(options)) {}
};

}  // namespace kestrel::test
