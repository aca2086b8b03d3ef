// The dashboard page in real headless Chromium, driven by browser_check.cjs through
// playwright-core (installed with npm into the build tree on first use), against the
// node's own server on loopback.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "consensus/amount.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "network/api/control_api.h"
#include "support/http_fixture.h"
#include "support/ports.h"

extern char** environ;

namespace kestrel {
namespace {

using namespace kestrel::testing;
namespace fs = std::filesystem;

std::string findOnPath(const std::string& name) {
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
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
std::string playwrightDir() {
  const fs::path dir = fs::path(KESTREL_BINARY).parent_path() / "browser-test";
  if (fs::exists(dir / "node_modules" / "playwright-core" / "package.json")) return dir.string();
  fs::create_directories(dir);
  Child npm({"npm", "install", "--prefix", dir.string(), "--no-audit", "--no-fund", "--loglevel=error",
             "playwright-core"},
            false);
  if (!npm.spawned() || npm.wait(std::chrono::seconds(400)) != 0) return "";
  return fs::exists(dir / "node_modules" / "playwright-core" / "package.json") ? dir.string() : "";
}

std::string textOf(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m.text;
  return "<absent>";
}
const json::Value* memberOf(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}
std::vector<std::vector<std::string>> rowsOf(const json::Value& v) {
  std::vector<std::vector<std::string>> rows;
  if (const json::Value* r = memberOf(v, "rows"))
    for (const json::Value& row : r->items) {
      rows.emplace_back();
      for (const json::Value& cell : row.items) rows.back().push_back(cell.text);
    }
  return rows;
}

// The driver's report of `phase`; false (with the failure recorded) when another line or
// none came. The driver's own waits end within a minute or two each and are reported as an
// "error" phase, so the limit here, well beyond them, only catches a driver that hangs.
bool readPhase(Child& browser, const std::string& phase, json::Value& out) {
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

TEST(DashboardBrowser, ShowsTheNodeFollowsItAndKeepsMarkupAsText) {
  std::string chromium = fs::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : findOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium); browser check skipped";
  ASSERT_FALSE(findOnPath("node").empty()) << "node is required for the browser check (Debian package nodejs)";
  const std::string modules = playwrightDir();
  ASSERT_FALSE(modules.empty()) << "npm install playwright-core failed";

  TempDir dir, profile;
  const std::string shots = (fs::path(KESTREL_BINARY).parent_path() / "browser-test").string();

  // Phase 1: an empty chain. The page's address must stay this process's own while no
  // server runs there (phases 2 and 4 rebind it), so the port is a reserved one.
  const int port = testports::reservePort();
  ASSERT_GT(port, 0);
  auto empty = makeNode(0, dir.path());
  NodeTestAccess::rpcEndpoint(*empty) = "127.0.0.1:" + std::to_string(port);
  auto server = std::make_unique<ServerThread>(*empty);
  ASSERT_EQ(server->port(), port);
  Child browser({"node", std::string(KESTREL_SOURCE_DIR) + "/tests/dashboard/browser_check.cjs", modules,
                 "http://127.0.0.1:" + std::to_string(port) + "/", shots, chromium, profile.path()},
                true);
  ASSERT_TRUE(browser.spawned());

  json::Value p1;
  ASSERT_TRUE(readPhase(browser, "empty", p1));
  EXPECT_EQ(textOf(p1, "conn"), "Local testnet node connected");
  EXPECT_EQ(textOf(p1, "height"), "0");
  EXPECT_EQ(textOf(p1, "nextEngine"), "BITCOIN");
  EXPECT_EQ(textOf(p1, "wallet"), empty->wallet().Address);
  EXPECT_EQ(textOf(p1, "mintedBitcoin"), "0.00000000");
  EXPECT_EQ(rowsOf(p1), (std::vector<std::vector<std::string>>{{"No testnet blocks mined yet"}}));
  EXPECT_EQ(memberOf(p1, "firstCellSpan") ? memberOf(p1, "firstCellSpan")->text : "", "4");
  EXPECT_EQ(textOf(p1, "title"), "Kestrel Core | Local Testnet Dashboard");

  // Phase 2: the node stops; the page says so and keeps its values.
  EXPECT_FALSE(server->stopAndJoin());
  server.reset();
  browser.writeLine("stopped");
  json::Value p2;
  ASSERT_TRUE(readPhase(browser, "stopped", p2));
  EXPECT_EQ(textOf(p2, "conn"), "Node unavailable or stopped");
  EXPECT_EQ(textOf(p2, "height"), "0");
  EXPECT_EQ(textOf(p2, "wallet"), empty->wallet().Address);

  // Phase 3: a node with 30 blocks answers on the same address; its fingerprint holds markup.
  auto full = makeNode(30, dir.path());
  auto identity = std::make_shared<PGPIdentity>();
  identity->Fingerprint = "<img src=x onerror=\"document.title='pwned'\"><b>FP</b> & \"q\"";
  NodeTestAccess::pgp(*full) = identity;
  NodeTestAccess::peers(*full)["ABCDEF"] = std::make_shared<Peer>();
  NodeTestAccess::rpcEndpoint(*full) = "127.0.0.1:" + std::to_string(port);
  server = std::make_unique<ServerThread>(*full);
  ASSERT_EQ(server->port(), port);
  browser.writeLine("started");
  json::Value p3;
  ASSERT_TRUE(readPhase(browser, "filled", p3));
  NodeStatus s = full->status();
  EXPECT_EQ(textOf(p3, "conn"), "Local testnet node connected");
  EXPECT_EQ(textOf(p3, "height"), "30");
  EXPECT_EQ(textOf(p3, "balance"), formatAmount(s.walletBalance));
  EXPECT_EQ(textOf(p3, "spendable"), formatAmount(s.walletSpendable));
  EXPECT_EQ(textOf(p3, "peers"), "1");
  EXPECT_EQ(textOf(p3, "nextEngine"), "BITCOIN");
  EXPECT_EQ(textOf(p3, "mintedBitcoin"), "37.50000000");
  EXPECT_EQ(textOf(p3, "mintedDigibyte"), "37.50000000");
  EXPECT_EQ(textOf(p3, "locked"), "28");
  EXPECT_EQ(textOf(p3, "fingerprint"), identity->Fingerprint);
  EXPECT_EQ(textOf(p3, "fingerprintElements"), "0");
  EXPECT_EQ(textOf(p3, "title"), "Kestrel Core | Local Testnet Dashboard");
  EXPECT_EQ(textOf(p3, "logoLoaded"), "1254");
  auto rows = rowsOf(p3);
  ASSERT_EQ(rows.size(), 25u);
  const BlockPtr tipBlock = full->currentBlocks().back();
  const Block& tip = *tipBlock;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"30", "DIGIBYTE", blockHash(tip).substr(0, 24) + "...", "1"}));
  EXPECT_EQ(rows[24][0], "6");

  json::Value layout;
  ASSERT_TRUE(readPhase(browser, "layout", layout));
  auto cols = [&](const char* width, const char* what) {
    const json::Value* w = memberOf(layout, width);
    return w ? textOf(*w, what) : "";
  };
  EXPECT_EQ(cols("wide", "cards"), "4");
  EXPECT_EQ(cols("wide", "pair"), "2");
  EXPECT_EQ(cols("medium", "cards"), "2");
  EXPECT_EQ(cols("medium", "pair"), "1");
  EXPECT_EQ(cols("narrow", "cards"), "1");

  // Phase 4: a stand-in for the node with chosen minted amounts and markup in the wallet.
  EXPECT_FALSE(server->stopAndJoin());
  server.reset();
  NodeStatus fake = s;
  fake.mintedBitcoin = 1050000000000000;    // half the ceiling
  fake.mintedDigibyte = 2200000000000000;   // beyond it
  fake.wallet = "<b>not bold</b>";
  httplib::Server standIn;
  standIn.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  standIn.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(encodeStatus(fake) + "\n", "application/json");
  });
  standIn.Get("/blocks", [](const httplib::Request&, httplib::Response& res) { res.set_content("[]\n", "application/json"); });
  ASSERT_TRUE(standIn.bind_to_port("127.0.0.1", port));
  std::thread standInThread([&] { standIn.listen_after_bind(); });
  browser.writeLine("fake");
  json::Value p4;
  const bool barsRead = readPhase(browser, "bars", p4);
  standIn.stop();
  standInThread.join();
  ASSERT_TRUE(barsRead);
  EXPECT_EQ(textOf(p4, "barBitcoin"), "50%");
  EXPECT_EQ(textOf(p4, "barDigibyte"), "100%");
  EXPECT_EQ(textOf(p4, "wallet"), "<b>not bold</b>");
  EXPECT_EQ(textOf(p4, "walletElements"), "0");
  EXPECT_EQ(textOf(p4, "title"), "Kestrel Core | Local Testnet Dashboard");
  const json::Value* errors = memberOf(p4, "pageErrors");
  EXPECT_TRUE(errors && errors->items.empty());

  EXPECT_EQ(browser.wait(std::chrono::seconds(120)), 0);
}

}  // namespace
}  // namespace kestrel
