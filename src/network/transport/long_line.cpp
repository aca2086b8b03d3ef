/*
 * Judges whether a long line arrives fast enough, by comparing the bytes read at one look with
 * those at the look before. The reader supplies the clock and the counts; the state here is the
 * line's deadline plus the time and byte count of the last look, which move on only when a look
 * passes.
 */
#include "network/transport/long_line.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"

namespace kestrel {

LongLinePace::LongLinePace(const LongLineRules& rules, SteadyTime start, size_t received)
    : rules_(rules), deadline_(start + rules.lineTime), lastLook_(start), receivedAtLastLook_(received) {}

SteadyTime LongLinePace::nextLook() const { return std::min(lastLook_ + rules_.checkEvery, deadline_); }

Error LongLinePace::look(SteadyTime now, size_t received, size_t room) {
  if (now >= deadline_) {
    return Error(ErrorCode::kTimeout, strprintf("long line not whole within %s (%s of it read)",
                                                secondsText(rules_.lineTime).c_str(), sizeText(received).c_str()));
  }
  // The deadline is ruled out above, so a due look means at least checkEvery has gone by and the
  // span is a full one.
  if (!due(now)) return Error();
  const SteadyClock::duration span = now - lastLook_;
  const size_t got = received > receivedAtLastLook_ ? received - receivedAtLastLook_ : 0;
  if (got == 0) {
    return Error(ErrorCode::kTimeout, strprintf("long line stalled: no byte in %s (%s of it read)",
                                                secondsText(span).c_str(), sizeText(received).c_str()));
  }
  // At the pace of this span, the time the rest of the room takes to fill.
  const size_t toFill = room > received ? room - received : 0;
  // got is not zero here. With 64 KiB in the last 5 s and 128 KiB still to fill, this gives 10 s,
  // which fails if less than 10 s are left.
  const double fillSeconds = static_cast<double>(toFill) * std::chrono::duration<double>(span).count() / got;
  const double leftSeconds = std::chrono::duration<double>(deadline_ - now).count();
  if (fillSeconds > leftSeconds) {
    // Rounding the need up and the rest down keeps the two figures apart in the message: 10.2 s
    // against 10.1 s reads as 11 and 10.
    return Error(ErrorCode::kTimeout,
                 strprintf("long line too slow: %s in the last %s; at that pace its %s of room would fill in "
                           "%.0f s, with %.0f s of its %s left",
                           sizeText(got).c_str(), secondsText(span).c_str(), sizeText(room).c_str(),
                           std::ceil(fillSeconds), std::floor(leftSeconds), secondsText(rules_.lineTime).c_str()));
  }
  lastLook_ = now;
  receivedAtLastLook_ = received;
  return Error();
}

// Both times move together: with a look at 10 s, a 3 s pause and checks every 5 s, the next look
// falls at 18 s instead of 15 s.
void LongLinePace::pause(SteadyClock::duration d) {
  deadline_ += d;
  lastLook_ += d;
}

std::string sizeText(size_t bytes) {
  if (bytes < 1024) return strprintf("%zu bytes", bytes);
  if (bytes < (size_t{1} << 20)) return strprintf("%zu KiB", bytes >> 10);
  return strprintf("%zu MiB", bytes >> 20);
}

// Rounds to tenths first, so 4.96 s prints as "5 s" and not "5.0 s".
std::string secondsText(SteadyClock::duration d) {
  const double tenths = std::round(std::chrono::duration<double>(d).count() * 10);
  if (std::fmod(tenths, 10) == 0) return strprintf("%.0f s", tenths / 10);
  return strprintf("%.1f s", tenths / 10);
}

}  // namespace kestrel
