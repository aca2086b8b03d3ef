// Process execution for the GnuPG tools: PATH lookup and one child run with an argument
// vector, standard output and error gathered through one pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pgp/pgp.h"

extern char** environ;

namespace kestrel {

namespace {

// The absolute path of an executable file named `name` in a PATH directory, or "" when
// there is none. Empty and relative PATH entries are skipped: they name the current
// directory, and a program found there is not taken.
std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string pathList = env != nullptr ? env : "";
  size_t start = 0;
  while (start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string::npos) end = pathList.size();
    std::string dir = pathList.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* desc = ::strsignal(WTERMSIG(status));
    std::string text = desc != nullptr ? desc : "signal " + std::to_string(WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return "exit status unknown";
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The program's environment without LC_ALL, then "LC_ALL=C" last, so that the tool's
// messages and formats do not depend on the user's locale.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

struct RunOutcome {
  std::string output;
  Error err;  // start failure or non-zero exit
};

// Runs the program at `path` with argv (argv[0] included), standard input from /dev/null,
// standard output and error into one pipe read to its end, and waits for it.
RunOutcome runProcess(const std::string& path, const std::vector<std::string>& argv) {
  RunOutcome out;
  std::vector<std::string> envStrings = childEnvironment();
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = Error::fromErrno(errno, "pipe");
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Nothing but the three standard descriptors reaches the child, even descriptors that
  // other threads opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no blocked signals and default dispositions, whatever the
  // calling thread or the program has set up for itself.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.err = Error::fromErrno(rc, "fork/exec " + path);
    return out;
  }

  char buf[16384];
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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.err = Error::fromErrno(errno, "wait");
      return out;
    }
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.err = Error(exitText(status));
  return out;
}

}  // namespace

Result<std::string> gpgRun(const std::string& home, const std::vector<std::string>& args) {
  std::string exe = lookPath("gpg");
  if (exe.empty()) return Error(std::string(kGpgNotFound));
  std::vector<std::string> argv = {"gpg", "--homedir", home, "--batch", "--yes", "--no-tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOutcome run = runProcess(exe, argv);
  if (run.err) return Error::wrap("gpg: " + trimSpace(run.output) + ": " + run.err.message(), run.err);
  return std::move(run.output);
}

Error stopAgent(const std::string& home) {
  std::string exe = lookPath("gpgconf");
  if (exe.empty()) return Error("gpgconf executable not found on PATH");
  RunOutcome run = runProcess(exe, {"gpgconf", "--homedir", home, "--kill", "gpg-agent"});
  if (run.err) return Error::wrap("gpgconf: " + trimSpace(run.output) + ": " + run.err.message(), run.err);
  return Error();
}

std::string gpgPathOperand(const std::string& path) {
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kestrel
