// Endpoints ("host:port") and the stop signal every long-running task shares.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/netbase/host_port.h"
#include "network/netbase/stop.h"

namespace kestrel {
namespace {

// Splitting takes the brackets off an IPv6 host and joining puts them back. Without brackets,
// "::1:80" is refused, since its colons do not show where the port starts.
TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:18444", "127.0.0.1", "18444", true},
      {"[::1]:80", "::1", "80", true},
      {":18444", "", "18444", true},
      {"localhost:http", "localhost", "http", true},
      {"127.0.0.1", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]80", "", "", false},
      {"[::1:80", "", "", false},
  };
  for (const auto& c : cases) {
    std::string host, port;
    Error err = splitHostPort(c.in, host, port);
    EXPECT_EQ(err.ok(), c.ok) << c.in << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
      // The round trip is checked only for rows with a host and a numeric port.
      if (!host.empty() && port != "http") {
        EXPECT_EQ(joinHostPort(host, port), c.in);
      }
    }
  }
}
// Both modes take well-formed endpoints. Strict also refuses a second colon after a bracketed host
// and stray brackets inside a name.
TEST(HostPort, StrictSyntaxRefusesWhatLenientLeavesToResolution) {
  struct Case {
    const char* in;
    bool lenientOk;
    bool strictOk;
  } cases[] = {
      {"[::1]:80", true, true}, {"127.0.0.1:8080", true, true}, {"[::1]:80:81", true, false},
      {"a]b:80", true, false},  {"a[b:80", true, false},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(splitHostPort(c.in, host, port, HostPortSyntax::kLenient).ok(), c.lenientOk) << c.in;
    EXPECT_EQ(splitHostPort(c.in, host, port, HostPortSyntax::kStrict).ok(), c.strictOk) << c.in;
  }
}

// A result of -1 alone does not say why a port was refused: "65536" and "http" both give it, but
// only the first is out of range. An empty port counts as 0.
TEST(HostPort, PortNumbers) {
  struct Case {
    const char* port;
    int number;
    bool outOfRange;
  } cases[] = {
      {"", 0, false},       {"0", 0, false},     {"18444", 18444, false}, {"65535", 65535, false}, {"65536", -1, true},
      {"999999", -1, true}, {"http", -1, false}, {"-1", -1, false},       {"1a", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portNumber(c.port), c.number) << '"' << c.port << '"';
    EXPECT_EQ(portOutOfRange(c.port), c.outOfRange) << '"' << c.port << '"';
  }
}

TEST(StopSignal, ClosesOnceAndWakesEveryWaiter) {
  StopSignal stop;
  EXPECT_FALSE(stop.closed());
  // A zero wait polls: false while the signal is open, true once it is closed.
  EXPECT_FALSE(stop.waitFor(std::chrono::steady_clock::duration::zero()));
  std::atomic<int> woken{0};
  std::thread a([&] {
    stop.wait();
    woken++;
  });
  std::thread b([&] {
    if (stop.waitFor(std::chrono::hours(1))) woken++;
  });
  // The threads may not be waiting yet when this runs. The count still reaches 2, because a closed
  // signal stays closed and a late waiter returns at once.
  EXPECT_TRUE(stop.close());
  EXPECT_FALSE(stop.close());
  // Both threads use stop and woken by reference, so they must end before the count is read and
  // the locals go away.
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(stop.closed());
  EXPECT_TRUE(stop.waitFor(std::chrono::steady_clock::duration::zero()));
}

}  // namespace
}  // namespace kestrel
