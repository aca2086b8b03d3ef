/*
 * Filters messages by an atomic level, stamps those that pass with local time and writes them to
 * standard error under one lock, then hands the bare message to an optional sink. The printf-style
 * functions check the level before they format, so a suppressed line costs no formatting. All
 * paths meet in write(), which does not check the level again.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"
#include "base/strings.h"

namespace kestrel {

namespace {
// The lock that keeps lines whole on stderr, and the sink it guards; made on first use,
// so logging works from static initialisers too.
struct LogState {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
};
LogState& logState() {
  static LogState state;
  return state;
}
std::atomic<int> currentLevel{static_cast<int>(LogLevel::kInfo)};

void write(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The line is built before the lock is taken, so formatting holds up no other thread. The time
  // is read earlier still, so neighbouring lines may stand slightly out of time order.
  std::string line = formatLogLine(micros, message);
  LogState& state = logState();
  MutexLock lock(state.mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (state.sink) {
    // The sink runs with the lock held, so it gets messages in the order they were written, and it
    // must not write log lines or call setLogSink, which would take the same lock again.
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    state.sink(m);
  }
}
}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "info";
}

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  for (LogLevel l : {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug})
    if (name == logLevelName(l)) return l;
  return std::nullopt;
}

void setLogLevel(LogLevel level) { currentLevel.store(static_cast<int>(level)); }

LogLevel logLevel() { return static_cast<LogLevel>(currentLevel.load()); }

// Smaller numbers are more important: at kWarn (1), kError (0) passes and kInfo (2) does not.
bool logEnabled(LogLevel level) { return static_cast<int>(level) <= currentLevel.load(); }

std::string formatLogLine(long long unixMicros, std::string_view message) {
  time_t secs = static_cast<time_t>(unixMicros / 1000000);
  long long micros = unixMicros % 1000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 gives 0
  // s and -1 µs, turned here into -1 s and 999999 µs.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, micros);
  std::string line(prefix);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void logAt(LogLevel level, std::string_view message) {
  if (logEnabled(level)) write(message);
}

void logLine(std::string_view message) { logAt(LogLevel::kInfo, message); }

void logf(const char* fmt, ...) {
  if (!logEnabled(LogLevel::kInfo)) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vstrprintf(fmt, ap);
  va_end(ap);
  write(line);
}

void logAtf(LogLevel level, const char* fmt, ...) {
  if (!logEnabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vstrprintf(fmt, ap);
  va_end(ap);
  write(line);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  LogState& state = logState();
  MutexLock lock(state.mu);
  state.sink = std::move(sink);
}

}  // namespace kestrel
