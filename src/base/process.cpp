// Child processes through posix_spawn: PATH lookup, the clean child state, a captured run
// and an attached run.
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace kestrel {

namespace {

// Describes a wait status that is not a clean exit with status 0.
std::string exitText(int status) {
  // A child that ends with exit(2) gives "exit status 2" here.
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* desc = ::strsignal(WTERMSIG(status));
    // strsignal's text starts with a capital, so a child ended by SIGKILL yields "Killed", which
    // is lowered to "signal: killed".
    std::string text = desc != nullptr ? desc : "signal " + std::to_string(WTERMSIG(status));
    return "signal: " + asciiLower(text);
  }
  return "exit status unknown";
}

// Waits for the child, retrying when a signal interrupts the wait. The wait status is
// turned into the run's outcome.
Error waitFor(pid_t pid) {
  int status = 0;
  // No WUNTRACED flag is passed, so a stopped child does not end the wait and status describes a
  // finished one. Giving up on EINTR would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait");
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return Error(exitText(status));
  return Error();
}

// posix_spawn's file actions and attributes, destroyed with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    // The attributes are initialised only once the file actions are. The two flags record how far
    // this got, so the destructor destroys exactly what was set up.
    actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
    attrReady_ = actionsReady_ && posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (attrReady_) posix_spawnattr_destroy(&attr_);
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would destroy the same spawn objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ready() const { return actionsReady_ && attrReady_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // The clean child state: nothing but the three standard descriptors reaches the child,
  // which starts with no blocked signals and default dispositions.
  void cleanChildState() {
    // File actions run in the order they were added, so this has to come after any dup2 from a
    // higher descriptor. runCaptured adds its dup2 calls first, while the pipe is still open in
    // the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // posix_spawn ignores the mask and the default set stored above unless these flags ask for
    // them.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsReady_ = false;
  bool attrReady_ = false;
};

// argv as the NULL-terminated array exec wants; the strings must outlive it.
std::vector<char*> cArray(const std::vector<std::string>& strings) {
  // Only pointers into the strings are stored; the cast is there because the exec interface takes
  // char* although it does not modify the text.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string pathList = env != nullptr ? env : "";
  size_t start = 0;
  // The bound is <= so that an empty last entry is visited too; start then becomes size + 1 and
  // ends the loop. With ":/usr/bin" the first entry spans 0 to 0 and is skipped, and the second
  // starts at 1.
  while (start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string::npos) end = pathList.size();
    std::string dir = pathList.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Directories usually carry execute permission, so access() alone would accept one that has
    // the right name.
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  // The '=' belongs to the prefix so that only the exact name matches: "LC" does not drop
  // "LC_ALL=C".
  const std::string prefix = name + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

ProcessOutput runCaptured(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  ProcessOutput out;
  std::vector<char*> args = cArray(argv);
  std::vector<char*> envp = cArray(env);

  int fds[2];
  // Close-on-exec keeps the write end out of programs that other threads start meanwhile. Such a
  // program would hold the pipe open and delay the end of file awaited below.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = Error::fromErrno(errno, "pipe");
    return out;
  }
  pid_t pid = 0;
  int rc = 0;
  {
    SpawnSetup setup;
    if (!setup.ready()) {
      rc = ENOMEM;
    } else {
      posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
      // dup2 leaves close-on-exec off on the new descriptor, so 1 and 2 survive the exec while the
      // pipe's own descriptors do not.
      posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 1);
      posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 2);
      setup.cleanChildState();
      // posix_spawn returns its error number instead of setting errno, which is why rc is what
      // gets reported.
      rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), envp.data());
    }
  }
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.err = Error::fromErrno(rc, "fork/exec " + path);
    return out;
  }

  char buf[16384];
  // The pipe is drained before the wait: a child with more output than the pipe holds would block
  // in write and never exit. End of file needs every write end closed, the parent's included, so a
  // background process that inherited it keeps this loop going.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the child's exit status below still decides the outcome
    }
    if (n == 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  out.err = waitFor(pid);
  return out;
}

Error runAttached(const std::vector<std::string>& argv) {
  std::vector<char*> args = cArray(argv);
  pid_t pid = 0;
  int rc = 0;
  {
    SpawnSetup setup;
    if (!setup.ready()) return Error::fromErrno(ENOMEM, "fork/exec " + argv[0]);
    // With no other file actions added, descriptors 0 to 2 pass to the child unchanged.
    setup.cleanChildState();
    rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  }
  if (rc != 0) return Error::fromErrno(rc, "fork/exec " + argv[0]);
  return waitFor(pid);
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // A hard limit of 4,096 gives 4,096, while an unlimited one gives 1,048,576. Only the soft limit
  // is raised, which needs no privilege.
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : std::min<rlim_t>(lim.rlim_max, rlim_t{1} << 20);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void reexecWithHugePageHeap(const char* exe, char** argv) {
  constexpr const char* kTunable = "glibc.malloc.hugetlb";
  const char* current = std::getenv("GLIBC_TUNABLES");
  // This also stops an endless chain of execs: the restarted process finds the name in its
  // environment and returns here.
  if (current != nullptr && std::strstr(current, kTunable) != nullptr) return;
  std::string mode;
  // The kernel puts the active mode in brackets, as in "always [madvise] never". If the file
  // cannot be read, mode stays empty and the next line returns.
  std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
  if (mode.find("[madvise]") == std::string::npos) return;

  // Copied now because setenv may invalidate the text current points to.
  const std::string before = current != nullptr ? current : "";
  // Tunables are separated by colons, so "a=1" becomes "a=1:glibc.malloc.hugetlb=1".
  const std::string tunables = (before.empty() ? "" : before + ":") + kTunable + "=1";
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv(exe, argv);
  // Still here: the program goes on as it was started.
  if (current != nullptr) {
    (void)::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  } else {
    (void)::unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace kestrel
