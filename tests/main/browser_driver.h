// Helpers of the dashboard's browser test: a child process (the browser driver, npm) with
// pipes on its standard input and output, playwright-core installed into the build tree,
// the driver's phase reports read as JSON, and a block's local time as the page writes it.
//
// Example:
//   Child browser({node, script, url}, true);
//   json::Value report;
//   if (readPhase(browser, "loaded", report)) EXPECT_EQ(textOf(report, "title"), "...");
//
// Ownership: a Child owns its process and pipe ends; its destructor ends the process
// (terminate, then kill) and reaps it if it is still running.
// Thread-safety: none; a Child is used by one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "consensus/json.h"
#include "support/base/paths.h"

extern char** environ;

namespace kestrel {

inline std::string findOnPath(const std::string& name) {
  namespace fs = std::filesystem;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// A child process with pipes on its standard input and output; killed and reaped on
// destruction if it is still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    spawned_ = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      toChild_ = in[1];
      fromChild_ = out[0];
    }
  }
  ~Child() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (spawned_ && !reaped_) {
      // A terminate signal lets the driver close its browser; a kill follows if it hangs.
      ::kill(pid_, SIGTERM);
      if (wait(std::chrono::seconds(30)) == -1 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool spawned() const { return spawned_; }

  // The next line of output, or "" when none came in time.
  std::string readLine(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void writeLine(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(toChild_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Waits for the exit status (-1 after the limit, when the child is killed).
  int wait(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool spawned_ = false, reaped_ = false;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

// playwright-core in <build>/browser-test, installed from the npm registry when missing.
inline std::string playwrightDir() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(kestrel::test::binaryPath()).parent_path() / "browser-test";
  if (fs::exists(dir / "node_modules" / "playwright-core" / "package.json")) return dir.string();
  fs::create_directories(dir);
  Child npm({"npm", "install", "--prefix", dir.string(), "--no-audit", "--no-fund", "--loglevel=error",
             "playwright-core"},
            false);
  if (!npm.spawned() || npm.wait(std::chrono::seconds(400)) != 0) return "";
  return fs::exists(dir / "node_modules" / "playwright-core" / "package.json") ? dir.string() : "";
}

inline std::string textOf(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m.text;
  return "<absent>";
}
inline const json::Value* memberOf(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}
inline std::vector<std::string> textsOf(const json::Value& v, const std::string& key) {
  std::vector<std::string> out;
  if (const json::Value* list = memberOf(v, key))
    for (const json::Value& item : list->items) out.push_back(item.text);
  return out;
}
// Every entry of `key` that does not start with `except` (empty: none excepted).
inline std::vector<std::string> textsExcept(const json::Value& v, const std::string& key, const std::string& except) {
  std::vector<std::string> out;
  for (const std::string& t : textsOf(v, key))
    if (except.empty() || t.rfind(except, 0) != 0) out.push_back(t);
  return out;
}
inline std::vector<std::vector<std::string>> rowsOf(const json::Value& v, const std::string& key = "rows") {
  std::vector<std::vector<std::string>> rows;
  if (const json::Value* r = memberOf(v, key))
    for (const json::Value& row : r->items) {
      rows.emplace_back();
      for (const json::Value& cell : row.items) rows.back().push_back(cell.text);
    }
  return rows;
}

// The driver's report of `phase`; false (with the failure recorded) when another line or
// none came. The driver's own waits end within a minute or two each and are reported as an
// "error" phase, so the limit here, well beyond them, only catches a driver that hangs.
inline bool readPhase(Child& browser, const std::string& phase, json::Value& out) {
  std::string line = browser.readLine(std::chrono::seconds(300));
  auto v = json::parse(line);
  if (v.err) {
    ADD_FAILURE() << "no answer from the browser for phase " << phase << ": " << line;
    return false;
  }
  out = v.value;
  if (textOf(out, "phase") != phase) {
    ADD_FAILURE() << "expected phase " << phase << ", got: " << line;
    return false;
  }
  return true;
}

// The local date and time of a block, as the page writes it.
inline std::string localClock(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace kestrel
