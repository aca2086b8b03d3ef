// The shared logger of every layer above consensus. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS.uuuuuu <message>\n" in local time; a line feed is added only when
// the message lacks one. Thread-safe: whole lines never interleave.
//
// Each line has a level; lines below the process's level (setLogLevel, info by default)
// are not written. The plain logLine and logf write at info, which every line of the
// node's normal operation uses; warnings and errors are for what an operator should act on,
// debug for detail nobody needs day to day.
//
//   logf("PGP-authenticated peer %s identity %s", addr.c_str(), fingerprint.c_str());
//   logLine("node stopped");
//   logAtf(LogLevel::kWarn, "mempool file %s is damaged: moved aside", path.c_str());
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// Ordered from the most to the least important.
enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// "error", "warn", "info" or "debug".
const char* logLevelName(LogLevel level);
// The level of one of those names; nullopt for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// Lines of this level and more important ones are written from now on. Thread-safe.
void setLogLevel(LogLevel level);
LogLevel logLevel();
// True when a line of this level would be written.
bool logEnabled(LogLevel level);

// Writes one log line at info.
void logLine(std::string_view message);
// printf-style logLine.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One line at the given level.
void logAt(LogLevel level, std::string_view message);
void logAtf(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats one log line for the given time (microseconds since the epoch), as written.
std::string formatLogLine(long long unixMicros, std::string_view message);

// Tests: while a sink is installed, the messages that are written (without the time prefix
// or line feed) go to it in addition to standard error. Pass nullptr to remove it.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace kestrel
