#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/log.h"

namespace kestrel {
namespace {

// The line format the entry point relies on: local date and time with microseconds.
TEST(LogFormat, DateTimeMicrosecondsMessageLineFeed) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);  // POSIX zone strings: no zoneinfo files needed
  tzset();
  const long long t = 1257894000LL * 1000000 + 123;  // 2009-11-10 23:00:00.000123 UTC
  EXPECT_EQ(formatLogLine(t, "node started"), "2009/11/10 23:00:00.000123 node started\n");
  EXPECT_EQ(formatLogLine(t + 999876, "ends in a line feed\n"), "2009/11/10 23:00:00.999999 ends in a line feed\n");
  EXPECT_EQ(formatLogLine(t, ""), "2009/11/10 23:00:00.000123 \n");
  setenv("TZ", "EET-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(formatLogLine(t, "x"), "2009/11/11 01:00:00.000123 x\n");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kestrel
