// The metrics registry and its Prometheus text format.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/metrics.h"

namespace kestrel {
namespace {

// Checks metrics mainly through the text they produce. A family hands out one counter or histogram
// per set of label values, writeTo appends its lines to a MetricsText, and a registry writes the
// families it holds. The remaining tests cover concurrent counting, number formatting and the
// process metrics.
TEST(Metrics, CountersAndGaugesWriteHelpTypeAndEscapedLabels) {
  CounterFamily family("t_requests_total", "Requests, by route.\nSecond line \\ here.", {"route", "status"});
  family.with({"/status", "200"}).inc(3);
  family.with({"a\"b\\c\nd", "404"}).inc();
  MetricsText text;
  family.writeTo(text);
  text.gauge("t_height", "Height.", 12);
  text.gauge("t_ratio", "A ratio.", 0.25);
  EXPECT_EQ(text.str(),
            "# HELP t_requests_total Requests, by route.\\nSecond line \\\\ here.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/status\",status=\"200\"} 3\n"
            "t_requests_total{route=\"a\\\"b\\\\c\\nd\",status=\"404\"} 1\n"
            "# HELP t_height Height.\n"
            "# TYPE t_height gauge\n"
            "t_height 12\n"
            "# HELP t_ratio A ratio.\n"
            "# TYPE t_ratio gauge\n"
            "t_ratio 0.25\n");
}

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  HistogramFamily family("t_seconds", "Durations.", {}, {0.125, 1});
  Histogram& h = family.with({});
  // Bounds are inclusive and each bucket contains the smaller ones: 0.0625 and 0.125 give 2 at
  // le="0.125", 0.5 makes 3 at le="1", and 2.0 counts only in +Inf, making 4. The values are exact
  // binary fractions, so the sum is exactly 2.6875.
  for (double v : {0.0625, 0.125, 0.5, 2.0}) h.observe(v);
  MetricsText text;
  family.writeTo(text);
  EXPECT_EQ(text.str(),
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.125\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 3\n"
            "t_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_seconds_sum 2.6875\n"
            "t_seconds_count 4\n");
}

TEST(Metrics, AnUnlabelledFamilyIsWrittenBeforeItsFirstEventAndTheRegistryKeepsOneFamilyPerName) {
  MetricsRegistry registry;
  CounterFamily& a = registry.counters("t_events_total", "Events.");
  CounterFamily& b = registry.counters("t_events_total", "Another help.");
  // The name alone identifies a family: a different help text still returns the existing object.
  EXPECT_EQ(&a, &b);
  registry.histograms("t_wait_seconds", "Waits.", {}, {1});
  MetricsText text;
  registry.writeTo(text);
  // Without labels there is a single possible series, so it can be written as 0 before it is first
  // used.
  EXPECT_NE(text.str().find("t_events_total 0\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("t_wait_seconds_count 0\n"), std::string::npos) << text.str();
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  CounterFamily family("t_total", "Counts.", {"worker"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&family] {
      // Calls with() on every round, so the threads contend on the label lookup as well as on the
      // increment. Four threads of 10000 rounds must give exactly 40000.
      for (int i = 0; i < 10000; ++i) family.with({"all"}).inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(family.with({"all"}).value(), 40000u);
}

TEST(Metrics, ValuesReadBackAsTheSameNumbers) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"}, {42, "42"}, {1e21, "1e+21"}, {0.1, "0.1"}, {-3.5, "-3.5"}, {1.0 / 0.0, "+Inf"}};
  // Expects short text, such as 0.1 without the digits of its binary approximation, and +Inf for
  // the infinity that 1.0 / 0.0 yields.
  for (const Case& c : cases) EXPECT_EQ(formatMetricValue(c.value), c.text) << c.value;
}

TEST(Metrics, TheProcessMetricsAreThere) {
  MetricsText text;
  appendProcessMetrics(text);
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                           "process_start_time_seconds ", "process_max_fds ", "process_virtual_memory_bytes "}) {
    // The leading line feed and the space ending each name match only a sample line; the name in a
    // HELP or TYPE line follows a space instead.
    EXPECT_NE(text.str().find(std::string("\n") + name), std::string::npos) << name << "\n" << text.str();
  }
}

}  // namespace
}  // namespace kestrel
