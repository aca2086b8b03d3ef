// Faults that a data directory must survive, with the real program: SIGKILL at random
// moments of offline mining and of a mining node (start-up included), and a full disk
// under a running mining node. After each fault every file must load again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "store/data_dir.h"
#include "support/pgp/gpg_home.h"
#include "support/base/reserved_ports.h"
#include "support/network/http/http_client.h"
#include "support/main/built_program.h"
#include "support/base/tmpfs_mount.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentStopper;
using test::exitedWith;
using test::Program;
using test::readAll;
using test::TempDir;
using test::waitUntil;
using test::writeAll;

std::string loopbackEndpoint() { return "127.0.0.1:" + std::to_string(test::reservePort()); }

// What `validate` said about a data directory.
struct Validated {
  bool ok = false;
  int64_t height = -1;
  std::string tip;
  std::string output;  // standard output and error, for failure messages
};

Validated validate(const std::string& work, const std::string& data) {
  Program p(work, {"validate", "--data", data});
  Validated v;
  const bool exited = exitedWith(p.wait(), 0);
  v.output = p.out() + p.err();
  // A first run on a directory also reports the wallet it made, before this line.
  static const std::regex line("VALIDATED ([0-9]+) testnet blocks\\. Tip=([0-9a-f]{64})\n$");
  std::smatch m;
  const std::string out = p.out();
  if (exited && std::regex_search(out, m, line)) {
    v.ok = true;
    v.height = std::stoll(m[1]);
    v.tip = m[2];
  }
  return v;
}

// The height and tip recorded in a chain file, read without the program: no file is an
// empty chain; a file that does not decode gives height -1.
std::pair<int64_t, std::string> recorded(const std::string& chainFile) {
  if (!fs::exists(chainFile)) return {0, genesisHash()};
  std::string network;
  std::vector<BlockPtr> blocks;
  if (decodeChainFile(readAll(chainFile), network, blocks)) return {-1, ""};
  return {static_cast<int64_t>(blocks.size()), blocks.empty() ? genesisHash() : blockHash(*blocks.back())};
}

// The seed of the fault moments: KESTREL_FAULT_SEED when set (to replay a failure),
// otherwise a fresh one.
unsigned faultSeed() {
  if (const char* s = std::getenv("KESTREL_FAULT_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

#ifndef KESTREL_SANITIZED  // a minute of process start-ups: Release only

// Kills `mine` and mining nodes with SIGKILL (with the gpg they run) at random moments,
// start-up included. After every kill the data directory validates, its wallet is the
// one the first run made, the chain never gets shorter, and a torn temporary file beside
// a data file is never read as data.
TEST(Faults, KillingMiningAtRandomMomentsLeavesEveryFileLoadable) {
  const unsigned seed = faultSeed();
  ::testing::Test::RecordProperty("fault_seed", std::to_string(seed));
  std::cout << "fault seed " << seed << " (set KESTREL_FAULT_SEED to replay)" << std::endl;
  std::mt19937 rng(seed);

  TempDir tmp;
  const std::string data = tmp / "data";
  const DataDir dir(data);
  AgentStopper agents({data});
  const std::set<std::string> dataNames = {"wallet.TESTNET.json", "chain.TESTNET.json", "peer-pins.json",
                                           "kestrel.lock", "gpg-node-identity"};

  std::string wallet;  // as the first run left it
  int64_t height = 0;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // Every fifth round a mining node (its start-up makes the node's gpg key the first
    // time), the others offline mining of more blocks than fit in the round. A third of
    // the kills fall in the first 30 ms: the start-up.
    const bool node = round % 5 == 1;
    const int window = rng() % 3 == 0 ? 30 : (node ? 2500 : 400);
    const auto delay = std::chrono::milliseconds(rng() % window);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " +
                 (node ? "start" : "mine") + " killed after " + std::to_string(delay.count()) + " ms");
    {
      std::vector<std::string> args = {"mine", "--data", data, "--blocks", "200"};
      if (node)
        args = {"start", "--data",           data,     "--listen",   loopbackEndpoint(),
                "--rpc", loopbackEndpoint(), "--mine", "--interval", "1s"};
      Program p(tmp.path(), args, /*ownGroup=*/true);
      std::this_thread::sleep_for(delay);  // the moment of the fault
      const auto ws = p.killGroup();
      ASSERT_TRUE(ws.has_value());
      // Killed, or done before the kill; never ended by an error of its own.
      EXPECT_TRUE(exitedWith(ws, 0) || (WIFSIGNALED(*ws) && WTERMSIG(*ws) == SIGKILL)) << p.err();
    }

    // Only the data directory's own names, and temporary files beside them (a kill
    // before the directory was made leaves none).
    std::error_code absent;
    for (const auto& e : fs::directory_iterator(data, absent)) {
      std::string name = e.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".new") name.resize(name.size() - 4);
      EXPECT_EQ(dataNames.count(name), 1u) << "unexpected file " << e.path();
    }
    // A torn temporary file (what a kill in the middle of a write leaves) beside the
    // chain and the wallet, where the kill left none.
    for (const std::string& file : {dir.chainFile(), dir.walletFile()}) {
      if (!fs::exists(file + ".new")) {
        const std::string whole = readAll(file);
        writeAll(file + ".new", whole.substr(0, whole.size() / 2));
      }
    }

    const auto [fileHeight, fileTip] = recorded(dir.chainFile());
    ASSERT_GE(fileHeight, 0) << readAll(dir.chainFile());
    const Validated v = validate(tmp.path(), data);
    ASSERT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.height, fileHeight);
    EXPECT_EQ(v.tip, fileTip);
    EXPECT_GE(v.height, height) << "the chain got shorter";
    height = v.height;
    // validate makes the wallet when no run got that far.
    if (wallet.empty()) wallet = readAll(dir.walletFile());
    ASSERT_FALSE(wallet.empty());
    EXPECT_EQ(readAll(dir.walletFile()), wallet);
  }

  // The directory is still fully usable: one more block on top, by the same wallet.
  Program last(tmp.path(), {"mine", "--data", data, "--blocks", "1"});
  ASSERT_TRUE(exitedWith(last.wait(), 0)) << last.err();
  const Validated v = validate(tmp.path(), data);
  ASSERT_TRUE(v.ok) << v.output;
  EXPECT_EQ(v.height, height + 1);
  EXPECT_EQ(readAll(dir.walletFile()), wallet);
}

#endif

using test::TmpfsMount;

// Writes zeros to path until the file system is full; true when it filled up (ENOSPC).
bool fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string zeros(65536, '\0');
  int code = 0;
  for (;;) {
    ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      break;
    }
  }
  ::close(fd);
  return code == ENOSPC;
}

// The highest block number of the "Accepted" lines of a node's log (0 when none).
int64_t highestAccepted(const std::string& log) {
  static const std::regex accepted("Accepted [a-z]+ block #([0-9]+) ");
  int64_t highest = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), accepted), end; it != end; ++it)
    highest = std::max<int64_t>(highest, std::stoll((*it)[1]));
  return highest;
}

// A mining node whose disk fills up: it logs the failed write and keeps its old chain file
// loadable; once space is back, the next block writes the whole, longer chain.
TEST(Faults, AFullDiskFailsChainWritesUntilSpaceComesBack) {
  TempDir tmp;
  const std::string disk = tmp / "disk";
  // Declared first among the resources inside the disk, so it goes last.
  TmpfsMount mount(disk, "4m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " << mount.error();
  const std::string data = disk + "/data";
  const DataDir dir(data);
  AgentStopper agents({data});

  Program n(tmp.path(), {"start", "--data", data, "--listen", loopbackEndpoint(), "--rpc", loopbackEndpoint(), "--mine",
                         "--interval", "1s"});
  ASSERT_TRUE(waitUntil([&] { return recorded(dir.chainFile()).first >= 2; }, 120s)) << n.err();

  ASSERT_TRUE(fillDisk(disk + "/filler"));
  // The next block's write fails and says why.
  ASSERT_TRUE(waitUntil([&] {
    const std::string e = n.err();
    return e.find("mining aborted: ") != std::string::npos && e.find("No space left on device") != std::string::npos;
  })) << n.err();
  const auto [fullHeight, fullTip] = recorded(dir.chainFile());
  ASSERT_GE(fullHeight, 2);
  const Validated v = validate(tmp.path(), data);
  ASSERT_TRUE(v.ok) << v.output;
  EXPECT_EQ(v.height, fullHeight);
  EXPECT_EQ(v.tip, fullTip);

  // Space again: the next write puts every block in place, those mined while the disk
  // was full included.
  const int64_t accepted = highestAccepted(n.err());
  ASSERT_GT(accepted, fullHeight) << n.err();
  ASSERT_TRUE(fs::remove(disk + "/filler"));
  ASSERT_TRUE(waitUntil([&] { return recorded(dir.chainFile()).first > accepted; })) << n.err();
  const Validated after = validate(tmp.path(), data);
  ASSERT_TRUE(after.ok) << after.output;
  EXPECT_GT(after.height, accepted);

  n.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(n.wait(), 0)) << n.err();
}

// Deleting the lock file of a running mining node (it looks stale) lets nobody in: the
// data directory itself stays locked. The node finds out within a second, says why on
// /readyz, stops mining (a block it could not save would be lost) and writes nothing more.
TEST(Faults, ANodeWhoseLockFileWasDeletedStopsMiningAndKeepsOthersOut) {
  TempDir tmp;
  const std::string data = tmp / "data";
  const DataDir dir(data);
  AgentStopper agents({data});
  const std::string rpc = loopbackEndpoint();
  const int port = std::stoi(rpc.substr(rpc.rfind(':') + 1));
  Program n(tmp.path(),
            {"start", "--data", data, "--listen", loopbackEndpoint(), "--rpc", rpc, "--mine", "--interval", "1s"});
  ASSERT_TRUE(waitUntil([&] { return recorded(dir.chainFile()).first >= 1; }, 120s)) << n.err();
  EXPECT_EQ(test::rawRequest(port, "GET", "/readyz").status, 200);
  ASSERT_TRUE(fs::remove(dir.lockFile()));

  test::RawReply ready;
  ASSERT_TRUE(waitUntil([&] { return (ready = test::rawRequest(port, "GET", "/readyz")).status == 503; }, 30s))
      << n.err();
  EXPECT_NE(ready.body.find("\"reason\":\"cannot write the data directory: the lock file " + dir.lockFile() +
                            " was removed or replaced while this process held " + data + "\""),
            std::string::npos)
      << ready.body;
  ASSERT_TRUE(waitUntil([&] {
    return n.err().find("mining stopped: the data directory cannot be written") != std::string::npos;
  })) << n.err();
  const int64_t stoppedAt = highestAccepted(n.err());
  const auto onDisk = recorded(dir.chainFile());

  Program mine(tmp.path(), {"mine", "--data", data, "--blocks", "3"});
  ASSERT_TRUE(exitedWith(mine.wait(), 1)) << mine.err();
  EXPECT_NE(mine.err().find("data directory " + data + " is in use by another process"), std::string::npos)
      << mine.err();
  // Three ticks of the 1 s cadence: no block is mined, accepted or written any more.
  EXPECT_FALSE(waitUntil([&] { return highestAccepted(n.err()) > stoppedAt; }, 3s)) << n.err();
  EXPECT_EQ(recorded(dir.chainFile()), onDisk);
  EXPECT_EQ(n.err().find("this node writes no file and mines no block from now on"),
            n.err().rfind("this node writes no file and mines no block from now on"))
      << "said once: " << n.err();

  n.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(n.wait(), 0)) << n.err();
}

}  // namespace
}  // namespace kestrel
