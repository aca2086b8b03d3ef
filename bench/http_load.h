// The HTTP load of the benchmarks: keep-alive connections that each send "GET path" again as
// soon as the reply is in, with the latency of every request, and the counters a benchmark
// reports from it. Header-only, for the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::bench {

using Clock = std::chrono::steady_clock;

// What a run of the load client measured.
struct LoadResult {
  std::vector<double> latenciesMs;  // of every completed request
  double seconds = 0;
  size_t errors = 0;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// One keep-alive connection that sends a request, reads its whole reply, and again.
struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
  bool waiting = false;
};

// True once `in` holds a whole reply (header and Content-Length body); removes it.
inline bool takeReply(std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  const size_t at = in.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  if (in.size() < end + 4 + length) return false;
  in.erase(0, end + 4 + length);
  return true;
}

// `connections` keep-alive connections on `threads` client threads, each sending "GET
// path" again as soon as its reply is in, until `until` returns true (checked every few
// milliseconds) or the time limit passes.
inline LoadResult runLoad(int port, const std::string& path, int connections, int threads,
                          const std::function<bool()>& until, std::chrono::milliseconds limit) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<LoadResult> parts(static_cast<size_t>(threads));
  std::atomic<bool> stop{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      LoadResult& part = parts[static_cast<size_t>(t)];
      std::vector<Conn> conns;
      for (int c = t; c < connections; c += threads) {
        Conn conn;
        conn.fd = connectTo(port);
        if (conn.fd < 0) {
          ++part.errors;
          continue;
        }
        conns.push_back(std::move(conn));
      }
      std::vector<pollfd> fds(conns.size());
      char buf[65536];
      // Once stopped, no new request is sent; those in flight are waited for (a request
      // held up by the node lock counts with its whole wait), for at most 60 s.
      Clock::time_point drainUntil = Clock::time_point::max();
      for (;;) {
        if (stop.load(std::memory_order_relaxed) && drainUntil == Clock::time_point::max())
          drainUntil = Clock::now() + std::chrono::seconds(60);
        const bool draining = drainUntil != Clock::time_point::max();
        if (draining && (Clock::now() > drainUntil ||
                         std::none_of(conns.begin(), conns.end(), [](const Conn& c) { return c.waiting; })))
          break;
        for (size_t i = 0; i < conns.size(); ++i) {
          Conn& c = conns[i];
          if (!draining && !c.waiting && c.fd >= 0) {
            c.sent = Clock::now();
            if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
              ++part.errors;
              ::close(c.fd);
              c.fd = connectTo(port);
              continue;
            }
            c.waiting = true;
          }
          fds[i] = pollfd{c.fd, POLLIN, 0};
        }
        if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
        for (size_t i = 0; i < conns.size(); ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          Conn& c = conns[i];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) {  // closed by the server (keep-alive limit): reconnect, resend
            ::close(c.fd);
            c.fd = connectTo(port);
            c.in.clear();
            c.waiting = false;
            continue;
          }
          c.in.append(buf, static_cast<size_t>(n));
          if (takeReply(c.in)) {
            part.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count());
            c.waiting = false;
          }
        }
      }
      for (Conn& c : conns)
        if (c.fd >= 0) ::close(c.fd);
    });
  }
  while (Clock::now() - start < limit && !until()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop = true;
  LoadResult all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& th : pool) th.join();
  for (auto& p : parts) {
    all.latenciesMs.insert(all.latenciesMs.end(), p.latenciesMs.begin(), p.latenciesMs.end());
    all.errors += p.errors;
  }
  return all;
}

inline void report(benchmark::State& state, const LoadResult& r) {
  state.SetIterationTime(r.seconds);
  state.counters["requests_per_s"] = static_cast<double>(r.latenciesMs.size()) / r.seconds;
  state.counters["p50_ms"] = percentile(r.latenciesMs, 0.50);
  state.counters["p99_ms"] = percentile(r.latenciesMs, 0.99);
  state.counters["max_ms"] = percentile(r.latenciesMs, 1.0);
  state.counters["errors"] = static_cast<double>(r.errors);
}

}  // namespace kestrel::bench
