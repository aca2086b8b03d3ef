// The README's quick start, run as it is written: its two marked blocks (the node of the
// first terminal, the commands of the second) are taken from README.md and run by bash in a
// scratch copy of the repository whose build folder holds the program already built, so
// the commands cannot drift from what the program does.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/base/reserved_ports.h"
#include "support/main/built_program.h"
#include "support/base/temp_dir.h"
#include "support/base/bounded_wait.h"
#include "support/base/paths.h"

extern char** environ;

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The commands of the fenced block between "<!-- NAME -->" and "<!-- /NAME -->": one per
// line, without the fence, blank lines and comments.
std::vector<std::string> markedCommands(const std::string& readme, const std::string& name) {
  const std::string open = "<!-- " + name + " -->\n", close = "<!-- /" + name + " -->";
  const size_t from = readme.find(open);
  const size_t to = from == std::string::npos ? std::string::npos : readme.find(close, from);
  if (to == std::string::npos) return {};
  std::istringstream block(readme.substr(from + open.size(), to - from - open.size()));
  std::vector<std::string> commands;
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("```", 0) == 0 || line.find_first_not_of(' ') == std::string::npos) continue;
    if (line[0] == '#') continue;
    commands.push_back(line);
  }
  return commands;
}

// The program's environment with each NAME=value of `set` in place of its own.
std::vector<std::string> environmentWithAll(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : set) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// bash running `command` in `cwd` with `env`, in a process group of its own, its output
// in `dir`.
test::Program shell(const std::string& dir, const std::string& command, const std::string& cwd,
                    const std::vector<std::string>& env) {
  return test::Program(dir, lookPath("bash"), {"-c", command}, env, true, cwd);
}

// True when nothing listens on the loopback port and this process may bind it.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

TEST(Readme, QuickStartRunsAsWrittenFromAScratchCopy) {
  const fs::path source(kestrel::test::sourceDir());
  const std::string readme = test::readAll((source / "README.md").string());
  const std::vector<std::string> node = markedCommands(readme, "quick-start:node");
  const std::vector<std::string> client = markedCommands(readme, "quick-start");
  ASSERT_EQ(node, std::vector<std::string>{"scripts/run"}) << "the first terminal runs the default node";
  ASSERT_GE(client.size(), 3u);
  // The default node takes the default endpoints, which another program on this machine
  // may hold; the quick start cannot run then.
  if (!portFree(18444) || !portFree(18445)) GTEST_SKIP() << "127.0.0.1:18444 or :18445 is in use on this machine";

  // The copy: what the quick start reads (README, scripts, cmake) and the built program
  // in build/, where a first scripts/run would have put it.
  TempDir scratch, tools;
  const fs::path root = scratch.path();
  fs::copy_file(source / "README.md", root / "README.md");
  fs::copy(source / "scripts", root / "scripts", fs::copy_options::recursive);
  fs::copy(source / "cmake", root / "cmake", fs::copy_options::recursive);
  fs::create_directory(root / "build");
  fs::copy_file(kestrel::test::binaryPath(), root / "build" / "Kestrel-Core");
  // The browser the default node opens: one that notes the address.
  const std::string opened = tools / "opened";
  test::writeAll(tools / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + opened + "'\n");
  ::chmod((tools / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env =
      environmentWithAll({{"KESTREL_BINARY", (root / "build" / "Kestrel-Core").string()},
                          {"PATH", tools.path() + ":" + (path ? path : "/usr/bin:/bin")}});

  TempDir nodeOut, clientOut;
  test::Program first = shell(nodeOut.path(), node[0], root.string(), env);
  auto nodeLog = [&] { return first.out() + first.err(); };
  const std::string dashboard = "Dashboard http://127.0.0.1:18445/ (opening it in the browser)";
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const std::string log = nodeLog();
        return log.find(dashboard) != std::string::npos && log.find("Kestrel TESTNET ready") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << nodeLog();

  std::string script = "set -e\n";
  for (const std::string& command : client) script += command + "\n";
  test::Program second = shell(clientOut.path(), script, root.string(), env);
  const std::optional<int> status = second.wait(std::chrono::seconds(120));
  const std::string out = second.out() + second.err();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;

  // The commands read the running node's own wallet in build/DataNode1, and made no
  // data directory of their own in the checkout.
  const std::string walletFile = test::readAll((root / "build" / "DataNode1" / "wallet.TESTNET.json").string());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(walletFile, m, std::regex("\"address\": \"([0-9a-f]{40})\""))) << walletFile;
  const std::string address = m[1];
  EXPECT_NE(out.find("\"wallet\": \"" + address + "\""), std::string::npos) << out;  // status
  EXPECT_NE(out.find("TESTNET wallet address: " + address), std::string::npos) << out;
  EXPECT_EQ(out.find("Created TESTNET wallet"), std::string::npos) << out;
  EXPECT_NE(out.find("VALIDATED "), std::string::npos) << out;
  EXPECT_NE(out.find("Commands of Kestrel-Core"), std::string::npos) << out;
  for (const fs::directory_entry& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "README.md" || name == "scripts" || name == "cmake" || name == "build") << name;
  }
  EXPECT_TRUE(
      test::waitUntil([&] { return test::readAll(opened) == "http://127.0.0.1:18445/\n"; }, std::chrono::seconds(30)))
      << test::readAll(opened);

  // Ctrl-C in the first terminal stops the node.
  first.signalGroup(SIGINT);
  const std::optional<int> nodeStatus = first.wait(std::chrono::seconds(60));
  EXPECT_TRUE(nodeStatus && WIFEXITED(*nodeStatus) && WEXITSTATUS(*nodeStatus) == 0) << nodeLog();
}

}  // namespace
}  // namespace kestrel
