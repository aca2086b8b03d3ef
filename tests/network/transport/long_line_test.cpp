// The pace a long line must keep, looked at with made-up times: stalls, crawls and lines
// past their time end; lines that keep a pace that fills their room in time go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/transport/long_line.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

TEST(LongLinePace, LooksAtStallsCrawlsAndTime) {
  struct Look {
    std::chrono::milliseconds at;  // since the line became long
    size_t received;
    size_t room;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds pausedAtStart;  // the reader waited for room at first
    std::vector<Look> looks;
    std::string error;  // the failure of the last look; empty: every look passes
  };
  // Lines found long with 64 KiB read, 60 s to be whole, a look every 5 s.
  const Case cases[] = {
      {"keeps coming", 0ms, {{5s, 1 * MiB, 1 * MiB}, {10s, 2 * MiB, 2 * MiB}, {15s, 3 * MiB, 4 * MiB}}, ""},
      {"a look before its time checks nothing", 0ms, {{4900ms, 64 * KiB, 128 * KiB}}, ""},
      {"stops", 0ms, {{5s, 64 * KiB, 128 * KiB}}, "long line stalled: no byte in 5 s (64 KiB of it read)"},
      {"stops later",
       0ms,
       {{5s, 1 * MiB, 1 * MiB}, {10s, 1 * MiB, 2 * MiB}},
       "long line stalled: no byte in 5 s (1 MiB of it read)"},
      {"crawls after a burst that grew its room",
       0ms,
       {{5s, 4500 * KiB, 8 * MiB}, {10s, 4510 * KiB, 8 * MiB}},
       "long line too slow: 10 KiB in the last 5 s; at that pace its 8 MiB of room would fill in 1841 s, with 50 s of "
       "its 60 s left"},
      // 3,362 KiB at 66 KiB/s take 50.9 s, with 50 s left; 3,352 KiB at 68 KiB/s, 49.3 s.
      {"just too slow",
       0ms,
       {{5s, 4500 * KiB, 8 * MiB}, {10s, 4830 * KiB, 8 * MiB}},
       "long line too slow: 330 KiB in the last 5 s; at that pace its 8 MiB of room would fill in 51 s, with 50 s"},
      {"just in time", 0ms, {{5s, 4500 * KiB, 8 * MiB}, {10s, 4840 * KiB, 8 * MiB}}, ""},
      {"not whole in its time",
       0ms,
       {{5s, 1 * MiB, 2 * MiB}, {30s, 6 * MiB, 8 * MiB}, {59s, 12 * MiB - 1, 12 * MiB}, {60s, 12 * MiB - 1, 12 * MiB}},
       "long line not whole within 60 s (11 MiB of it read)"},
      // Time spent waiting for room counts for neither the line's time nor a look's span.
      {"a wait for room is not the peer's time",
       20s,
       {{25s, 128 * KiB, 128 * KiB}, {70s, 11 * MiB, 12 * MiB}, {79s, 12 * MiB - 1, 12 * MiB}},
       ""},
      {"and the line's time runs out later by as much",
       20s,
       {{25s, 1 * MiB, 1 * MiB}, {80s, 2 * MiB, 2 * MiB}},
       "long line not whole within 60 s (2 MiB of it read)"},
  };
  const LongLineRules rules{60s, 5s};
  const SteadyTime start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LongLinePace pace(rules, start, 64 * KiB);
    if (c.pausedAtStart > 0ms) pace.pause(c.pausedAtStart);
    for (size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      Error err = pace.look(start + l.at, l.received, l.room);
      if (i + 1 < c.looks.size() || c.error.empty()) {
        EXPECT_FALSE(err) << "look " << i << ": " << err.message();
        continue;
      }
      ASSERT_TRUE(err.is(ErrorCode::kTimeout)) << err.message();
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(LongLinePace, TheNextLookIsNeverAfterTheLinesEnd) {
  LongLinePace pace(LongLineRules{7s, 5s}, SteadyTime{}, 0);
  EXPECT_EQ(pace.nextLook(), SteadyTime{} + 5s);
  EXPECT_FALSE(pace.look(SteadyTime{} + 5s, 100, 128));
  EXPECT_EQ(pace.nextLook(), SteadyTime{} + 7s);
  pace.pause(1s);
  EXPECT_EQ(pace.nextLook(), SteadyTime{} + 8s);
}

TEST(LongLineText, SizesAndSeconds) {
  EXPECT_EQ(sizeText(0), "0 bytes");
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1024), "1 KiB");
  EXPECT_EQ(sizeText(MiB - 1), "1023 KiB");
  EXPECT_EQ(sizeText(12 * MiB + 5), "12 MiB");
  EXPECT_EQ(secondsText(5s), "5 s");
  EXPECT_EQ(secondsText(200ms), "0.2 s");
  EXPECT_EQ(secondsText(1003ms), "1 s");
  EXPECT_EQ(secondsText(1260ms), "1.3 s");
}

}  // namespace
}  // namespace kestrel
