// Payments pending at a stop come back at the next start: a node holding three pending
// payments is stopped and started again, finds them, mines and confirms them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "consensus/chain.h"
#include "consensus/hash.h"
#include "store/chain_file.h"
#include "store/mempool_file.h"
#include "support/pgp/gpg_home.h"
#include "support/main/rpc_server_fixture.h"
#include "support/network/p2p/net_nodes.h"
#include "support/main/built_program.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::AgentStopper;
using test::exitedWith;
using test::freeEndpoint;
using test::Program;
using test::TempDir;
using test::waitUntil;

int portOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

bool serving(const std::string& rpc) { return test::rawRequest(portOf(rpc), "GET", "/healthz").status == 200; }

// The IDs of the transfers in the chain file of dataDir.
std::set<std::string> confirmed(const std::string& dataDir) {
  std::set<std::string> ids;
  Result<std::vector<BlockPtr>> blocks = readChainFile(dataDir + "/chain.TESTNET.json");
  if (blocks.err) return ids;
  for (const BlockPtr& b : blocks.value)
    for (const Transaction& tx : b->Transactions.value_or(std::vector<Transaction>{})) ids.insert(transactionID(tx));
  return ids;
}

TEST(PendingPayments, ThreePendingPaymentsSurviveARestartAndConfirm) {
  TempDir tmp;
  const std::string d = tmp / "node";
  AgentStopper agents({d});
  Program mine(tmp.path(), {"mine", "--data", d, "--blocks", "6", "--quiet"});
  ASSERT_TRUE(exitedWith(mine.wait(), 0)) << mine.err();

  // A node without peers that does not mine: each payment is taken, with a warning from
  // the sender and in the node's log.
  const std::string rpc = freeEndpoint(), listen = freeEndpoint();
  std::vector<std::string> txids;
  {
    Program node(tmp.path(), {"start", "--data", d, "--listen", listen, "--rpc", rpc});
    ASSERT_TRUE(waitUntil([&] { return serving(rpc); }, 120s)) << node.err();
    for (int i = 0; i < 3; ++i) {
      Program send(tmp.path(),
                   {"send", "--data", d, "--rpc", rpc, "--to", std::string(40, 'c'), "--amount", "1", "--json"});
      ASSERT_TRUE(exitedWith(send.wait(), 0)) << send.out() << send.err();
      const std::string out = send.out();
      ASSERT_EQ(out.rfind("{\"txid\":\"", 0), 0u) << out;
      txids.push_back(out.substr(9, 64));
      EXPECT_NE(send.err().find("warning: the node at " + rpc + " has no peer and does not mine"), std::string::npos)
          << send.err();
    }
    node.signal(SIGTERM);
    ASSERT_TRUE(exitedWith(node.wait(), 0)) << node.err();
    const std::string log = node.err();
    EXPECT_NE(log.find("Payment " + txids[0] + " admitted, but this node has no peer and does not mine"),
              std::string::npos)
        << log;
    // One warning for the stretch without peers, not one per payment.
    EXPECT_EQ(log.find("admitted, but this node has no peer"), log.rfind("admitted, but this node has no peer")) << log;
    const size_t stopping = log.find("Stopping: signal SIGTERM");
    const size_t saved = log.find("Saved 3 pending payments to " + d + "/mempool.TESTNET.json");
    const size_t stopped = log.find("Stopped\n");
    EXPECT_NE(stopping, std::string::npos) << log;
    EXPECT_NE(saved, std::string::npos) << log;
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_TRUE(stopping < saved && saved < stopped) << log;
  }
  struct stat st {};
  ASSERT_EQ(::stat((d + "/mempool.TESTNET.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::vector<Transaction>> kept = readMempoolFile(d + "/mempool.TESTNET.json");
  ASSERT_TRUE(kept.ok()) << kept.err.message();
  EXPECT_EQ(kept.value.size(), 3u);

  // Started again, mining: the three are pending again, then confirmed.
  Program node(tmp.path(), {"start", "--data", d, "--listen", listen, "--rpc", rpc, "--mine", "--interval", "1s"});
  ASSERT_TRUE(waitUntil(
      [&] {
        return node.err().find("Pending payments: 3 of 3 taken up again from " + d + "/mempool.TESTNET.json") !=
               std::string::npos;
      },
      120s))
      << node.err();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::set<std::string> ids = confirmed(d);
        for (const std::string& id : txids)
          if (!ids.count(id)) return false;
        return true;
      },
      120s))
      << node.err();
  node.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(node.wait(), 0)) << node.err();
  // Confirmed payments leave the file.
  kept = readMempoolFile(d + "/mempool.TESTNET.json");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept.value.empty());
}

TEST(PendingPayments, ADamagedFileIsSetAsideAndTheNodeStarts) {
  TempDir tmp;
  const std::string d = tmp / "node";
  AgentStopper agents({d});
  std::filesystem::create_directories(d);
  test::writeAll(d + "/mempool.TESTNET.json", "{\"network\": [damaged");
  const std::string rpc = freeEndpoint();
  Program node(tmp.path(), {"start", "--data", d, "--listen", freeEndpoint(), "--rpc", rpc});
  ASSERT_TRUE(waitUntil([&] { return serving(rpc); }, 120s)) << node.err();
  // Pending payments are taken up once the API serves: wait for the verdict on the file.
  const std::string damaged = "Pending payments file " + d + "/mempool.TESTNET.json is damaged";
  EXPECT_TRUE(waitUntil([&] { return node.err().find(damaged) != std::string::npos; }, 30s)) << node.err();
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    if (e.path().filename().string().rfind("mempool.TESTNET.json.damaged-", 0) == 0) {
      ++aside;
      EXPECT_EQ(test::readAll(e.path().string()), "{\"network\": [damaged");
    }
  }
  EXPECT_EQ(aside, 1u);
  node.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(node.wait(), 0)) << node.err();
}

// The peak resident memory of a running process, in kB (-1 when it cannot be read).
long peakKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What no start may hang on or swell with: each is set aside with a warning, and the node
// serves with no pending payment. One data directory for all, so its identity is made once.
TEST(PendingPayments, ALinkToADeviceAPipeADirectoryOrAHugeFileIsSetAsideAtOnce) {
  TempDir tmp;
  const std::string d = tmp / "node";
  AgentStopper agents({d});
  std::filesystem::create_directories(d);
  const std::string file = d + "/mempool.TESTNET.json";
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* why;
  } cases[] = {
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); }, "a symbolic link, not a file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file (a named pipe)"},
      {"directory", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }, "not a regular file (a directory)"},
      {"20 MB file", [&] { test::writeAll(file, std::string(20 * 1000 * 1000, '[')); }, "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (e.path().filename().string().rfind("mempool.TESTNET.json.damaged-", 0) == 0) std::filesystem::remove_all(e);
    }
    // What the last case's node wrote when it stopped goes first.
    std::filesystem::remove(file);
    c.plant();
    const std::string rpc = freeEndpoint();
    Program node(tmp.path(), {"start", "--data", d, "--listen", freeEndpoint(), "--rpc", rpc});
    ASSERT_TRUE(waitUntil([&] { return serving(rpc); }, 120s)) << node.err();
    const std::string warning = "Pending payments file " + file + " is damaged (" + file + ": " + c.why + ")";
    ASSERT_TRUE(waitUntil([&] { return node.err().find(warning) != std::string::npos; }, 30s)) << node.err();
    // The whole start, gpg included, stays far below what reading the file would take.
    EXPECT_LT(peakKB(node.pid()), 100 * 1024);
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      aside += e.path().filename().string().rfind("mempool.TESTNET.json.damaged-", 0) == 0;
    }
    EXPECT_EQ(aside, 1);
    const std::string status = test::rawRequest(portOf(rpc), "GET", "/status").body;
    EXPECT_NE(status.find("\"mempool\":0,"), std::string::npos) << status;
    node.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(node.wait(), 0)) << node.err();
  }
}

}  // namespace
}  // namespace kestrel
