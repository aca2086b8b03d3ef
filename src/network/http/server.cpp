// The HTTP/1.1 server of the loopback control API over cpp-httplib: per-request header,
// body and write deadlines, keep-alive, and a stop that cuts every open connection. The
// only source that includes httplib.h.
//
// Connections wait for their next request in one poller thread (epoll), which reads each
// header whole, at most 64 KiB of it (431 beyond), and then the body that the header's
// Content-Length announces when it is within the body limit, before a worker thread takes
// the request. The worker serves it from those bytes with httplib's request parser, never
// waiting on the network for them, and hands the connection back. The few bodies the
// poller does not wait for go to the worker with their header at once, and the worker
// answers or reads them as they come: a longer one, a chunked one, one whose length
// cannot be told (refused at once), and one the client sends only after the server's
// "100 Continue". Idle and slow connections therefore cost a buffer, not a thread.
#include "network/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/deadline.h"
#include "base/log.h"
#include "base/strings.h"

// Debian's cpp-httplib is a compiled library whose header leaves out the request header
// parser that the library exports and uses itself; declared here as it is defined there.
namespace httplib::detail {
bool read_headers(Stream& strm, Headers& headers);
}  // namespace httplib::detail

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
  // `buffered`: bytes of the connection already read (a request header at least, and its
  // body when the poller read that too).
  ConnStream(int fd, std::string buffered) : fd_(fd), buf_(std::move(buffered)) {}

  void setReadDeadline(Clock::time_point d) { readDeadline_ = d; }
  void setWriteDeadline(Clock::time_point d) { writeDeadline_ = d; }
  bool buffered() const { return pos_ < buf_.size(); }
  // The bytes read from the socket and not yet consumed.
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  // Replaces the buffer with bytes read from the socket meanwhile (none left unconsumed).
  void refill(std::string bytes) {
    buf_ = std::move(bytes);
    pos_ = 0;
  }
  // The bytes read from the socket and not yet consumed (the start of the next request).
  std::string takeBuffered() {
    std::string rest = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return rest;
  }
  const std::string& writeError() const { return writeError_; }
  void clearWriteError() { writeError_.clear(); }

  bool is_readable() const override { return buffered() || waitForEvents(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitForEvents(fd_, POLLOUT, writeDeadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!buffered()) {
      if (deadlinePassed(readDeadline_)) return -1;
      buf_.resize(kChunk);
      ssize_t n;
      for (;;) {
        n = ::recv(fd_, buf_.data(), kChunk, MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        const bool retry = errno == EAGAIN || errno == EWOULDBLOCK;
        if (!retry || !waitForEvents(fd_, POLLIN, readDeadline_)) {
          buf_.clear();
          pos_ = 0;
          return -1;
        }
      }
      pos_ = 0;
      buf_.resize(static_cast<size_t>(n));
      if (n == 0) return 0;
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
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

  static constexpr size_t kChunk = 8192;
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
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

// httplib's accept loop hands each new connection over at once: the task only queues the
// socket to wait for its first request (ControlServer::process_and_close_socket).
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The most header bytes (request line included) a request may carry.
constexpr size_t kMaxHeaderBytes = 65536;
// The most requests served at once; more wait for a worker.
constexpr size_t kMaxWorkers = 64;
// How long an idle worker thread stays for the next request.
constexpr auto kWorkerLinger = std::chrono::seconds(10);
// How long a connection refused for its header is read and dropped before it is closed.
constexpr auto kRefusedLinger = std::chrono::seconds(2);
// How long a worker waits on a keep-alive connection it has just answered for the next
// request before handing it back to the poller. A busy client sends its next request
// within this, and the worker serves it straight away: no poller wake-up, no hand-over
// between threads, no epoll changes. A slow one costs the worker this long, once.
constexpr auto kReuseWait = std::chrono::milliseconds(2);

// A connection between requests, with what has arrived of its next one.
struct Waiting {
  int fd = -1;
  std::string buffered;            // bytes of the next request read so far
  Clock::time_point start;         // first byte of the next request (when buffered)
  Clock::time_point deadline;      // when the connection is given up
  size_t need = 0;                 // bytes the request takes in `buffered`; 0 until its header is in
  size_t served = 0;               // requests served on it
  bool draining = false;           // refused: what still arrives is read and dropped
};

// Where a complete request header ends within `bytes` (just past its blank line), or 0.
size_t headerEnd(std::string_view bytes) {
  size_t at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

class ControlServer : public httplib::Server {
 public:
  ControlServer(const Router& router, const HTTPServerOptions& options) : router_(router), options_(options) {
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
  void closeConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    wake();
  }

  // Starts the poller thread; false (errno set) when its descriptors cannot be made.
  bool startPoller() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return false;
    poller_ = std::thread([this] { pollLoop(); });
    return true;
  }

  // Ends the poller and waits until every worker has finished; closes what is left.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      wake();
    }
    if (poller_.joinable()) poller_.join();
    std::unique_lock<std::mutex> lock(workMu_);
    workCv_.notify_all();
    workCv_.wait(lock, [&] { return workers_ == 0; });
    for (Waiting& w : queue_) closeConn(w.fd);
    queue_.clear();
  }

  ~ControlServer() override {
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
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
    to.set_content_provider(body->size(), type.c_str(),
                            [body](size_t offset, size_t length, httplib::DataSink& sink) {
                              return sink.write(body->data() + offset, std::min<size_t>(length, 65536));
                            });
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

  // How many bytes of `bytes`, which begin with a whole request header ending at
  // `headerEnd`, are read before a worker takes the request: the header and its body when
  // a Content-Length within `bodyLimit` frames it; the header alone when there is no body
  // or one that the worker refuses or reads itself (longer than the limit, chunked,
  // unframeable, or sent only after "100 Continue"). The header is read with httplib's
  // own parser, as the worker reads it.
  static size_t requestSize(std::string_view bytes, size_t headerEnd, size_t bodyLimit) {
    httplib::detail::BufferStream in;
    in.write(bytes.data(), headerEnd);
    char line[2048];
    httplib::detail::stream_line_reader requestLine(in, line, sizeof line);
    httplib::Request req;
    if (!requestLine.getline() || !httplib::detail::read_headers(in, req.headers)) return headerEnd;
    int status = 0;
    if (framingProblem(req, &status) || req.has_header("Transfer-Encoding") || !req.has_header("Content-Length") ||
        req.get_header_value("Expect") == "100-continue") {
      return headerEnd;
    }
    const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
    return length > bodyLimit ? headerEnd : headerEnd + static_cast<size_t>(length);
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
  // Forgets and closes a connection. Forgetting comes first, so that a stop never shuts
  // down a descriptor number that has been reused.
  void closeConn(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  bool closing() {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
  }
  void wake() {   // under mu_ or not; the poller rechecks closing_
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

  // A new connection from httplib's accept loop: it waits for its first request.
  bool process_and_close_socket(socket_t sock) override {
    if (!registerConn(sock)) {
      ::close(sock);
      return false;
    }
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Waiting w;
    w.fd = sock;
    w.start = Clock::now();
    w.deadline = w.start + std::min(options_.headerTimeout, options_.requestTimeout);
    park(std::move(w));
    return true;
  }

  // The most bytes held for a connection waiting for its request: a header and a body.
  size_t maxBuffered() const { return kMaxHeaderBytes + 4 + options_.bodyLimit; }

  // How many bytes the request at the start of `bytes` takes before a worker takes it
  // (requestSize), or 0 while its header is incomplete or over the limit.
  size_t requestNeeds(std::string_view bytes) const {
    const size_t end = headerEnd(bytes);
    if (end == 0 || end > kMaxHeaderBytes + 4) return 0;
    return requestSize(bytes, end, options_.bodyLimit);
  }

  // Whether `bytes` begin with a request a worker can serve without reading more.
  bool wholeRequest(std::string_view bytes) const {
    const size_t need = requestNeeds(bytes);
    return need != 0 && bytes.size() >= need;
  }

  // Takes in what has been read of a waiting connection's request: true when it is whole,
  // for a worker. Once the header is in, the whole-request deadline replaces the header's.
  // A header over its limit is refused, and the connection then drains.
  bool takeIn(Waiting& w) {
    if (w.draining) return false;
    if (w.need == 0 && (w.need = requestNeeds(w.buffered)) != 0) w.deadline = w.start + options_.requestTimeout;
    if (w.need != 0) return w.buffered.size() >= w.need;
    if (w.buffered.size() >= kMaxHeaderBytes + 4) {
      // Refused; the connection stays a short while to drop what the client still
      // sends, so that closing it does not reset the reply away.
      refuseHeader(w.fd);
      w.buffered = std::string();
      w.draining = true;
      w.deadline = deadlineAfter(kRefusedLinger);
    }
    return false;
  }

  // Puts a connection among those waiting for a request, or hands it to a worker at once
  // when its buffer already holds a whole request.
  void park(Waiting w) {
    if (takeIn(w)) {
      dispatch(std::move(w));
      return;
    }
    const int fd = w.fd;
    // Filed and watched in one step: the poller may give it up (and close it) as soon as
    // it is filed.
    std::lock_guard<std::mutex> lock(mu_);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (closing_ || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      open_.erase(fd);
      ::close(fd);
      return;
    }
    waiting_[fd] = std::move(w);
  }

  // Takes a connection out of the waiting set (under mu_).
  Waiting unpark(std::map<int, Waiting>::iterator it) {
    Waiting w = std::move(it->second);
    waiting_.erase(it);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, w.fd, nullptr);
    return w;
  }

  // Reads what has arrived on a waiting connection. Returns true when the connection
  // leaves the waiting set (*ready: with a whole request, for a worker; otherwise closed).
  bool readWaiting(Waiting& w, bool* ready) {
    *ready = false;
    char chunk[16384];
    for (;;) {
      // Never more than maxBuffered(): a waiting connection holds less (a header under
      // its limit, or less than its request), so there is always room.
      const size_t room = w.draining ? sizeof chunk : std::min(sizeof chunk, maxBuffered() - w.buffered.size());
      ssize_t n = ::recv(w.fd, chunk, room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return true;   // end of stream or error: closed
      if (w.draining) continue;
      if (w.buffered.empty()) {
        w.start = Clock::now();
        w.deadline = w.start + std::min(options_.headerTimeout, options_.requestTimeout);
      }
      w.buffered.append(chunk, static_cast<size_t>(n));
      if (takeIn(w)) {
        *ready = true;
        return true;
      }
    }
    return false;
  }

  // Answers a header over the limit with 431 and ends the connection's write side.
  void refuseHeader(int fd) {
    HTTPResponse r;
    httpError(r, 431, "http: request header too large");
    std::string out = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    // A few hundred bytes: they fit the socket's buffer, so one attempt that never waits
    // (the poller must not) is enough.
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
  }

  // The poller: reads the requests of waiting connections and gives up those whose
  // deadline passed. Runs until the server closes.
  void pollLoop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epollFd_, events, 64, 100);
      std::vector<Waiting> ready, dead;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closing_) {
          for (auto& [fd, w] : waiting_) {
            open_.erase(fd);
            ::close(fd);
          }
          waiting_.clear();
          return;
        }
        for (int i = 0; i < n; ++i) {
          auto it = waiting_.find(events[i].data.fd);
          if (it == waiting_.end()) continue;   // the wake-up descriptor
          bool isReady = false;
          if (!readWaiting(it->second, &isReady)) continue;
          (isReady ? ready : dead).push_back(unpark(it));
        }
        const auto now = Clock::now();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
          auto next = std::next(it);
          if (it->second.deadline <= now) dead.push_back(unpark(it));
          it = next;
        }
      }
      uint64_t drained;
      while (::read(wakeFd_, &drained, sizeof drained) > 0) {
      }
      for (Waiting& w : dead) closeConn(w.fd);
      for (Waiting& w : ready) dispatch(std::move(w));
    }
  }

  // Queues a connection whose request is whole for a worker, starting one when none is
  // free and fewer than kMaxWorkers run.
  void dispatch(Waiting w) {
    std::lock_guard<std::mutex> lock(workMu_);
    queue_.push_back(std::move(w));
    if (idle_ > 0) {
      workCv_.notify_one();
    } else if (workers_ < kMaxWorkers) {
      ++workers_;
      std::thread([this] { workLoop(); }).detach();
    }
  }

  void workLoop() {
    std::unique_lock<std::mutex> lock(workMu_);
    for (;;) {
      ++idle_;
      bool got = workCv_.wait_for(lock, kWorkerLinger, [&] { return !queue_.empty() || closing(); });
      --idle_;
      if (!got || queue_.empty()) break;
      Waiting w = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      serve(std::move(w));
      lock.lock();
    }
    --workers_;
    workCv_.notify_all();
  }

  // Serves the requests that are buffered whole, then hands the connection back to the
  // poller (keep-alive) or closes it.
  void serve(Waiting w) {
    ConnStream stream(w.fd, std::move(w.buffered));
    ConnContext ctx;
    ctx.stream = &stream;
    ctx.start = w.start;
    currentConn = &ctx;
    bool keep = false;
    for (;;) {
      ctx.jsonReply = false;
      stream.clearWriteError();
      stream.setReadDeadline(ctx.start + std::min(options_.headerTimeout, options_.requestTimeout));
      // Until the header is parsed, replies (such as 400 for a bad header) get the longest
      // time the request could have taken plus the write limit.
      stream.setWriteDeadline(ctx.start + options_.requestTimeout + options_.writeTimeout);
      bool connectionClosed = false;
      ++w.served;
      bool ok = process_request(stream, w.served == kKeepAliveMax, connectionClosed, nullptr);
      if (!stream.writeError().empty() && ctx.jsonReply) logf("RPC response: %s", stream.writeError().c_str());
      if (!ok || connectionClosed || ctx.closeAfter || closing() || w.served >= kKeepAliveMax) break;
      ctx.start = Clock::now();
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
      park(std::move(w));
      return;
    }
    if (ctx.closeAfter && !closing()) lingeringClose(w.fd);
    closeConn(w.fd);
  }

  // Reads the next request of a connection, which `buffered` may have begun, for up to
  // kReuseWait: true when `buffered` then holds it whole (wholeRequest). Otherwise what
  // arrived stays in `buffered` (at most maxBuffered(); the rest stays in the socket) for
  // the poller, which also sees an end of stream again.
  bool awaitNextRequest(int fd, std::string& buffered) const {
    const Clock::time_point until = Clock::now() + kReuseWait;
    char chunk[16384];
    size_t need = requestNeeds(buffered);
    while (buffered.size() < (need == 0 ? kMaxHeaderBytes + 4 : need) && waitForEvents(fd, POLLIN, until)) {
      ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, maxBuffered() - buffered.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      buffered.append(chunk, static_cast<size_t>(n));
      if (need == 0) need = requestNeeds(buffered);
      if (need != 0 && buffered.size() >= need) return true;
    }
    return false;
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

  std::mutex mu_;                   // guards open_, closing_ and waiting_
  std::set<int> open_;              // every connection: waiting, queued or being served
  bool closing_ = false;
  std::map<int, Waiting> waiting_;  // connections waiting for a whole request
  int epollFd_ = -1, wakeFd_ = -1;
  std::thread poller_;

  std::mutex workMu_;               // guards the worker fields below
  std::condition_variable workCv_;
  std::deque<Waiting> queue_;       // whole requests waiting for a worker
  size_t workers_ = 0, idle_ = 0;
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
