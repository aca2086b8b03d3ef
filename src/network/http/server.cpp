// The HTTP/1.1 server of the loopback control API over cpp-httplib: per-request header,
// body and write deadlines, keep-alive, and a stop that cuts every open connection. The
// bridge between the waiting set (ConnectionPoller, http/poller.h) and httplib's request
// processing, which runs on worker threads with the Router.
//
// Connections wait for their next request in the poller, which reads each header whole
// and the body that the header's Content-Length announces when it is within the body
// limit, before a worker thread takes the request. The worker serves it from those bytes
// with httplib's request parser, never waiting on the network for them, and hands the
// connection back. The few bodies the poller does not wait for go to the worker with their
// header at once, and the worker answers or reads them as they come: a longer one, a
// chunked one, one whose length cannot be told (refused at once), and one the client sends
// only after the server's "100 Continue".
#include "network/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <deque>
#include <thread>

#include "base/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "network/http/conn_stream.h"
#include "network/http/framing.h"
#include "network/http/poller.h"

namespace kestrel {

namespace {

// The connection being served by the current thread, for the routing hooks.
struct ConnContext {
  ConnStream* stream = nullptr;
  SteadyTime start;         // first byte of the current request
  bool closeAfter = false;  // a body was left unread: close after the reply
  bool routed = false;      // the request reached the router (httplib parsed it)
  bool jsonReply = false;   // the current reply came from writeJSON
};
thread_local ConnContext* currentConn = nullptr;

// httplib's accept loop hands each new connection over at once: the task only queues the
// socket to wait for its first request (ControlServer::process_and_close_socket).
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The most requests served at once; more wait for a worker.
constexpr size_t kMaxWorkers = 64;
// How long an idle worker thread stays for the next request.
constexpr auto kWorkerLinger = std::chrono::seconds(10);
// How long a worker waits on a keep-alive connection it has just answered for the next
// request before handing it back to the poller. A busy client sends its next request
// within this, and the worker serves it straight away: no poller wake-up, no hand-over
// between threads, no epoll changes. A slow one costs the worker this long, once.
constexpr auto kReuseWait = std::chrono::milliseconds(2);

// The bridge between the waiting set and httplib: accepted sockets go to the poller, and
// each connection the poller hands back with a whole request is queued for a worker thread
// (at most kMaxWorkers, started on demand, lingering kWorkerLinger when idle), which runs
// httplib's request processing with the Router until the connection goes idle and is
// parked again, or ends. The server owns the poller and every connection a worker holds;
// finish() waits for the workers before the server may be destroyed. Its public functions
// may be called from any thread.
class ControlServer : public httplib::Server {
 public:
  ControlServer(const Router& router, const HTTPServerOptions& options)
      : router_(router), options_(options), poller_(options, [this](WaitingConn w) { dispatch(std::move(w)); }) {
    keep_alive_timeout_sec_ = static_cast<time_t>((options.requestTimeout.count() + 999) / 1000);
    keep_alive_max_count_ = kKeepAliveMax;
    new_task_queue = [] { return new HandOver(); };
    // The listener gets SO_REUSEADDR only, so a second server on the same port fails.
    set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listenFd_ = sock;
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return preRoute(req, res); });
    Post(".*", [this](const httplib::Request& req, httplib::Response& res) { serveWithBody(req, res, nullptr); });
    Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      serveWithBody(req, res, &reader);
    });
  }

  // Shuts down every open connection; connections that arrive later are closed at once.
  void closeConnections() { poller_.closeConnections(); }

  // Starts the poller thread; false (errno set) when its descriptors cannot be made.
  bool startPoller() { return poller_.start(); }

  // Ends the poller and waits until every worker has finished; closes what is left.
  void finish() {
    poller_.stop();
    MutexLock lock(workMu_);
    workCv_.notifyAll();
    while (workers_ != 0) workCv_.wait(lock);
    for (WaitingConn& w : queue_) poller_.closeConn(w.fd);
    queue_.clear();
  }

  // Raises the listen backlog from httplib's 5, so that bursts of connections are queued
  // instead of dropped. After binding.
  void widenBacklog() {
    if (listenFd_ >= 0) ::listen(listenFd_, SOMAXCONN);
  }

 private:
  static constexpr size_t kKeepAliveMax = 1000;

  static HTTPRequest convert(const httplib::Request& req) {
    HTTPRequest out;
    out.method = req.method;
    out.path = req.path;
    for (const auto& [k, v] : req.params) out.query.emplace_back(k, v);
    out.host = req.get_header_value("Host");
    out.contentType = req.get_header_value("Content-Type");
    return out;
  }

  static void apply(HTTPResponse& from, httplib::Response& to) {
    to.status = from.status;
    if (currentConn) currentConn->jsonReply = from.json;
    if (!from.sharedBody) {
      for (const auto& [k, v] : from.headers) to.set_header(k, v);
      to.body = std::move(from.body);
      return;
    }
    // Written straight from the shared bytes; httplib sets the content type itself.
    for (const auto& [k, v] : from.headers)
      if (asciiLower(k) != "content-type") to.set_header(k, v);
    std::shared_ptr<const std::string> body = std::move(from.sharedBody);
    const std::string type = from.header("Content-Type");
    to.set_content_provider(body->size(), type.c_str(), [body](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min<size_t>(length, 65536));
    });
  }

  // The reply ends the connection: said once, by httplib, since the request now asks for it.
  static void closeWithReply(httplib::Request& req) {
    if (currentConn) currentConn->closeAfter = true;
    req.headers.erase("Connection");
    req.headers.emplace("Connection", "close");
  }

  // Skips a body that no handler reads when it was read ahead whole (a Content-Length
  // within the body limit), so that the connection serves the next request; otherwise the
  // connection ends with the reply.
  static void dropBody(httplib::Request& req) {
    ConnStream* stream = currentConn ? currentConn->stream : nullptr;
    if (stream && !req.has_header("Transfer-Encoding")) {
      const uint64_t length = std::stoull(req.get_header_value("Content-Length"));
      if (length <= stream->pending().size()) {
        stream->skip(static_cast<size_t>(length));
        return;
      }
    }
    closeWithReply(req);
  }

  static bool hasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
  }

  httplib::Server::HandlerResponse preRoute(const httplib::Request& creq, httplib::Response& res) {
    // The header is complete: from here on the whole-request and write limits apply.
    if (ConnContext* c = currentConn) {
      c->routed = true;
      c->stream->setReadDeadline(c->start + options_.requestTimeout);
      c->stream->setWriteDeadline(deadlineAfter(options_.writeTimeout));
    }
    // A body that cannot be delimited is refused at once, and the connection ends with the
    // reply: whatever follows on it cannot be told apart from that body.
    // The request object is httplib's own mutable one, handed over as const.
    auto& req = const_cast<httplib::Request&>(creq);
    int status = 0;
    if (const char* problem = framingProblem(creq, &status)) {
      closeWithReply(req);
      HTTPResponse r;
      httpError(r, status, problem);
      apply(r, res);
      return HandlerResponse::Handled;
    }
    // Bodies are taken as sent, replies are sent whole and uncompressed.
    req.ranges.clear();
    req.headers.erase("Accept-Encoding");
    req.headers.erase("Content-Encoding");
    if (req.get_header_value("Content-Type").find("multipart/form-data") != std::string::npos)
      req.headers.erase("Content-Type");

    HTTPRequest q = convert(req);
    if (q.method == "POST" && router_.find(q.method, q.path)) {
      // A request without a length and not chunked has no body.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        req.set_header("Content-Length", "0");
      return HandlerResponse::Unhandled;
    }
    if (hasBody(req)) dropBody(req);
    HTTPResponse r;
    router_.serve(q, r);
    apply(r, res);
    return HandlerResponse::Handled;
  }

  void serveWithBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    HTTPRequest q = convert(req);
    bool stoppedEarly = false, bodyRead = false;
    q.readBody = [&](size_t limit, std::string* out, bool* exceeded) -> Error {
      bodyRead = true;
      out->clear();
      *exceeded = false;
      if (!reader) {
        *out = req.body.substr(0, limit);
        *exceeded = req.body.size() > limit;
        return Error();
      }
      bool ok = (*reader)([&](const char* data, size_t n) {
        size_t room = limit - out->size();
        out->append(data, std::min(n, room));
        if (n > room) {
          *exceeded = true;
          stoppedEarly = true;
          return false;  // never read past the limit
        }
        return true;
      });
      if (!ok && !*exceeded) return Error("http: error reading request body");
      return Error();
    };
    HTTPResponse r;
    router_.serve(q, r);
    if (reader && (stoppedEarly || !bodyRead)) {
      // A body that was not read to its end leaves the connection unusable.
      closeWithReply(const_cast<httplib::Request&>(req));
    }
    apply(r, res);
  }

  // A new connection from httplib's accept loop: it waits for its first request.
  bool process_and_close_socket(socket_t sock) override {
    if (!poller_.registerConn(sock)) {
      ::close(sock);
      return false;
    }
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    WaitingConn w;
    w.fd = sock;
    w.start = SteadyClock::now();
    w.deadline = w.start + std::min(options_.headerTimeout, options_.requestTimeout);
    poller_.park(std::move(w));
    return true;
  }

  // Whether `bytes` begin with a request a worker can serve without reading more.
  bool wholeRequest(std::string_view bytes) const {
    const size_t need = requestNeeds(bytes, options_.bodyLimit);
    return need != 0 && bytes.size() >= need;
  }

  // Queues a connection whose request is whole for a worker, starting one when none is
  // free and fewer than kMaxWorkers run.
  void dispatch(WaitingConn w) {
    MutexLock lock(workMu_);
    queue_.push_back(std::move(w));
    if (idle_ > 0) {
      workCv_.notifyOne();
    } else if (workers_ < kMaxWorkers) {
      ++workers_;
      std::thread([this] { workLoop(); }).detach();
    }
  }

  void workLoop() {
    MutexLock lock(workMu_);
    for (;;) {
      ++idle_;
      const SteadyTime until = deadlineAfter(kWorkerLinger);
      bool got = true;
      while (queue_.empty() && !poller_.closing()) {
        if (!workCv_.waitUntil(lock, until)) {
          got = !queue_.empty() || poller_.closing();
          break;
        }
      }
      --idle_;
      if (!got || queue_.empty()) break;
      WaitingConn w = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      serve(std::move(w));
      lock.lock();
    }
    --workers_;
    workCv_.notifyAll();
  }

  // Serves the requests that are buffered whole, then hands the connection back to the
  // poller (keep-alive) or closes it.
  void serve(WaitingConn w) {
    ConnStream stream(w.fd, std::move(w.buffered));
    ConnContext ctx;
    ctx.stream = &stream;
    ctx.start = w.start;
    currentConn = &ctx;
    bool keep = false;
    for (;;) {
      ctx.jsonReply = false;
      ctx.routed = false;
      stream.clearWriteError();
      stream.setReadDeadline(ctx.start + std::min(options_.headerTimeout, options_.requestTimeout));
      // Until the header is parsed, replies (such as 400 for a bad header) get the longest
      // time the request could have taken plus the write limit.
      stream.setWriteDeadline(ctx.start + options_.requestTimeout + options_.writeTimeout);
      bool connectionClosed = false;
      ++w.served;
      // A header that is no request gets one answer, and the connection ends with it:
      // its lines must never be taken for requests of their own.
      const std::string_view head = stream.pending();
      const size_t end = headerEnd(head);
      if (const char* problem = end != 0 ? headProblem(head, end) : nullptr) {
        refuseHead(stream, problem);
        ctx.closeAfter = true;
        break;
      }
      bool ok = process_request(stream, w.served == kKeepAliveMax, connectionClosed, nullptr);
      // Answered by httplib without routing (a header it could not parse after all, a
      // target too long): nothing after it on this connection can be trusted either.
      if (ok && !ctx.routed) ctx.closeAfter = true;
      if (!stream.writeError().empty() && ctx.jsonReply) logf("RPC response: %s", stream.writeError().c_str());
      if (!ok || connectionClosed || ctx.closeAfter || poller_.closing() || w.served >= kKeepAliveMax) break;
      ctx.start = SteadyClock::now();
      if (!wholeRequest(stream.pending())) {
        w.buffered = stream.takeBuffered();
        if (awaitNextRequest(w.fd, w.buffered)) {
          stream.refill(std::move(w.buffered));
          w.buffered.clear();
          continue;
        }
        keep = true;
        break;
      }
    }
    currentConn = nullptr;
    if (keep) {
      // Idle until the next request begins, then its header limit applies (park moves on to
      // the whole-request limit once the header is in).
      w.start = ctx.start;
      w.need = 0;
      w.deadline = w.buffered.empty() ? deadlineAfter(options_.requestTimeout)
                                      : w.start + std::min(options_.headerTimeout, options_.requestTimeout);
      poller_.park(std::move(w));
      return;
    }
    if (ctx.closeAfter && !poller_.closing()) lingeringClose(w.fd);
    poller_.closeConn(w.fd);
  }

  // Reads the next request of a connection, which `buffered` may have begun, for up to
  // kReuseWait: true when `buffered` then holds it whole (wholeRequest). Otherwise what
  // arrived stays in `buffered` (at most maxBuffered(); the rest stays in the socket) for
  // the poller, which also sees an end of stream again.
  bool awaitNextRequest(int fd, std::string& buffered) const {
    const SteadyTime until = deadlineAfter(kReuseWait);
    char chunk[16384];
    size_t need = requestNeeds(buffered, options_.bodyLimit);
    while (buffered.size() < (need == 0 ? kMaxHeaderBytes + 4 : need) && waitForEvents(fd, POLLIN, until)) {
      ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, poller_.maxBuffered() - buffered.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      buffered.append(chunk, static_cast<size_t>(n));
      if (need == 0) need = requestNeeds(buffered, options_.bodyLimit);
      if (need != 0 && buffered.size() >= need) return true;
    }
    return false;
  }

  // The one reply to a header that is no request: 400, then the connection closes.
  static void refuseHead(ConnStream& stream, const char* problem) {
    const std::string body = std::string(problem) + "\n";
    const std::string reply =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body;
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = stream.write(reply.data() + done, reply.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Ends the write side first and discards what the client still sends for a short
  // while, so that unread request bytes do not reset the connection before the reply
  // has arrived.
  void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    const SteadyTime until = deadlineAfter(std::chrono::milliseconds(500));
    char sink[4096];
    while (waitForEvents(fd, POLLIN, until)) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) break;
    }
  }

  const Router& router_;
  HTTPServerOptions options_;
  int listenFd_ = -1;

  ConnectionPoller poller_;  // connections between requests

  Mutex workMu_;
  CondVar workCv_;
  std::deque<WaitingConn> queue_ GUARDED_BY(workMu_);  // whole requests waiting for a worker
  size_t workers_ GUARDED_BY(workMu_) = 0;
  size_t idle_ GUARDED_BY(workMu_) = 0;
};

}  // namespace

Error serveHTTP(const Router& router, const std::string& endpoint, const std::string& host, int port,
                const StopSignal& stop, const HTTPServerOptions& options) {
  ControlServer server(router, options);
  if (!server.startPoller()) return Error::fromErrno(errno, "listen tcp " + endpoint);

  errno = 0;
  bool bound = port == 0 ? (port = server.bind_to_any_port(host)) > 0 : server.bind_to_port(host, port);
  if (!bound) {
    int code = errno;
    server.finish();
    if (code != 0) return Error::fromErrno(code, "listen tcp " + endpoint);
    return Error("listen tcp " + endpoint + ": cannot listen on this address");
  }
  server.widenBacklog();
  if (options.onListening) options.onListening(port);

  std::atomic<bool> serving{true};
  std::thread watcher([&] {
    while (!stop.waitFor(std::chrono::milliseconds(50)))
      if (!serving.load()) return;
    server.closeConnections();
    // listen() may not have started yet; wait until it runs or has returned.
    while (serving.load() && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (serving.load()) server.stop();
  });

  bool ok = server.listen_after_bind();
  serving.store(false);
  watcher.join();
  server.finish();
  if (stop.closed()) return Error();
  if (!ok) return Error("listen tcp " + endpoint + ": accept failed");
  return Error();
}

}  // namespace kestrel