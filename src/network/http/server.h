// The HTTP server of the loopback control API. It answers every request through a Router
// and refuses nothing by itself; the caller has checked the address with loopbackEndpoint.
//
//   Router router;
//   router.handle("GET", "/status", onStatus);
//   StopSignal stop;
//   std::thread t([&] { err = serveHTTP(router, "127.0.0.1:8080", "127.0.0.1", 8080, stop, {}); });
//   ...
//   stop.close();   // serveHTTP closes every connection and returns
//   t.join();
//
// Ownership and lifetime: the server owns its sockets and threads for the duration of the
// serveHTTP call; nothing outlives it. Connections waiting between requests are held by a
// poller (http/poller.h), requests are served by workers over httplib (server.cpp).
//
// Thread safety: serveHTTP blocks its caller; handlers run on many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "network/http/router.h"
#include "network/netbase/stop.h"

namespace kestrel {

struct HTTPServerOptions {
  std::chrono::milliseconds headerTimeout{5000};   // reading a request's header
  std::chrono::milliseconds requestTimeout{8000};  // reading a whole request; also the idle keep-alive wait
  std::chrono::milliseconds writeTimeout{8000};    // writing a response, from the end of the header
  // A request body of at most this many bytes (by its Content-Length) has arrived whole
  // before a handler runs; a longer one is read by the handler as it goes.
  size_t bodyLimit = 65536;
  // Called once listening, with the bound port (useful with port 0). Tests only.
  std::function<void(int port)> onListening;
};

// Serves `router` on host:port (port 0: any free port) until `stop` is closed, then closes
// the listener and every open connection at once and returns no error. Returns the error
// that kept it from serving otherwise ("listen tcp <endpoint>: ..."; endpoint is the
// address as configured). Blocks; run it on its own thread. The router (with its routes
// registered) and `stop` must outlive the call; handlers run on many threads at once.
Error serveHTTP(const Router& router, const std::string& endpoint, const std::string& host, int port,
                const StopSignal& stop, const HTTPServerOptions& options);

}  // namespace kestrel
