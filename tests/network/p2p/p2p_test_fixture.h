// The fixture of the peer-session tests (real nodes with real gpg identities and real TLS
// on loopback, plus scripted peers) and the helpers those tests share: mining blocks on a
// node and a probe line that shows what a scripted peer was sent before it.
//
// Example:
//   TEST_F(P2PTest, Something) {
//     NetNode& a = node("a");
//     mine(a, 2);
//     ScriptedPeer s = ...;
//     EXPECT_TRUE(probeAnswered(s, {"chain"}));
//   }
//
// Ownership: a P2PTest owns its nodes, identities, temporary root and log capture; all end
// in TearDown, which also waits until no gpg-agent is left under the root.
// Thread-safety: each test runs on one thread; the nodes it starts run their own.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/node/miner.h"
#include "support/network/p2p/net_nodes.h"

namespace kestrel {

// The gpg-agent processes whose command line mentions path.
inline std::vector<std::string> agentsUnder(const std::string& path) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The process may end while it is read: plain reads just stop there.
    std::string cmd;
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find("gpg-agent") != std::string::npos && cmd.find(path) != std::string::npos) found.push_back(cmd);
  }
  closedir(proc);
  return found;
}

class P2PTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) n->shutDown();
    nodes_.clear();
    ids_.clear();
    EXPECT_TRUE(test::waitUntil([&] { return agentsUnder(root.path()).empty(); }))
        << "gpg-agent still running: " << agentsUnder(root.path()).front();
  }

  test::NetNode& node(const std::string& name, std::string endpoint = test::freeEndpoint(),
                      NetConfig config = test::testNetConfig()) {
    nodes_.push_back(std::make_unique<test::NetNode>(root / name, std::move(config), std::move(endpoint)));
    return *nodes_.back();
  }
  const PGPIdentity& identity(const std::string& name) {
    ids_.push_back(std::make_unique<test::TestIdentity>(root / name));
    return ids_.back()->id;
  }

  // True once some log line contains text.
  bool logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return test::waitUntil(
        [&] {
          for (const auto& l : log.lines())
            if (l.find(text) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  size_t countLogged(const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string allLog() {
    std::string s;
    for (const auto& l : log.lines()) s += l + "\n";
    return s;
  }
  // Starts n's listener and waits until it accepts connections.
  void listen(test::NetNode& n) {
    n.listen();
    ASSERT_TRUE(logged("P2P " + n.endpoint() + " | ")) << allLog();
  }
  static bool connected(const test::NetNode& a, const test::NetNode& b) {
    return a.hasPeer(b.fingerprint()) && b.hasPeer(a.fingerprint());
  }

  test::TempDir root;
  test::LogCapture log;
  std::vector<std::unique_ptr<test::NetNode>> nodes_;

 private:
  std::vector<std::unique_ptr<test::TestIdentity>> ids_;
};

inline void mine(test::NetNode& n, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    Error err = Miner(*n.node).mineOne();
    ASSERT_FALSE(err) << err.message();
  }
}

// A line that always gets an answer: a block far above the tip is refused as a conflict
// ("peer block rejected" logged) and answered with {"kind":"getchain"}. Since the answer
// is the next line read, nothing else was sent before it.
inline constexpr const char* kProbe = R"({"kind":"block","block":{"height":1000000}})";
// `before`: kinds of lines expected ahead of the answer, one of each, in any order (other
// tasks may queue theirs at the same time).
inline ::testing::AssertionResult probeAnswered(test::ScriptedPeer& s, std::multiset<std::string> before = {}) {
  if (Error err = s.sendLine(kProbe)) return ::testing::AssertionFailure() << err.message();
  while (!before.empty()) {
    Result<WireMessage> m = s.readMsg();
    if (m.err) return ::testing::AssertionFailure() << m.err.message();
    auto it = before.find(m.value.Kind);
    if (it == before.end())
      return ::testing::AssertionFailure()
             << "unexpected " << m.value.Kind << " with " << before.size() << " still expected";
    before.erase(it);
  }
  Result<std::string> reply = s.readLine();
  if (reply.err) return ::testing::AssertionFailure() << reply.err.message();
  if (reply.value != R"({"kind":"getchain"})") return ::testing::AssertionFailure() << reply.value.substr(0, 200);
  return ::testing::AssertionSuccess();
}

}  // namespace kestrel
