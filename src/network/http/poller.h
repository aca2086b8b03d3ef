// The waiting set of the HTTP server: connections parked between requests in one epoll
// thread, which reads each request header whole (at most kMaxHeaderBytes; 431 beyond) and
// then the body that its Content-Length announces when within the body limit, gives up
// connections whose deadline passed, and hands each connection with a whole request to
// the server's dispatch function. Idle and slow connections therefore cost a buffer, not
// a thread.
//
//   ConnectionPoller poller(options, [&](WaitingConn w) { workers.push(std::move(w)); });
//   if (!poller.start()) return Error::fromErrno(errno, "listen tcp " + endpoint);
//   if (poller.registerConn(fd)) poller.park(std::move(w));   // for each accepted socket
//   ...
//   poller.closeConnections();   // stop: shuts every open connection down at once
//   poller.stop();               // joins the thread; closes what is still waiting
//
// Ownership and lifetime: the poller owns the descriptors of the connections it holds
// (waiting ones) and closes them; a connection handed to dispatch belongs to the receiver,
// which gives it back with park() or ends it with closeConn(). stop() must run before the
// poller is destroyed once start() succeeded. The dispatch function must outlive the poller.
//
// Thread safety: every public function may be called from any thread; dispatch runs on
// the poller thread or on the thread that parks a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/deadline.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "network/http/framing.h"
#include "network/http/server.h"

namespace kestrel {

// A connection between requests, with what has arrived of its next one.
struct WaitingConn {
  int fd = -1;
  std::string buffered;   // bytes of the next request read so far
  SteadyTime start;       // first byte of the next request (when buffered)
  SteadyTime deadline;    // when the connection is given up
  size_t need = 0;        // bytes the request takes in `buffered`; 0 until its header is in
  size_t served = 0;      // requests served on it
  bool draining = false;  // refused: what still arrives is read and dropped
};

class ConnectionPoller {
 public:
  using Dispatch = std::function<void(WaitingConn)>;

  ConnectionPoller(const HTTPServerOptions& options, Dispatch dispatch);
  ~ConnectionPoller();
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

  // Starts the poller thread; false (errno set) when its descriptors cannot be made.
  bool start();
  // Ends the poller thread (closing every connection still waiting) and waits for it.
  void stop();

  // Counts a new connection among the open ones; false once the server is closing.
  bool registerConn(int fd);
  // Puts a connection among those waiting for a request, or hands it to dispatch at once
  // when its buffer already holds a whole request.
  void park(WaitingConn w);
  // Forgets and closes a connection. Forgetting comes first, so that a stop never shuts
  // down a descriptor number that has been reused.
  void closeConn(int fd);
  // Shuts down every open connection; connections that arrive later are closed at once.
  void closeConnections();
  bool closing();

  // The most bytes held for a connection waiting for its request: a header and a body.
  size_t maxBuffered() const { return kMaxHeaderBytes + 4 + bodyLimit_; }

 private:
  bool takeIn(WaitingConn& w);
  WaitingConn unpark(std::map<int, WaitingConn>::iterator it) REQUIRES(mu_);
  bool readWaiting(WaitingConn& w, bool* ready);
  void refuseHeader(int fd);
  void pollLoop();
  void wake();

  const std::chrono::milliseconds headerTimeout_, requestTimeout_;
  const size_t bodyLimit_;
  const Dispatch dispatch_;
  int epollFd_ = -1, wakeFd_ = -1;  // set by start(), before the thread runs
  std::thread thread_;

  Mutex mu_;
  std::set<int> open_ GUARDED_BY(mu_);  // every connection: waiting, queued or being served
  bool closing_ GUARDED_BY(mu_) = false;
  std::map<int, WaitingConn> waiting_ GUARDED_BY(mu_);  // connections waiting for a whole request
};

}  // namespace kestrel
