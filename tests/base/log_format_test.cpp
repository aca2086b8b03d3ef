#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/state_log.h"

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

// Lines below the process's level are not written; warnings and errors pass at every
// level but error, which lets errors only through.
TEST(LogLevels, LinesBelowTheLevelAreNotWritten) {
  std::vector<std::string> seen;
  setLogSink([&seen](std::string_view m) { seen.emplace_back(m); });
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  } cases[] = {
      {LogLevel::kError, {"e"}},
      {LogLevel::kWarn, {"e", "w"}},
      {LogLevel::kInfo, {"e", "w", "i", "f"}},
      {LogLevel::kDebug, {"e", "w", "i", "f", "d"}},
  };
  for (const Case& c : cases) {
    seen.clear();
    setLogLevel(c.level);
    logAt(LogLevel::kError, "e");
    logAtf(LogLevel::kWarn, "%s", "w");
    logLine("i");
    logf("%s", "f");
    logAt(LogLevel::kDebug, "d");
    EXPECT_EQ(seen, c.written) << logLevelName(c.level);
  }
  setLogLevel(LogLevel::kInfo);
  setLogSink(nullptr);

  for (const char* name : {"error", "warn", "info", "debug"}) EXPECT_STREQ(logLevelName(*parseLogLevel(name)), name);
  for (const char* bad : {"", "INFO", "warning", "trace"}) EXPECT_FALSE(parseLogLevel(bad)) << bad;
}

// A repeated condition is said when it begins and when it changes, once each time.
TEST(StateLog, OneLinePerChangeOfState) {
  std::vector<std::string> seen;
  setLogSink([&seen](std::string_view m) { seen.emplace_back(m); });
  StateLog said;
  const struct {
    const char* state;  // nullptr: clear()
    bool logs;
  } steps[] = {
      {"refused", true}, {"refused", false}, {"refused", false}, {"timed out", true}, {"refused", true},
      {nullptr, false},  {"refused", true},  {"", true},         {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    if (step.state == nullptr) {
      said.clear();
      continue;
    }
    const std::string line = std::string("peer unreachable: ") + step.state;
    EXPECT_EQ(said.log(step.state, LogLevel::kWarn, line), step.logs) << step.state;
    if (step.logs) expected.push_back(line);
  }
  EXPECT_EQ(seen, expected);

  // Below the level nothing is written, but the state is kept: no burst once it is raised.
  seen.clear();
  setLogLevel(LogLevel::kError);
  EXPECT_TRUE(said.log("quiet", LogLevel::kWarn, "hidden"));
  setLogLevel(LogLevel::kInfo);
  EXPECT_FALSE(said.log("quiet", LogLevel::kWarn, "hidden"));
  EXPECT_TRUE(seen.empty());
  setLogSink(nullptr);
}

// Lines of one kind beyond ten in a minute are counted, not written; the next line of the
// kind after the minute, or a flush, says how many. Kinds are limited apart, and a line
// below the level costs no place in its window.
TEST(LogLimiter, TenLinesAMinutePerKindThenOneSuppressionLine) {
  std::vector<std::string> seen;
  setLogSink([&seen](std::string_view m) { seen.emplace_back(m); });
  LogLimiter::Clock::time_point now{};
  LogLimiter::Options options;
  options.now = [&now] { return now; };
  LogLimiter limit(options);

  for (int i = 0; i < 25; ++i) limit.log("TLS failure", LogLevel::kInfo, "TLS failure " + std::to_string(i));
  limit.log("session ended", LogLevel::kInfo, "session ended");
  limit.log("refused transfer", LogLevel::kDebug, "not written at info");
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[9], "TLS failure 9");
  EXPECT_EQ(seen[10], "session ended");
  EXPECT_EQ(limit.suppressed(), 15u);

  // Within the minute a flush says nothing; after it, once.
  now += std::chrono::seconds(59);
  limit.flush();
  EXPECT_EQ(seen.size(), 11u);
  now += std::chrono::seconds(1);
  limit.flush();
  limit.flush();
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[11], "15 similar lines suppressed: TLS failure");

  // A new window: ten lines again, and the count comes with the next line after it.
  seen.clear();
  for (int i = 0; i < 12; ++i) limit.log("TLS failure", LogLevel::kInfo, "again " + std::to_string(i));
  now += std::chrono::minutes(2);
  limit.log("TLS failure", LogLevel::kInfo, "later");
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[10], "2 similar lines suppressed: TLS failure");
  EXPECT_EQ(seen[11], "later");

  // At debug the debug kind has a window of its own, and lines below the level were not
  // counted against it.
  seen.clear();
  setLogLevel(LogLevel::kDebug);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.log("refused transfer", LogLevel::kDebug, "refused"));
  EXPECT_FALSE(limit.log("refused transfer", LogLevel::kDebug, "refused"));
  setLogLevel(LogLevel::kInfo);
  EXPECT_EQ(seen.size(), 10u);
  setLogSink(nullptr);
}

}  // namespace
}  // namespace kestrel
