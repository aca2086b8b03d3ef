// The HTTP/1.1 server of the loopback control API over cpp-httplib: per-request header,
// body and write deadlines, keep-alive, one thread per connection, and a stop that cuts
// every open connection. The only source that includes httplib.h.
#include "network/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/deadline.h"
#include "base/log.h"
#include "base/strings.h"

namespace kestrel {

// ---------------------------------------------------------------- the server

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline; true when ready (or hung up).
bool waitForEvents(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = millisUntil(deadline, std::chrono::seconds(1000));
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) continue;   // re-check the deadline
    if (errno != EINTR) return false;
  }
}

// One accepted connection as httplib's request parser reads and writes it. Every read
// honours the current read deadline (idle, header or whole request) and every write the
// write deadline. Used by one thread.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(int fd) : fd_(fd) {}

  void setReadDeadline(Clock::time_point d) { readDeadline_ = d; }
  void setWriteDeadline(Clock::time_point d) { writeDeadline_ = d; }
  bool buffered() const { return pos_ < len_; }
  // Waits until a byte (or the end of the stream) can be read.
  bool waitReadable(Clock::time_point deadline) { return buffered() || waitForEvents(fd_, POLLIN, deadline); }
  const std::string& writeError() const { return writeError_; }
  void clearWriteError() { writeError_.clear(); }

  bool is_readable() const override { return buffered() || waitForEvents(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitForEvents(fd_, POLLOUT, writeDeadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!buffered()) {
      if (deadlinePassed(readDeadline_)) return -1;
      ssize_t n;
      for (;;) {
        n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!waitForEvents(fd_, POLLIN, readDeadline_)) return -1;
      }
      if (n == 0) return 0;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (deadlinePassed(writeDeadline_)) {
      noteWriteError("i/o timeout");
      return -1;
    }
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        noteWriteError(std::strerror(errno));
        return -1;
      }
      if (!waitForEvents(fd_, POLLOUT, writeDeadline_)) {
        noteWriteError("i/o timeout");
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) describe(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) describe(ss, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static void describe(const sockaddr_storage& ss, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }
  void noteWriteError(const char* what) {
    if (writeError_.empty()) writeError_ = std::string("write: ") + what;
  }

  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  Clock::time_point readDeadline_ = Clock::now(), writeDeadline_ = Clock::now();
  std::string writeError_;
};

// The connection being served by the current thread, for the routing hooks.
struct ConnContext {
  ConnStream* stream = nullptr;
  Clock::time_point start;         // first byte of the current request
  bool closeAfter = false;         // a body was left unread: close after the reply
  bool jsonReply = false;          // the current reply came from writeJSON
};
thread_local ConnContext* currentConn = nullptr;

// One thread per connection; shutdown() waits until every one has finished. The counter
// lives in shared state so that a finishing thread never touches a destroyed queue.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::shared_ptr<State> state = state_;
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->active < kMaxConnections; });
    ++state->active;
    lock.unlock();
    std::thread([state, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> done(state->mu);
      --state->active;
      state->cv.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  static constexpr int kMaxConnections = 1024;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ControlServer : public httplib::Server {
 public:
  ControlServer(const Router& router, const HTTPServerOptions& options) : router_(router), options_(options) {
    keep_alive_timeout_sec_ = static_cast<time_t>((options.requestTimeout.count() + 999) / 1000);
    keep_alive_max_count_ = kKeepAliveMax;
    new_task_queue = [] { return new ThreadPerConnection(); };
    // The listener gets SO_REUSEADDR only, so a second server on the same port fails.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return preRoute(req, res); });
    Post(".*", [this](const httplib::Request& req, httplib::Response& res) { serveWithBody(req, res, nullptr); });
    Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      serveWithBody(req, res, &reader);
    });
  }

  // Shuts down every open connection; connections that arrive later are closed at once.
  void closeConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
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

  static void apply(const HTTPResponse& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [k, v] : from.headers) to.set_header(k, v);
    to.body = from.body;
    if (currentConn) currentConn->jsonReply = from.json;
  }

  static bool hasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
  }

  // Why the body of a request cannot be found safely, or null when it can: the body is
  // framed by nothing, by Content-Length (every copy the same decimal number of at most 18
  // digits) or by Transfer-Encoding "chunked" alone. *status is 501 for a transfer coding
  // other than chunked, 400 otherwise.
  static const char* framingProblem(const httplib::Request& req, int* status) {
    *status = 400;
    const size_t lengths = req.get_header_value_count("Content-Length");
    const bool encoded = req.has_header("Transfer-Encoding");
    if (encoded) {
      if (lengths > 0) return "http: both Content-Length and Transfer-Encoding";
      if (req.get_header_value_count("Transfer-Encoding") != 1 ||
          asciiLower(trimAsciiSpace(req.get_header_value("Transfer-Encoding"))) != "chunked") {
        *status = 501;
        return "http: unsupported transfer encoding";
      }
      return nullptr;
    }
    std::string first;
    for (size_t i = 0; i < lengths; ++i) {
      const std::string value(trimAsciiSpace(req.get_header_value("Content-Length", i)));
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        return "http: invalid Content-Length";
      }
      if (i == 0) first = value;
      if (value != first) return "http: conflicting Content-Length";
    }
    return nullptr;
  }

  httplib::Server::HandlerResponse preRoute(const httplib::Request& creq, httplib::Response& res) {
    // The header is complete: from here on the whole-request and write limits apply.
    if (ConnContext* c = currentConn) {
      c->stream->setReadDeadline(c->start + options_.requestTimeout);
      c->stream->setWriteDeadline(deadlineAfter(options_.writeTimeout));
    }
    // A body that cannot be delimited is refused at once, and the connection ends with the
    // reply: whatever follows on it cannot be told apart from that body.
    int status = 0;
    if (const char* problem = framingProblem(creq, &status)) {
      if (currentConn) currentConn->closeAfter = true;
      HTTPResponse r;
      httpError(r, status, problem);
      r.setHeader("Connection", "close");
      apply(r, res);
      return HandlerResponse::Handled;
    }
    // Bodies are taken as sent, replies are sent whole and uncompressed: the request
    // object is httplib's own mutable one, handed over as const.
    auto& req = const_cast<httplib::Request&>(creq);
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
    if (hasBody(req) && currentConn) currentConn->closeAfter = true;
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
          return false;   // never read past the limit
        }
        return true;
      });
      if (!ok && !*exceeded) return Error("http: error reading request body");
      return Error();
    };
    HTTPResponse r;
    router_.serve(q, r);
    if (reader && currentConn) {
      // A body that was not read to its end leaves the connection unusable.
      if (stoppedEarly || !bodyRead) currentConn->closeAfter = true;
    }
    apply(r, res);
  }

  bool registerConn(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return false;
    open_.insert(fd);
    return true;
  }
  void unregisterConn(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(fd);
  }
  bool closing() {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
  }

  // Replaces httplib's connection loop: per-request deadlines, unlimited idle keep-alive up
  // to the request limit, and registration so that a stop can cut the connection.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (registerConn(sock)) {
      int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ConnStream stream(sock);
      ConnContext ctx;
      ctx.stream = &stream;
      currentConn = &ctx;
      for (size_t served = 0; served < kKeepAliveMax; ++served) {
        if (served > 0 && !stream.waitReadable(deadlineAfter(options_.requestTimeout))) break;
        ctx.start = Clock::now();
        ctx.jsonReply = false;
        stream.clearWriteError();
        stream.setReadDeadline(ctx.start + std::min(options_.headerTimeout, options_.requestTimeout));
        // Until the header is read, replies (such as 400 for a bad header) get the
        // longest time the request could have taken plus the write limit.
        stream.setWriteDeadline(ctx.start + options_.requestTimeout + options_.writeTimeout);
        bool connectionClosed = false;
        ok = process_request(stream, served + 1 == kKeepAliveMax, connectionClosed, nullptr);
        if (!stream.writeError().empty() && ctx.jsonReply) logf("RPC response: %s", stream.writeError().c_str());
        if (!ok || connectionClosed || ctx.closeAfter || closing()) break;
      }
      currentConn = nullptr;
      if (ctx.closeAfter && !closing()) lingeringClose(sock);
      unregisterConn(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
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
  std::mutex mu_;
  std::set<int> open_;
  bool closing_ = false;
};

}  // namespace

Error serveHTTP(const Router& router, const std::string& endpoint, const std::string& host, int port,
                const StopSignal& stop, const HTTPServerOptions& options) {
  ControlServer server(router, options);

  errno = 0;
  bool bound = port == 0 ? (port = server.bind_to_any_port(host)) > 0 : server.bind_to_port(host, port);
  if (!bound) {
    int code = errno;
    if (code != 0) return Error::fromErrno(code, "listen tcp " + endpoint);
    return Error("listen tcp " + endpoint + ": cannot listen on this address");
  }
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
  if (stop.closed()) return Error();
  if (!ok) return Error("listen tcp " + endpoint + ": accept failed");
  return Error();
}

}  // namespace kestrel
