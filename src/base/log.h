// The shared logger of every layer above consensus. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS.uuuuuu <message>\n" in local time; a line feed is added only when
// the message lacks one. Thread-safe: whole lines never interleave.
//
//   logf("PGP-authenticated peer %s identity %s", addr.c_str(), fingerprint.c_str());
//   logLine("node stopped");
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrel {

// Writes one log line.
void logLine(std::string_view message);
// printf-style logLine.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats one log line for the given time (microseconds since the epoch), as written.
std::string formatLogLine(long long unixMicros, std::string_view message);

// Tests: while a sink is installed, messages (without the time prefix or line feed) go to it
// in addition to standard error. Pass nullptr to remove it.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace kestrel
