// The epoll side of the HTTP server: connections wait here between requests, and a
// request leaves for a worker only once the bytes it takes have all arrived.
#include "network/http/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "network/http/router.h"

namespace kestrel {

namespace {

// How long a connection refused for its header is read and dropped before it is closed.
constexpr auto kRefusedLinger = std::chrono::seconds(2);

}  // namespace

ConnectionPoller::ConnectionPoller(const HTTPServerOptions& options, Dispatch dispatch)
    : headerTimeout_(options.headerTimeout),
      requestTimeout_(options.requestTimeout),
      bodyLimit_(options.bodyLimit),
      dispatch_(std::move(dispatch)) {}

ConnectionPoller::~ConnectionPoller() {
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ConnectionPoller::start() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return false;
  thread_ = std::thread([this] { pollLoop(); });
  return true;
}

void ConnectionPoller::stop() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    wake();
  }
  if (thread_.joinable()) thread_.join();
}

bool ConnectionPoller::registerConn(int fd) {
  MutexLock lock(mu_);
  if (closing_) return false;
  open_.insert(fd);
  return true;
}

void ConnectionPoller::closeConn(int fd) {
  {
    MutexLock lock(mu_);
    open_.erase(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void ConnectionPoller::closeConnections() {
  MutexLock lock(mu_);
  closing_ = true;
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  wake();
}

bool ConnectionPoller::closing() {
  MutexLock lock(mu_);
  return closing_;
}

// Under mu_ or not; the poller rechecks closing_.
void ConnectionPoller::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

// Takes in what has been read of a waiting connection's request: true when it is whole,
// for a worker. Once the header is in, the whole-request deadline replaces the header's.
// A header over its limit is refused, and the connection then drains.
bool ConnectionPoller::takeIn(WaitingConn& w) {
  if (w.draining) return false;
  if (w.need == 0 && (w.need = requestNeeds(w.buffered, bodyLimit_)) != 0) w.deadline = w.start + requestTimeout_;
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

void ConnectionPoller::park(WaitingConn w) {
  if (takeIn(w)) {
    dispatch_(std::move(w));
    return;
  }
  const int fd = w.fd;
  // Filed and watched in one step: the poller may give it up (and close it) as soon as
  // it is filed.
  MutexLock lock(mu_);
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

// Takes a connection out of the waiting set.
WaitingConn ConnectionPoller::unpark(std::map<int, WaitingConn>::iterator it) {
  WaitingConn w = std::move(it->second);
  waiting_.erase(it);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, w.fd, nullptr);
  return w;
}

// Reads what has arrived on a waiting connection. Returns true when the connection
// leaves the waiting set (*ready: with a whole request, for a worker; otherwise closed).
bool ConnectionPoller::readWaiting(WaitingConn& w, bool* ready) {
  *ready = false;
  char chunk[16384];
  for (;;) {
    // Never more than maxBuffered(): a waiting connection holds less (a header under
    // its limit, or less than its request), so there is always room.
    const size_t room = w.draining ? sizeof chunk : std::min(sizeof chunk, maxBuffered() - w.buffered.size());
    ssize_t n = ::recv(w.fd, chunk, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return true;  // end of stream or error: closed
    if (w.draining) continue;
    if (w.buffered.empty()) {
      w.start = SteadyClock::now();
      w.deadline = w.start + std::min(headerTimeout_, requestTimeout_);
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
void ConnectionPoller::refuseHeader(int fd) {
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

// Reads the requests of waiting connections and gives up those whose deadline passed.
// Runs until the server closes.
void ConnectionPoller::pollLoop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, 100);
    std::vector<WaitingConn> ready, dead;
    {
      MutexLock lock(mu_);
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
        if (it == waiting_.end()) continue;  // the wake-up descriptor
        bool isReady = false;
        if (!readWaiting(it->second, &isReady)) continue;
        (isReady ? ready : dead).push_back(unpark(it));
      }
      const auto now = SteadyClock::now();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        auto next = std::next(it);
        if (it->second.deadline <= now) dead.push_back(unpark(it));
        it = next;
      }
    }
    uint64_t drained;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    for (WaitingConn& w : dead) closeConn(w.fd);
    for (WaitingConn& w : ready) dispatch_(std::move(w));
  }
}

}  // namespace kestrel
