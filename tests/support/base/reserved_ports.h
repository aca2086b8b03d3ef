// Loopback ports for tests that must name an endpoint before anything listens on it (a
// node's configured listen address, a child process's --listen and --rpc).
//
// A port merely found free can be taken by anyone before the test binds it: most often
// by the kernel, as the local port of some outgoing connection, or by another test
// process running in parallel. The ports handed out here avoid both:
//   - they lie below the kernel's ephemeral range, which outgoing connections use;
//   - each one is claimed with an exclusive advisory lock on a file under the system
//     temporary directory, held until this process ends, so no other test process on
//     the machine (another test binary, another checkout's test run) is handed it;
//   - it is bound once with SO_REUSEADDR to check that nothing else listens there.
// Header-only; thread-safe.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace kestrel::test {

// The first port of the kernel's ephemeral range (32768 where it cannot be read).
inline int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 2048) return low;
  return 32768;
}

inline bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that no other test process is handed while this one runs, and that
// nothing listened on when it was handed out. Fails the test when none is found.
inline int reservePort() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string dir = "/tmp/kestrel-test-ports";
  ::mkdir(dir.c_str(), 01777);
  ::chmod(dir.c_str(), 01777);
  const int low = 10000, high = ephemeralLow() - 1;
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = pick(rng);
    const std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!bindable(port)) {
      ::close(fd);
      continue;
    }
    // The descriptor stays open (and so locked) until the process ends.
    return port;
  }
  ADD_FAILURE() << "no free loopback port below " << high;
  return 0;
}

// A loopback endpoint that no other test process is handed, on a port nothing listened on.
inline std::string freeEndpoint() { return "127.0.0.1:" + std::to_string(test::reservePort()); }

}  // namespace kestrel::test
