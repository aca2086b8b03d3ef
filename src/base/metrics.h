// Process-wide metrics and their Prometheus text exposition format (version 0.0.4):
// counters and histograms that the code updates as things happen, families of them keyed
// by label values, and a writer for the samples that are read only when asked for (gauges
// such as the chain height, and the process's own resident memory, CPU time, open files
// and start time).
//
//   static CounterFamily& accepted = metrics().counters("kestrel_blocks_accepted_total",
//       "Blocks appended to the chain.", {"engine", "source"});
//   accepted.with({"bitcoin", "mined"}).inc();
//
//   MetricsText text;
//   text.gauge("kestrel_block_height", "Height of the chain's newest block.", height);
//   metrics().writeTo(text);
//   appendProcessMetrics(text);
//   reply(text.str());
//
// Thread-safe: counters and histograms are updated with atomics; a family's map of label
// values is guarded by its own mutex and its members never move, so a reference from
// with() stays valid for the life of the process. Families are never removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace kestrel {

// The content type of the text format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Builds one exposition: each family's "# HELP" and "# TYPE" lines, then its samples.
// Families are written in the order they are begun; a family's samples must follow it.
class MetricsText {
 public:
  // Begins a family; type is "counter", "gauge", "histogram" or "untyped".
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample: name, label pairs (values escaped here) and value.
  void sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels, double value);
  // A family with one unlabelled sample.
  void gauge(std::string_view name, std::string_view help, double value);
  void counter(std::string_view name, std::string_view help, double value);

  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// The shortest text that reads back as the same double; integers without a fraction,
// "+Inf", "-Inf" and "NaN" as the format spells them.
std::string formatMetricValue(double v);

class Counter {
 public:
  void inc(uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }
  const std::vector<double>& bounds() const { return bounds_; }
  // Observations at most bounds()[i] (cumulative).
  uint64_t cumulative(size_t i) const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// A counter per combination of label values.
class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labels);
  // The counter of these label values (as many as the family has labels), made at zero
  // when new.
  Counter& with(const std::vector<std::string>& values);
  void writeTo(MetricsText& text) const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  mutable Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> members_ GUARDED_BY(mu_);
};

// A histogram per combination of label values, all with the same buckets.
class HistogramFamily {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds);
  Histogram& with(const std::vector<std::string>& values);
  void writeTo(MetricsText& text) const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;
  mutable Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> members_ GUARDED_BY(mu_);
};

// The families of the process, in the order they were first asked for.
class MetricsRegistry {
 public:
  // The family of that name, made on the first call; later calls return the same family
  // (their help, labels and buckets are those of the first call).
  CounterFamily& counters(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  HistogramFamily& histograms(const std::string& name, const std::string& help, std::vector<std::string> labels,
                              std::vector<double> bounds);
  void writeTo(MetricsText& text) const;

 private:
  // Taken before the lock of any family (writeTo holds it while each family writes).
  mutable Mutex mu_;
  std::vector<std::unique_ptr<CounterFamily>> counters_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<HistogramFamily>> histograms_ GUARDED_BY(mu_);
};

// The process's registry.
MetricsRegistry& metrics();

// Buckets for durations in seconds, from 5 ms to 5 minutes.
std::vector<double> durationBuckets();

// The standard process metrics, read from /proc at the call: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds (the start time is when the program was loaded). A
// value that cannot be read is left out.
void appendProcessMetrics(MetricsText& text);

}  // namespace kestrel
