// Collects the messages of the shared logger (base/log.h) while alive, for tests that
// assert on what was logged. Only one capture at a time: it replaces the logger's sink and
// removes it when destroyed. Its methods are thread-safe (the logger calls from any thread).
//
//   test::LogCapture log;
//   ... run the code under test ...
//   EXPECT_EQ(log.count("Mined block"), 1u);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kestrel::test {

// Collects the messages of the shared logger while alive.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(m);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrel::test
