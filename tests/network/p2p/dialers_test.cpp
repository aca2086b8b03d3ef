// The bootstrap peers of a started node are dialled by a few threads: unreachable ones
// wait in a queue, a connected one runs its session on a thread of its own, and a peer
// that stays unreachable is said once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p_test_fixture.h"

namespace kestrel {
namespace {

using test::waitUntil;

// A port that accepts each connection and closes it at once: a dial there fails with no
// TLS answer. Counts the connections it took.
class Closer {
 public:
  Closer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ::close(c);
        ++accepted_;
      }
    });
  }
  ~Closer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& endpoint() const { return endpoint_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::string endpoint_;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(P2PTest, OneDialThreadServesEveryBootstrapPeerWhileASessionRuns) {
  test::NetNode& a = node("a");
  a.listen();
  std::vector<std::unique_ptr<Closer>> closers;
  std::vector<std::string> endpoints;
  for (int i = 0; i < 4; ++i) {
    closers.push_back(std::make_unique<Closer>());
    endpoints.push_back(closers.back()->endpoint());
  }
  endpoints.insert(endpoints.begin() + 2, a.endpoint());
  test::NetNode& b = node("b");
  b.dialAll(endpoints, 1);

  ASSERT_TRUE(waitUntil([&] { return b.hasPeer(a.fingerprint()); })) << allLog();
  // The session holds no dial thread: the one thread goes on dialling the others.
  std::vector<int> seen;
  for (const auto& c : closers) seen.push_back(c->accepted());
  ASSERT_TRUE(waitUntil([&] {
    for (size_t i = 0; i < closers.size(); ++i)
      if (closers[i]->accepted() < seen[i] + 2) return false;
    return true;
  })) << allLog();
  EXPECT_TRUE(b.hasPeer(a.fingerprint()));

  // Dialled again and again, each unreachable peer was said once.
  for (const auto& c : closers) {
    size_t lines = 0;
    for (const std::string& l : log.lines())
      lines += l.rfind("waiting for bootstrap peer " + c->endpoint() + ": ", 0) == 0;
    EXPECT_EQ(lines, 1u) << c->endpoint() << "\n" << allLog();
  }
}

}  // namespace
}  // namespace kestrel
