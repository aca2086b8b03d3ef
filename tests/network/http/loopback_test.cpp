// The control endpoint's loopback rule: which "host:port" texts a node may serve its
// control API on.
#include <gtest/gtest.h>

#include "network/http/loopback.h"

namespace kestrel {
namespace {

// Feeds literal texts to `loopbackEndpoint` and pins its three outcomes: a host and port pair,
// this one fixed refusal for a host that is not loopback, or a splitting error that quotes the
// input. An accepted host comes back as written, without its brackets.
const char* const kLoopbackOnly = "HTTP control API MUST bind to loopback only";

TEST(LoopbackEndpoint, RefusesEveryHostThatIsNotALoopbackLiteral) {
  const char* refused[] = {
      "localhost:18445",     ":18445",          "0.0.0.0:18445",     "[::]:18445",
      "192.168.1.10:18445",  "10.0.0.1:18445",  "example.com:18445", "LOCALHOST:18445",
      "[::ffff:10.0.0.1]:1", "[::127.0.0.1]:1", "127.000.0.1:18445", "127.1:18445",
      "[fe80::1%lo]:18445",  "[::2]:18445",     "128.0.0.1:18445",   "126.255.255.255:1",
  };
  for (const char* rpc : refused) {
    auto r = loopbackEndpoint(rpc);
    ASSERT_TRUE(r.err) << rpc;
    EXPECT_EQ(r.err.message(), kLoopbackOnly) << rpc;
  }
}

TEST(LoopbackEndpoint, AcceptsTheWholeLoopbackRangeInEveryForm) {
  struct Case {
    const char* rpc;
    const char* host;
    int port;
  } accepted[] = {
      {"127.0.0.1:18445", "127.0.0.1", 18445},       {"127.0.0.2:80", "127.0.0.2", 80},
      {"127.255.255.254:1", "127.255.255.254", 1},   {"[::1]:18445", "::1", 18445},
      {"[0:0:0:0:0:0:0:1]:5", "0:0:0:0:0:0:0:1", 5}, {"[::ffff:127.0.0.1]:7", "::ffff:127.0.0.1", 7},
      {"[::ffff:7f01:203]:7", "::ffff:7f01:203", 7}, {"127.0.0.1:0", "127.0.0.1", 0},
  };
  for (const auto& c : accepted) {
    auto r = loopbackEndpoint(c.rpc);
    ASSERT_FALSE(r.err) << c.rpc << ": " << r.err.message();
    EXPECT_EQ(r.value.first, c.host);
    EXPECT_EQ(r.value.second, c.port);
  }
}

TEST(LoopbackEndpoint, UnsplittableTextsGiveTheSplittingError) {
  struct Case {
    const char* rpc;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:18445", "address ::1:18445: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"", "address : missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = loopbackEndpoint(c.rpc);
    ASSERT_TRUE(r.err) << c.rpc;
    EXPECT_EQ(r.err.message(), c.error);
  }
  // A loopback host does not excuse a bad port: it must be numeric and at most 65535.
  EXPECT_TRUE(loopbackEndpoint("127.0.0.1:http").err);
  EXPECT_TRUE(loopbackEndpoint("127.0.0.1:65536").err);
}

}  // namespace
}  // namespace kestrel
