// One run of the Kestrel-Core executable as a child process, for tests of whole commands
// and nodes: standard input empty, standard output and error in files of a directory the
// test owns, and a bounded wait for the end. Header-only.
//
//   test::Program p(tmp.path(), {"validate", "--data", dir});
//   ASSERT_TRUE(test::exitedWith(p.wait(), 0)) << p.err();
//
// The destructor kills a program (or its process group) that has not been waited for.
// One object belongs to one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/base/temp_dir.h"
#include "support/base/bounded_wait.h"
#include "support/base/paths.h"

extern char** environ;

namespace kestrel::test {

class Program {
 public:
  // ownGroup: the program leads a process group of its own, so that killGroup() ends it
  // together with the helpers it started (gpg), as a service manager would. cwd: the
  // program's working directory (empty: the test's own).
  Program(const std::string& dir, std::vector<std::string> args, bool ownGroup = false, const std::string& cwd = "")
      : Program(dir, kestrel::test::binaryPath(), std::move(args), std::nullopt, ownGroup, cwd) {}
  // Another executable (a path), with `environment` ("NAME=value" entries) in place of this
  // process's own when given.
  Program(const std::string& dir, const std::string& binary, std::vector<std::string> args,
          std::optional<std::vector<std::string>> environment, bool ownGroup = false, const std::string& cwd = "")
      : out_(dir + "/out"), err_(dir + "/err"), group_(ownGroup) {
    static int serial = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_ += tag;
    err_ += tag;
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    if (environment) {
      for (std::string& e : *environment) cenv.push_back(e.data());
      cenv.push_back(nullptr);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (group_) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, &attr, cargv.data(), environment ? cenv.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(group_ ? -pid_ : pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The wait status once the program ended within limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (status_ || pid_ <= 0) return status_;
    test::waitUntil(
        [&] {
          int ws = 0;
          if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // `sig` to the whole process group (needs ownGroup), as a terminal's Ctrl-C would.
  void signalGroup(int sig) {
    if (pid_ > 0 && !status_ && group_) ::kill(-pid_, sig);
  }
  // SIGKILL to the whole process group (needs ownGroup), then waits for the program.
  std::optional<int> killGroup() {
    if (pid_ > 0 && !status_ && group_) ::kill(-pid_, SIGKILL);
    return wait();
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return readAll(out_); }
  std::string err() const { return readAll(err_); }

 private:
  std::string out_, err_;
  bool group_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline bool exitedWith(std::optional<int> ws, int code) { return ws && WIFEXITED(*ws) && WEXITSTATUS(*ws) == code; }

}  // namespace kestrel::test
