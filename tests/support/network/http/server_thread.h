// An HTTP server run on its own thread for a test, on a port the test reads back.
// Header-only.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "network/http/server.h"
#include "network/netbase/stop.h"

namespace kestrel::test {

// An HTTP server on its own thread: `serve` runs until the stop signal it is given is
// closed (serveHTTP or a function built on it). The destructor closes the stop signal and
// joins the thread.
class HTTPServerThread {
 public:
  using Serve = std::function<Error(const StopSignal& stop, const HTTPServerOptions& options)>;

  explicit HTTPServerThread(Serve serve, HTTPServerOptions options = {}) {
    std::promise<int> listening;
    std::future<int> port = listening.get_future();
    auto once = std::make_shared<std::once_flag>();
    auto promise = std::make_shared<std::promise<int>>(std::move(listening));
    options.onListening = [promise, once](int p) { std::call_once(*once, [&] { promise->set_value(p); }); };
    thread_ = std::thread([this, serve = std::move(serve), options, promise, once] {
      result_ = serve(stop_, options);
      std::call_once(*once, [&] { promise->set_value(-1); });
      done_ = true;
    });
    port_ = port.get();
  }
  ~HTTPServerThread() { (void)stopAndJoin(); }  // callers that care check it themselves

  // Closes the stop signal and waits for the server to return; returns its error.
  Error stopAndJoin() {
    stop_.close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int port() const { return port_; }
  bool done() const { return done_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  StopSignal stop_;
  std::thread thread_;
  int port_ = -1;
  Error result_;
  std::atomic<bool> done_{false};
};

}  // namespace kestrel::test
