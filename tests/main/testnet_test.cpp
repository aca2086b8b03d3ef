// scripts/testnet: three nodes on loopback wired in a ring, and Ctrl-C leaving nothing
// running. Runs the script with the built program; Release only (three nodes with gpg
// take long under the sanitizers).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "consensus/json.h"
#include "main/rpc_client.h"
#include "support/pgp/gpg_home.h"
#include "support/base/temp_dir.h"
#include "support/base/bounded_wait.h"
#include "support/base/paths.h"

extern char** environ;

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::waitUntil;

#ifndef KESTREL_SANITIZED

// The processes (other than this one) whose command line mentions `text`.
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(text) != std::string::npos) found.push_back(pid + ": " + cmd);
  }
  ::closedir(proc);
  return found;
}

// The number of authenticated peers a node reports, or -1 while it does not answer.
int peerCount(const std::string& rpc) {
  json::Value status;
  if (httpJSON("GET", "http://" + rpc + "/status", std::nullopt, intoValue(status), 3s)) return -1;
  for (const auto& [key, member] : status.members)
    if (key == "authenticated_peers") return static_cast<int>(member.items.size());
  return -1;
}

TEST(TestnetScript, ThreeNodesFormARingAndAnInterruptLeavesNothingRunning) {
  TempDir tmp;
  const std::string base = tmp / "net";
  test::AgentStopper agents({base + "/node1", base + "/node2", base + "/node3"});

  // The script leads a process group of its own, as a shell's foreground job does, so an
  // interrupt can go to the whole group the way Ctrl-C sends it.
  std::vector<std::string> argv = {"/bin/bash", kestrel::test::sourceDir() + "/scripts/testnet", "3"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KESTREL_BINARY=" + kestrel::test::binaryPath());
  env.push_back("KESTREL_TESTNET_DIR=" + base);
  env.push_back("KESTREL_TESTNET_INTERVAL=2s");
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string outPath = tmp / "out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data()), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  std::optional<int> status;
  auto ended = [&] {
    int ws = 0;
    if (!status && ::waitpid(pid, &ws, WNOHANG) == pid) status = ws;
    return status.has_value();
  };
  // Whatever happens below, the group does not outlive the test.
  struct Reaper {
    pid_t pid;
    std::optional<int>& status;
    ~Reaper() {
      if (status) return;
      ::kill(-pid, SIGKILL);
      int ws;
      ::waitpid(pid, &ws, 0);
    }
  } reaper{pid, status};

  // The three dashboards, as the script prints them.
  std::vector<std::string> rpcs;
  ASSERT_TRUE(waitUntil(
      [&] {
        rpcs.clear();
        const std::string out = test::readAll(outPath);
        static const std::regex line(R"(node \d: dashboard http://(127\.0\.0\.1:\d+)/)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
          rpcs.push_back((*it)[1]);
        return rpcs.size() == 3 || ended();
      },
      120s))
      << test::readAll(outPath);
  ASSERT_EQ(rpcs.size(), 3u) << test::readAll(outPath);

  // A ring: every node has the two others as authenticated peers.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& rpc : rpcs)
          if (peerCount(rpc) != 2) return false;
        return true;
      },
      120s))
      << test::readAll(outPath) << test::readAll(base + "/node1.log");
  std::cout << "three nodes with two peers each after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";

  // Ctrl-C: the script ends with status 0, and no node or gpg-agent of it is left.
  ASSERT_FALSE(ended()) << test::readAll(outPath);
  ::kill(-pid, SIGINT);
  ASSERT_TRUE(waitUntil(ended, 60s)) << test::readAll(outPath);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << test::readAll(outPath);
  EXPECT_NE(test::readAll(outPath).find("Testnet stopped."), std::string::npos);
  EXPECT_TRUE(processesMentioning(base).empty()) << processesMentioning(base).front();
  EXPECT_TRUE(test::agentsUnder(base, 30s).empty());
}

#endif

}  // namespace
}  // namespace kestrel
