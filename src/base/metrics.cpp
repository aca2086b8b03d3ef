/*
 * Renders Prometheus text from two sources: atomics raised as events happen, and process figures
 * gathered mostly from /proc and system calls while writing. The registry finds families by name
 * and a family finds its members by label values, creating either on first use and handing out
 * references that callers may keep. Writing follows the same path down, taking the registry's lock
 * and then each family's in turn, and appends to one MetricsText buffer. Updates through a
 * reference already in hand take no lock, so the text is not a snapshot of a single instant.
 */
#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrel {

namespace {

// Label values escape backslash, double quote and line feed; help texts backslash and
// line feed.
std::string escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Pairing stops at the shorter list: two names with one value give one pair, and the second name
// is left out of the sample.
std::vector<std::pair<std::string, std::string>> zipLabels(const std::vector<std::string>& names,
                                                           const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) out.emplace_back(names[i], values[i]);
  return out;
}

}  // namespace

std::string formatMetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a format argument to_chars picks the shortest text that parses back to the same
  // double, and it ignores the locale, so the decimal point is a dot everywhere: 0.25 gives "0.25"
  // and 5.0 gives "5".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// ---------------------------------------------------------------- text

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escape(help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsText::sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels,
                         double value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"";
      out_ += escape(labels[i].second, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += formatMetricValue(value);
  out_ += '\n';
}

void MetricsText::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

void MetricsText::counter(std::string_view name, std::string_view help, double value) {
  family(name, "counter", help);
  sample(name, {}, value);
}

// ---------------------------------------------------------------- histogram

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // The array's length comes from bounds_, which must therefore stay declared before buckets_. The
  // one extra slot counts values above the last bound.
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::observe(double v) {
  // Finds the first bound that v does not exceed; bounds are inclusive. With bounds {1, 5}, 5 goes
  // to slot 1 and 7 to slot 2, the extra one.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  // These are three separate relaxed updates, so a concurrent reader may see the bucket raised but
  // not yet the sum or the count. HistogramFamily::writeTo caps its buckets for that reason.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Histogram::cumulative(size_t i) const {
  // With bounds {1, 5} and slots holding 2, 3 and 4, i = 0 gives 2, i = 1 gives 5 and i = 2 gives
  // 9, the extra slot included. A larger i gives 9 too.
  uint64_t n = 0;
  for (size_t j = 0; j <= i && j <= bounds_.size(); ++j) n += buckets_[j].load(std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------- families

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

Counter& CounterFamily::with(const std::vector<std::string>& values) {
  MutexLock lock(mu_);
  // Indexing inserts an empty pointer for a new combination, filled before the lock is released,
  // so no other thread meets a null member. The map owns pointers, so the returned reference
  // outlasts the lock and later insertions. The order of the values matters: {"a", "b"} and {"b",
  // "a"} are two members.
  std::unique_ptr<Counter>& slot = members_[values];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

void CounterFamily::writeTo(MetricsText& text) const {
  // The lock keeps with() from inserting during the walk, but holders of a Counter reference go on
  // counting meanwhile.
  MutexLock lock(mu_);
  text.family(name_, "counter", help_);
  // An unlabelled counter is written even before its first count.
  if (labels_.empty() && members_.empty()) text.sample(name_, {}, 0);
  for (const auto& [values, counter] : members_)
    text.sample(name_, zipLabels(labels_, values), static_cast<double>(counter->value()));
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> labels,
                                 std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), bounds_(std::move(bounds)) {}

Histogram& HistogramFamily::with(const std::vector<std::string>& values) {
  MutexLock lock(mu_);
  std::unique_ptr<Histogram>& slot = members_[values];
  // The bounds are copied into each member, so every histogram here has exactly the buckets that
  // writeTo walks through.
  if (!slot) slot = std::make_unique<Histogram>(bounds_);
  return *slot;
}

void HistogramFamily::writeTo(MetricsText& text) const {
  MutexLock lock(mu_);
  text.family(name_, "histogram", help_);
  auto write = [&](const std::vector<std::pair<std::string, std::string>>& labels, const Histogram* h) {
    // Read the total first: buckets counted after it can only be as many or more, and the
    // +Inf bucket is the total itself, so the buckets never exceed it.
    const uint64_t count = h ? h->count() : 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
      auto withLe = labels;
      withLe.emplace_back("le", formatMetricValue(bounds_[i]));
      // If count was read as 10 and another observation lands before this sum, cumulative may give
      // 11; 10 is written, so no bucket exceeds +Inf.
      uint64_t n = h ? h->cumulative(i) : 0;
      text.sample(name_ + "_bucket", withLe, static_cast<double>(n < count ? n : count));
    }
    auto inf = labels;
    inf.emplace_back("le", "+Inf");
    text.sample(name_ + "_bucket", inf, static_cast<double>(count));
    text.sample(name_ + "_sum", labels, h ? h->sum() : 0);
    text.sample(name_ + "_count", labels, static_cast<double>(count));
  };
  // A null histogram makes the lambda write zeros for the buckets, sum and count, so an unlabelled
  // family has its series before the first observation. A labelled family without members writes
  // only its heading, as its label values are not known yet.
  if (labels_.empty() && members_.empty()) write({}, nullptr);
  for (const auto& [values, h] : members_) write(zipLabels(labels_, values), h.get());
}

CounterFamily& MetricsRegistry::counters(const std::string& name, const std::string& help,
                                         std::vector<std::string> labels) {
  MutexLock lock(mu_);
  for (auto& f : counters_)
    if (f->name() == name) return *f;
  // The vector holds pointers, so its growth does not move a family, and references returned
  // earlier stay valid.
  counters_.push_back(std::make_unique<CounterFamily>(name, help, std::move(labels)));
  return *counters_.back();
}

HistogramFamily& MetricsRegistry::histograms(const std::string& name, const std::string& help,
                                             std::vector<std::string> labels, std::vector<double> bounds) {
  MutexLock lock(mu_);
  for (auto& f : histograms_)
    if (f->name() == name) return *f;
  histograms_.push_back(std::make_unique<HistogramFamily>(name, help, std::move(labels), std::move(bounds)));
  return *histograms_.back();
}

void MetricsRegistry::writeTo(MetricsText& text) const {
  MutexLock lock(mu_);
  for (const auto& f : counters_) f->writeTo(text);
  for (const auto& f : histograms_) f->writeTo(text);
}

MetricsRegistry& metrics() {
  // Never destroyed: threads of a stopping node may still count while the process exits.
  static MetricsRegistry* registry = new MetricsRegistry();
  return *registry;
}

std::vector<double> durationBuckets() {
  // Must stay ascending, because observe() stops at the first bound not exceeded: 7 s lands in the
  // bucket for 10.
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
}

// ---------------------------------------------------------------- the process

namespace {
// Text that does not begin with a number gives 0 instead of an error.
double num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// When the program was loaded: a sandboxed service may not read the boot time that the
// kernel's own start time counts from (/proc/stat).
const double processStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}  // namespace

void appendProcessMetrics(MetricsText& text) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() > 21) {
      // Field n of the file sits at f[n - 3]. Both times are in clock ticks: 250 user and 50
      // system ticks at 100 per second give 3 seconds.
      const double cpu = (num(f[11]) + num(f[12])) / ticks;
      text.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu);
      text.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", num(f[20]));
      // The kernel gives the resident size in pages, unlike the virtual size above, which is
      // already in bytes: 1000 pages of 4096 bytes give 4096000.
      text.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", num(f[21]) * page);
    }
  }
  text.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", processStart);
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double open = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries. With descriptors 0, 1 and 2 open, the directory's own
      // makes the count 4, and 3 is written.
      if (e->d_name[0] != '.') open += 1;
    }
    ::closedir(d);
    text.gauge("process_open_fds", "Number of open file descriptors.", open - 1);  // less the one reading
  }
  rlimit rl{};
  // An unlimited setting has no number to report, so the sample is left out, as it is when the
  // call fails.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    text.gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(rl.rlim_cur));
  }
}

}  // namespace kestrel
