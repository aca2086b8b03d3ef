// Helpers for tests that run the real gpg: a private temporary area, environment
// overrides, a look at leftover temporary directories and gpg-agent processes, and a
// guard that stops the agents of node homes.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "pgp/identity.h"
#include "support/base/temp_dir.h"

namespace kestrel::test {

// Sets an environment variable for the lifetime of the object (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory that serves as TMPDIR while the object lives, so that leftovers of
// the code under test can be counted without seeing other programs' files.
class PrivateTempArea {
 public:
  PrivateTempArea() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pgptest-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    env_.emplace("TMPDIR", path_.c_str());
  }
  ~PrivateTempArea() {
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<ScopedEnv> env_;
};

// Names in dir that begin with "kestrel-".
inline std::vector<std::string> kestrelEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("kestrel-", 0) == 0) names.push_back(name);
  }
  return names;
}

// The --homedir arguments of the gpg-agent processes that are alive (zombies excluded).
inline std::vector<std::string> liveAgentHomes() {
  std::vector<std::string> homes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return homes;
  while (dirent* d = ::readdir(proc)) {
    std::string pid = d->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end while it is read: plain reads just stop there.
    std::string raw;
    int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::vector<std::string> argv;
    std::stringstream ss(raw);
    for (std::string arg; std::getline(ss, arg, '\0');) argv.push_back(arg);
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != "gpg-agent") continue;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--homedir") homes.push_back(argv[i + 1]);
    }
  }
  ::closedir(proc);
  return homes;
}

// The live gpg-agents whose home lies under dir. An agent that was just told to stop
// takes a moment to go, longer on a busy machine, so an answer that is not empty is
// re-checked until `limit` has passed (a generous bound: an empty answer ends it at once).
inline std::vector<std::string> agentsUnder(const std::string& dir,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> found;
  for (;;) {
    found.clear();
    for (const auto& h : liveAgentHomes()) {
      if (h.rfind(dir, 0) == 0) found.push_back(h);
    }
    if (found.empty() || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return found;
}

// Stops the gpg-agents of the node homes in these data directories when it goes, and
// waits until they are gone: a program killed by its guard (a test that ended early)
// cannot stop its own agent. Declared after the temporary directory and before the
// programs, so that the programs end first, then their agents, then the homes go.
class AgentStopper {
 public:
  explicit AgentStopper(std::vector<std::string> dataDirs) : dataDirs_(std::move(dataDirs)) {}
  ~AgentStopper() {
    for (const auto& d : dataDirs_) {
      const std::string home = d + "/gpg-node-identity";
      if (!std::filesystem::exists(home)) continue;
      (void)kestrel::stopAgent(home);  // checked below: the agent must be gone
      const auto left = agentsUnder(home);
      EXPECT_TRUE(left.empty()) << "gpg-agent still running for " << left.front();
    }
  }
  AgentStopper(const AgentStopper&) = delete;
  AgentStopper& operator=(const AgentStopper&) = delete;

 private:
  std::vector<std::string> dataDirs_;
};

// Writes an executable shell script.
inline void writeScript(const std::string& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace kestrel::test
