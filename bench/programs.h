// Running the built program from a benchmark: a writable copy of the 30,000-block fixture,
// free loopback ports, starting the program with its output discarded, and waiting for it
// with what it used (CPU, page faults). Header-only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/base/paths.h"

extern char** environ;

namespace kestrel::bench {

namespace fs = std::filesystem;

// A writable copy of the fixture, made once per process and removed at exit.
inline const std::string& fixtureCopy() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) return std::string();
    const std::string data = std::string(made) + "/data";
    std::error_code ec;
    fs::copy(kestrel::test::fixturesDir() + "/chain-30000", data, fs::copy_options::recursive, ec);
    if (ec) return std::string();
    fs::permissions(data, fs::perms::owner_all, ec);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::path(fixtureCopy()).parent_path(), ignored);
    });
    return data;
  }();
  return dir;
}

// A loopback port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Starts the program with output to /dev/null, or its standard error to `stderrFd` when that
// is not -1; -1 when it could not be started.
inline pid_t spawnProgram(std::vector<std::string> args, int stderrFd = -1) {
  args.insert(args.begin(), kestrel::test::binaryPath());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (stderrFd < 0) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, kestrel::test::binaryPath().c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What a finished child used.
struct ChildUse {
  int status = -1;   // the exit status, or 128 + the signal
  double cpuMs = 0;  // user and system
  long minorFaults = 0;
};

inline ChildUse waitUse(pid_t pid) {
  int ws = 0;
  rusage ru{};
  while (::wait4(pid, &ws, 0, &ru) < 0) {
  }
  ChildUse u;
  u.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  u.cpuMs = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  u.minorFaults = ru.ru_minflt;
  return u;
}

inline int waitExit(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace kestrel::bench
