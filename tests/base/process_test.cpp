// Child processes: PATH lookup, the environment, captured and attached runs, and the clean
// state every child starts with.
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

// Sets an environment variable for the lifetime of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using test::TempDir;

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

TEST(Process, LookPathTakesExecutableFilesFromAbsoluteEntriesOnly) {
  TempDir tmp;
  const std::string first = tmp.path() + "/first", second = tmp.path() + "/second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second + "/kestrel-probe");  // a directory is skipped
  writeFile(first + "/kestrel-probe", "#!/bin/sh\n", 0644);        // not executable: skipped
  writeFile(tmp.path() + "/kestrel-probe", "#!/bin/sh\n", 0755);
  const std::string third = tmp.path() + "/third";
  std::filesystem::create_directories(third);
  writeFile(third + "/kestrel-probe", "#!/bin/sh\n", 0755);

  {
    // The relative entry names a directory holding an executable probe: never taken.
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    EnvOverride path("PATH", ":.:" + first + ":" + second + ":" + third);
    EXPECT_EQ(lookPath("kestrel-probe"), third + "/kestrel-probe");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
  }
  EnvOverride path("PATH", first + ":" + second);
  EXPECT_EQ(lookPath("kestrel-probe"), "");
}

TEST(Process, EnvironmentWithReplacesOneName) {
  EnvOverride a("KESTREL_PROBE", "old");
  EnvOverride b("KESTREL_PROBE_OTHER", "kept");
  const std::vector<std::string> env = environmentWith("KESTREL_PROBE", "new");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "KESTREL_PROBE=new");
  EXPECT_EQ(std::count(env.begin(), env.end(), "KESTREL_PROBE=old"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KESTREL_PROBE_OTHER=kept"), 1);
}

TEST(Process, RunCapturedGathersBothStreamsInOrderAndTheExitStatus) {
  ProcessOutput run =
      runCaptured("/bin/sh",
                  {"sh", "-c", "echo one; echo two >&2; echo \"in=$(wc -c)\"; echo \"$KESTREL_PROBE\"; exit 3"},
                  {"KESTREL_PROBE=given"});
  EXPECT_EQ(run.output, "one\ntwo\nin=0\ngiven\n");
  EXPECT_EQ(run.err.message(), "exit status 3");

  ProcessOutput ok = runCaptured("/bin/sh", {"sh", "-c", "printf done"}, {});
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.output, "done");

  ProcessOutput killed = runCaptured("/bin/sh", {"sh", "-c", "kill -9 $$"}, {});
  EXPECT_EQ(killed.err.message(), "signal: killed");
}

TEST(Process, RunCapturedReportsAProgramThatCannotStart) {
  ProcessOutput run = runCaptured("/nonexistent/kestrel-probe", {"kestrel-probe"}, {});
  EXPECT_EQ(run.err.message(), "fork/exec /nonexistent/kestrel-probe: No such file or directory");
  EXPECT_TRUE(run.err.is(ErrorCode::kNotFound));
  EXPECT_EQ(run.output, "");
}

// The status lines of /proc/self/status that a child sees, by name.
std::string statusLine(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

TEST(Process, ChildrenStartWithACleanState) {
  // A descriptor without close-on-exec, a blocked and an ignored signal on this side.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int fd = ::fcntl(opened, F_DUPFD, 100);  // far from what the child opens itself
  ::close(opened);
  ASSERT_GE(fd, 100);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &oldAction), 0);

  ProcessOutput status = runCaptured("/bin/cat", {"cat", "/proc/self/status"}, {});
  ProcessOutput fds = runCaptured("/bin/ls", {"ls", "/proc/self/fd"}, {});

  sigaction(SIGUSR2, &oldAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);

  ASSERT_FALSE(status.err) << status.err.message();
  const unsigned long blocked = std::stoul(statusLine(status.output, "SigBlk"), nullptr, 16);
  const unsigned long ignored = std::stoul(statusLine(status.output, "SigIgn"), nullptr, 16);
  EXPECT_EQ(blocked, 0ul);
  EXPECT_EQ(ignored & (1ul << (SIGUSR2 - 1)), 0ul);
  ASSERT_FALSE(fds.err) << fds.err.message();
  // 0, 1, 2 and the descriptor ls opened to read the directory; never ours.
  std::istringstream listed(fds.output);
  std::vector<int> open;
  for (int n; listed >> n;) open.push_back(n);
  EXPECT_EQ(std::count(open.begin(), open.end(), fd), 0) << fds.output;
  EXPECT_LE(open.size(), 4u) << fds.output;
}

TEST(Process, RunAttachedSearchesThePathAndReportsTheEnd) {
  EXPECT_FALSE(runAttached({"true"}));
  EXPECT_EQ(runAttached({"false"}).message(), "exit status 1");
  Error missing = runAttached({"kestrel-no-such-program"});
  EXPECT_EQ(missing.message(), "fork/exec kestrel-no-such-program: No such file or directory");
  EXPECT_TRUE(missing.is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Runs reexecWithHugePageHeap in a child with GLIBC_TUNABLES set to `tunables` (null:
// unset) towards `exe` = env(1). Gives what env printed, or "returned" when the call came
// back with the variable as it was, or "changed" when it came back with it changed.
std::string reexecOutcome(const char* tunables, const char* exe) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (tunables)
      ::setenv("GLIBC_TUNABLES", tunables, 1);
    else
      ::unsetenv("GLIBC_TUNABLES");
    char* argv[] = {const_cast<char*>("env"), nullptr};
    reexecWithHugePageHeap(exe, argv);
    const char* now = std::getenv("GLIBC_TUNABLES");
    const bool same = tunables ? (now && std::string(now) == tunables) : now == nullptr;
    std::fputs(same ? "returned" : "changed", stdout);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text == "returned" || text == "changed") return text;
  size_t at = text.find("GLIBC_TUNABLES=");
  if (at == std::string::npos) return "no GLIBC_TUNABLES";
  return text.substr(at, text.find('\n', at) - at);
}

TEST(Process, ReexecutionAddsTheHugePageTunableOnceAndOnlyWhereItApplies) {
  std::string mode;
  std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
  if (mode.find("[madvise]") == std::string::npos) {
    // Huge pages are given to every heap or to none: nothing to ask for.
    EXPECT_EQ(reexecOutcome(nullptr, "/usr/bin/env"), "returned");
    GTEST_SKIP() << "transparent huge pages are not in madvise mode here: " << mode;
  }
  EXPECT_EQ(reexecOutcome(nullptr, "/usr/bin/env"), "GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
  EXPECT_EQ(reexecOutcome("glibc.malloc.check=0", "/usr/bin/env"),
            "GLIBC_TUNABLES=glibc.malloc.check=0:glibc.malloc.hugetlb=1");
  // Already named (so also after the re-execution): no second one.
  EXPECT_EQ(reexecOutcome("glibc.malloc.hugetlb=0", "/usr/bin/env"), "returned");
  // A failed exec leaves the environment as it was.
  EXPECT_EQ(reexecOutcome(nullptr, "/nonexistent/program"), "returned");
  EXPECT_EQ(reexecOutcome("glibc.malloc.check=0", "/nonexistent/program"), "returned");
}

}  // namespace
}  // namespace kestrel
