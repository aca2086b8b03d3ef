/*
 * Runs the offline commands and the offline node opener on temporary data directories, then checks
 * the returned error, the exact console text and the bytes left on disk. Commands go through
 * capture, which hands each one a fresh in-memory console. Within a test, state passes from one
 * command to the next through wallet.TESTNET.json and chain.TESTNET.json in the data directory, so
 * the order of the calls matters. The FullChain tests start from a 30,000-block fixture and
 * exercise the height limit and the repair of a file that exceeds it. The OfflineNode tests open
 * the node directly, without a command around it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/wallet.h"
#include "main/commands.h"
#include "main/offline_node.h"
#include "network/netbase/stop.h"
#include "network/node/init.h"
#include "network/node/miner.h"
#include "network/node/node.h"
#include "store/chain_file.h"
#include "store/data_dir.h"
#include "store/data_dir_lock.h"
#include "support/main/console.h"
#include "support/consensus/fixture_chain.h"
#include "support/base/tmpfs_mount.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using test::LogCapture;
using test::readAll;
using test::TempDir;

// The result of one command. An Error tests true on failure, so ASSERT_FALSE(run.err) means that
// the command succeeded; out holds what it wrote to the console's output stream.
struct CmdRun {
  Error err;
  std::string out;
};

// Accepts any callable that takes the console and returns an Error. The console is new for each
// call, so a check on the output never sees text from an earlier command.
template <class F>
CmdRun capture(F f) {
  test::StringConsole console;
  Error err = f(console);
  return CmdRun{err, console.out.str()};
}

// Group 1 is the wallet address. The pattern includes the newline, so for a match at the start of
// the output m.length(0) is the offset of the text after this line. The pattern is not anchored:
// regex_search also accepts it further in.
const std::regex kCreated("Created TESTNET wallet ([0-9a-f]{40})\n");

// The values sit at the edges of the accepted range: 0 and -1 just below it, 201 just above.
TEST(OfflineCommands, MineRefusesCountsOutsideTheRangeBeforeTouchingAnything) {
  TempDir dir;
  // Two missing levels, so that even creating the parent directory alone would show in the last
  // check.
  const std::string data = dir / "never/created";
  for (int64_t blocks : {int64_t{0}, int64_t{-1}, int64_t{201}}) {
    CmdRun r = capture([&](const Console& console) { return cmdMine(console, data, blocks); });
    EXPECT_EQ(r.err.message(), "offline mining only accepts 1 to 200 blocks") << blocks;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

// A data directory has one writer: mining and starting a node refuse a directory whose
// lock someone holds, and change nothing there; reading commands still work.
TEST(OfflineCommands, WritersRefuseALockedDataDirectoryAndReadersDoNot) {
  TempDir dir;
  const std::string data = dir / "Data";
  LogCapture log;
  // Creates the wallet and a one-block chain first, so the locked part has a file to compare and
  // the reading commands have something to read. The lock must be free again when this returns, or
  // the acquire below would fail.
  ASSERT_FALSE(capture([&](const Console& console) { return cmdMine(console, data, 1); }).err);
  const std::string chainBefore = readAll(data + "/chain.TESTNET.json");
  // The refusal names the process that holds the lock. Here that is the test itself, hence
  // getpid().
  const std::string busy = "data directory " + data + " is in use by process " + std::to_string(::getpid());
  {
    // Held until the end of this block. Holder and commands share one process, so the lock has to
    // conflict within a process too, not just between processes.
    auto held = DataDirLock::acquire(DataDir(data));
    ASSERT_FALSE(held.err) << held.err.message();

    CmdRun mined = capture([&](const Console& console) { return cmdMine(console, data, 2); });
    EXPECT_EQ(mined.err.message(), busy);
    EXPECT_TRUE(mined.err.is(ErrorCode::kBusy));
    EXPECT_EQ(mined.out, "");
    // A complete set of options, so that the lock is what refuses the start. If it did not,
    // cmdStart would go on with a node instead of returning this error.
    StartOptions options;
    options.data = data;
    options.listen = "127.0.0.1:1";
    options.rpc = "127.0.0.1:2";
    options.interval = std::chrono::seconds(1);
    EXPECT_EQ(cmdStart(test::StringConsole(), options).message(), busy);
    EXPECT_EQ(readAll(data + "/chain.TESTNET.json"), chainBefore);

    // Still inside the block: the lock is held while these two run.
    EXPECT_FALSE(capture([&](const Console& console) { return cmdValidate(console, data); }).err);
    EXPECT_FALSE(capture([&](const Console& console) { return cmdWallet(console, data); }).err);
  }
  // The lock went with the end of the block, so the same command that was refused now succeeds.
  CmdRun after = capture([&](const Console& console) { return cmdMine(console, data, 1); });
  EXPECT_FALSE(after.err) << after.err.message();
}

TEST(OfflineCommands, NewDirectoryThenMineWalletValidate) {
  TempDir dir;
  const std::string data = dir / "Data";
  LogCapture log;

  CmdRun first = capture([&](const Console& console) { return cmdMine(console, data, 1); });
  ASSERT_FALSE(first.err) << first.err.message();
  std::smatch m;
  // The smatch keeps iterators into the searched string, so out must stay alive and unchanged
  // while m is in use.
  std::string out = first.out;
  ASSERT_TRUE(std::regex_search(out, m, kCreated)) << out;
  // The substr below cuts by the length of the match alone, which is right only if the match
  // starts at 0.
  EXPECT_EQ(m.position(0), 0);
  const std::string address = m[1];
  EXPECT_EQ(out.substr(m.length(0)),
            "Mined 1 TESTNET blocks. Height=1. BTC issuance=2.50000000 KRL, DGB issuance=0.00000000 KRL\n");
  // The space after "#1" keeps the text from matching a block #10 or #11.
  EXPECT_EQ(log.count("Accepted bitcoin block #1 "), 1u);

  CmdRun wallet1 = capture([&](const Console& console) { return cmdWallet(console, data); });
  ASSERT_FALSE(wallet1.err);
  // The newest coinbase counts in the total but cannot be spent until the next block is in: one
  // block gives 2.5 KRL and 0 spendable outputs.
  EXPECT_EQ(wallet1.out, "TESTNET wallet address: " + address +
                             "\nHeight: 1\nTotal balance: 2.50000000 KRL\nSpendable outputs: 0\n");

  CmdRun more = capture([&](const Console& console) { return cmdMine(console, data, 2); });
  ASSERT_FALSE(more.err) << more.err.message();
  // An exact comparison, so it also proves that no second "Created" line appears: the wallet from
  // the first run is reused. The issuance covers the whole chain, not just this run: three blocks
  // at 2.5 KRL, two on the BTC side (5.0) and one on the DGB side (2.5).
  EXPECT_EQ(more.out, "Mined 2 TESTNET blocks. Height=3. BTC issuance=5.00000000 KRL, DGB issuance=2.50000000 KRL\n");
  // The capture spans both mine runs, so this is 1 + 2 blocks.
  EXPECT_EQ(log.count("Accepted "), 3u);

  CmdRun wallet3 = capture([&](const Console& console) { return cmdWallet(console, data); });
  ASSERT_FALSE(wallet3.err);
  // 3 x 2.5 = 7.5 KRL in total; the coinbase of block 3 is still immature, which leaves 2 outputs.
  EXPECT_EQ(wallet3.out, "TESTNET wallet address: " + address +
                             "\nHeight: 3\nTotal balance: 7.50000000 KRL\nSpendable outputs: 2\n");

  // Loads the file apart from the commands, to have a tip that the output of validate can be
  // compared with.
  Result<Chain> chain = loadChain(dir / "Data/chain.TESTNET.json", test::wallClock());
  ASSERT_FALSE(chain.err);
  CmdRun validated = capture([&](const Console& console) { return cmdValidate(console, data); });
  ASSERT_FALSE(validated.err);
  EXPECT_EQ(validated.out, "VALIDATED 3 testnet blocks. Tip=" + chain.value.tip() + "\n");
}

TEST(OfflineCommands, ThreeBlocksAtOnce) {
  TempDir dir;
  const std::string data = dir / "Data";
  CmdRun r = capture([&](const Console& console) { return cmdMine(console, data, 3); });
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(std::regex_search(r.out, kCreated));
  // Searched for rather than compared, because the "Created" line precedes it. The totals must
  // equal those of mining 1 and then 2 blocks.
  EXPECT_NE(r.out.find("Mined 3 TESTNET blocks. Height=3. BTC issuance=5.00000000 KRL, DGB issuance=2.50000000 KRL\n"),
            std::string::npos);
}

TEST(OfflineCommands, WalletAfterTwoBlocksCountsTheImmatureCoinbase) {
  TempDir dir;
  const std::string data = dir / "Data";
  ASSERT_FALSE(capture([&](const Console& console) { return cmdMine(console, data, 2); }).err);
  CmdRun r = capture([&](const Console& console) { return cmdWallet(console, data); });
  ASSERT_FALSE(r.err);
  // Both coinbases count in the total (2 x 2.5 = 5.0), but just the one of block 1 is spendable.
  EXPECT_NE(r.out.find("\nHeight: 2\nTotal balance: 5.00000000 KRL\nSpendable outputs: 1\n"), std::string::npos);
}

TEST(OfflineCommands, NewDirectoryWalletAndValidate) {
  TempDir dir;
  CmdRun w = capture([&](const Console& console) { return cmdWallet(console, dir / "w"); });
  ASSERT_FALSE(w.err);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.out, m, kCreated));
  EXPECT_EQ(w.out.substr(m.length(0)), "TESTNET wallet address: " + std::string(m[1]) +
                                           "\nHeight: 0\nTotal balance: 0.00000000 KRL\nSpendable outputs: 0\n");

  // A directory of its own, so validate too starts from nothing and must create a wallet.
  CmdRun v = capture([&](const Console& console) { return cmdValidate(console, dir / "v"); });
  ASSERT_FALSE(v.err);
  std::string out = v.out;
  ASSERT_TRUE(std::regex_search(out, m, kCreated));
  // With no blocks stored, the tip is the genesis hash and the count is 0.
  EXPECT_EQ(out.substr(m.length(0)), "VALIDATED 0 testnet blocks. Tip=" + genesisHash() + "\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "v/wallet.TESTNET.json"));
  // An empty chain is not written to disk, so a missing chain file is a normal state next to an
  // existing wallet.
  EXPECT_FALSE(std::filesystem::exists(dir / "v/chain.TESTNET.json"));
}

// A stored chain whose tip is stamped 7,000 s ahead of the clock is valid (the future
// allowance is 7,200 s); "mine" stamps each new block as far back as its parent allows,
// so it mines instead of failing with "timestamp moved back more than allowed".
TEST(OfflineCommands, MineOnAChainStampedAheadOfTheClock) {
  TempDir dir;
  const std::string data = dir / "Data";
  const std::string chainPath = data + "/chain.TESTNET.json";
  const int64_t ahead = test::wallClock() + 7000;
  // No command has run yet, so the directory does not exist and the chain file could not be saved
  // into it.
  std::filesystem::create_directories(data);
  ASSERT_FALSE(saveChainFile(chainPath, {test::nextBlock({}, test::kOtherAddress, {}, ahead)}));

  LogCapture log;
  CmdRun r = capture([&](const Console& console) { return cmdMine(console, data, 2); });
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("Mined 2 TESTNET blocks. Height=3. BTC issuance=5.00000000 KRL, DGB issuance=2.50000000 KRL\n"),
            std::string::npos)
      << r.out;
  Result<Chain> chain = loadChain(chainPath, test::wallClock());
  ASSERT_FALSE(chain.err) << chain.err.message();
  ASSERT_EQ(chain.value.height(), 3);
  // The list starts at height 1, so index 0 is the stored block and 1 and 2 are the mined ones.
  EXPECT_EQ(chain.value.blocks()[0]->Timestamp, ahead);
  // A block may be stamped at most 300 s before its parent. The clock is 7,000 s behind the first
  // block, so the miner takes the earliest allowed time at each step: ahead - 300, then ahead -
  // 600, both still in the future.
  EXPECT_EQ(chain.value.blocks()[1]->Timestamp, ahead - 300);
  EXPECT_EQ(chain.value.blocks()[2]->Timestamp, ahead - 600);
}

TEST(OfflineCommands, BrokenChainFilesAreReportedAndKept) {
  TempDir dir;
  const std::string data = dir / "Data";
  // A real chain file is the base for the damaged ones, so that the altered network cases differ
  // from a valid file in the ID alone.
  ASSERT_FALSE(capture([&](const Console& console) { return cmdMine(console, data, 2); }).err);
  const std::string chainPath = dir / "Data/chain.TESTNET.json";
  const std::string good = readAll(chainPath);

  std::string otherNetwork = good;
  otherNetwork.replace(otherNetwork.find(kNetworkID), std::string(kNetworkID).size(),
                       "kestrel-krl-testnet-02-NOT-MAINNET-X");
  std::string changedCase = good;
  // Changes the first occurrence only (7 is the length of "kestrel"). The case must be refused
  // with the same error as a foreign network: the ID is compared with regard to case.
  changedCase.replace(changedCase.find("kestrel"), 7, "KESTREL");
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // exact text, or empty: any error
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"not JSON", "this is not a chain", ""},
      {"other network", otherNetwork, "wrong chain/network ID"},
      {"network in other case", changedCase, "wrong chain/network ID"},
  };
  for (const Case& c : cases) {
    test::writeAll(chainPath, c.content);
    using Run = std::function<Error(const Console&, const std::string&)>;
    // Each lambda has a type of its own; wrapping both in std::function lets one list hold them.
    // The lambdas also pick the overload that takes a directory, since cmdWallet has another one
    // that takes options.
    for (const Run& cmd : {Run([](const Console&c, const std::string&d) { return cmdValidate(c, d); }),
                           Run([](const Console&c, const std::string&d) { return cmdWallet(c, d); })}) {
      CmdRun r = capture([&](const Console& console) { return cmd(console, data); });
      ASSERT_TRUE(r.err) << c.name;
      // An empty string starts with its terminating zero, so for those cases just the presence of
      // an error is checked.
      if (*c.error) {
        EXPECT_EQ(r.err.message(), c.error) << c.name;
      }
      // The wallet exists since the first mine, so not even a "Created" line may come before the
      // failure.
      EXPECT_EQ(r.out, "") << c.name;
    }
    // Mining is the one command of the three that saves the chain, so the byte comparison after it
    // shows that a file it could not load is not overwritten.
    CmdRun r = capture([&](const Console& console) { return cmdMine(console, data, 1); });
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_EQ(readAll(chainPath), c.content) << c.name;
    // The chain is saved through a file with this suffix; one left behind would mean that a save
    // had begun.
    EXPECT_FALSE(std::filesystem::exists(chainPath + ".new")) << c.name;
  }
}

#ifndef KESTREL_SANITIZED  // each step replays the 30,000-block fixture: Release only
// A chain at 30,000 blocks takes no more: not from the mine command (which mines none
// rather than some), not from the miner, and not from a peer.
TEST(FullChain, TakesNoBlock30001) {
  TempDir dir;
  const std::string data = fullChainCopy(dir);
  const std::string chainPath = data + "/chain.TESTNET.json";
  const std::string before = readAll(chainPath);

  CmdRun mined = capture([&](const Console& console) { return cmdMine(console, data, 2); });
  EXPECT_EQ(mined.err.message(), "testnet max 30000 blocks");
  EXPECT_EQ(mined.out, "");
  EXPECT_EQ(readAll(chainPath), before);
  CmdRun validated = capture([&](const Console& console) { return cmdValidate(console, data); });
  ASSERT_FALSE(validated.err) << validated.err.message();
  // rfind with position 0 looks at the start only, so a result of 0 means "starts with". The tip
  // hash after it is left open.
  EXPECT_EQ(validated.out.rfind("VALIDATED 30000 testnet blocks. Tip=", 0), 0u) << validated.out;

  LogCapture log;
  Result<std::shared_ptr<Node>> opened = offlineNode(data);
  ASSERT_FALSE(opened.err) << opened.err.message();
  Node& node = *opened.value;
  EXPECT_EQ(Miner(node).mineOne().message(), "testnet max 30000 blocks");
  // A peer's block 30,001 (its proof of work is never reached).
  auto next = std::make_shared<Block>(*node.currentBlocks().back());
  // A copy of block 30,000 with the height, parent and engine of its successor, so that it fits
  // onto the tip and the block limit is what refuses it.
  next->Height = 30001;
  next->Previous = node.tip();
  next->Engine = engineForHeight(30001);
  EXPECT_EQ(node.receiveBlock(next).message(), "testnet max 30000 blocks");
  EXPECT_EQ(node.height(), 30000);
  EXPECT_EQ(readAll(chainPath), before);

  // The miner says once that the chain is full and searches no more: four ticks of the
  // one-second ticker give one line and no search.
  std::atomic<int> ticks{0}, searches{0};
  Miner miner(node);
  // Both hooks are called while the loop runs on its own thread and this one reads the counters,
  // hence the atomics.
  miner.setAfterMiningTick([&] { ++ticks; });
  miner.setBeforeNonceSearch([&] { ++searches; });
  StopSignal stop;
  std::thread loop([&] { miner.run(stop); });
  // EXPECT, not ASSERT: an early return here would destroy a joinable std::thread, which ends the
  // process.
  EXPECT_TRUE(test::waitUntil([&] { return ticks.load() >= 4; }, std::chrono::seconds(60)));
  // run() returns once the signal is closed. The join must come before the checks below, so that
  // the log and the counters no longer change.
  stop.close();
  loop.join();
  const std::string full = "chain is full at 30000 blocks (testnet max): mining stopped";
  EXPECT_EQ(log.count(full), 1u);
  EXPECT_EQ(searches.load(), 0);
  // A full chain is a regular end of mining and must not be logged as an abort as well.
  EXPECT_EQ(log.count("mining aborted"), 0u);
  EXPECT_EQ(readAll(chainPath), before);
}

// A chain file past 30,000 blocks, as earlier builds wrote, loads again after the repair;
// its old bytes stay beside it.
TEST(FullChain, RepairKeepsTheFirst30000BlocksAndSavesTheOldFile) {
  TempDir dir;
  const std::string data = fullChainCopy(dir);
  const std::string chainPath = data + "/chain.TESTNET.json";
  const std::string fixture = readAll(chainPath);

  // First the harmless case: a file exactly at the limit is left byte for byte as it is, and the
  // command succeeds.
  CmdRun within = capture([&](const Console& console) { return cmdRepairChain(console, data); });
  ASSERT_FALSE(within.err) << within.err.message();
  EXPECT_EQ(within.out, "Chain file holds 30000 blocks: nothing to repair\n");
  EXPECT_EQ(readAll(chainPath), fixture);

  Result<Chain> loaded = loadChain(chainPath, test::wallClock());
  ASSERT_FALSE(loaded.err);
  std::vector<BlockPtr> blocks = loaded.value.blocks();
  for (int extra = 1; extra <= 2; ++extra) {
    // The copies get the right height and parent hash but are not mined again. That is enough
    // here, since validate reports the limit for this file.
    auto b = std::make_shared<Block>(*blocks.back());
    b->Height = 30000 + extra;
    b->Previous = blockHash(*blocks.back());
    blocks.push_back(b);
  }
  // Saving does not enforce the limit, which is what lets the test write 30,002 blocks.
  ASSERT_FALSE(saveChainFile(chainPath, blocks));
  const std::string over = readAll(chainPath);
  EXPECT_EQ(capture([&](const Console& console) { return cmdValidate(console, data); }).err.message(),
            "testnet max 30000 blocks");

  CmdRun repaired = capture([&](const Console& console) { return cmdRepairChain(console, data); });
  ASSERT_FALSE(repaired.err) << repaired.err.message();
  EXPECT_EQ(repaired.out,
            "Kept the first 30000 of 30002 blocks. The old chain file is saved as " + chainPath + ".before-repair\n");
  EXPECT_EQ(readAll(chainPath + ".before-repair"), over);
  EXPECT_EQ(readAll(chainPath), fixture) << "the first 30,000 blocks, written as before";
  CmdRun validated = capture([&](const Console& console) { return cmdValidate(console, data); });
  EXPECT_FALSE(validated.err) << validated.err.message();

  // The same long file again: the saved file holds its very bytes (as a failed repair
  // leaves it), so the repair runs and keeps it.
  ASSERT_FALSE(saveChainFile(chainPath, blocks));
  CmdRun again = capture([&](const Console& console) { return cmdRepairChain(console, data); });
  ASSERT_FALSE(again.err) << again.err.message();
  // The message is the same as for the first repair, although the saved file was already there.
  EXPECT_EQ(again.out, repaired.out);
  EXPECT_EQ(readAll(chainPath), fixture);
  EXPECT_EQ(readAll(chainPath + ".before-repair"), over);

  // A saved file with other bytes is never overwritten.
  ASSERT_FALSE(writeAtomic(chainPath + ".before-repair", "kept by hand", 0600));
  ASSERT_FALSE(saveChainFile(chainPath, blocks));
  EXPECT_EQ(capture([&](const Console& console) { return cmdRepairChain(console, data); }).err.message(),
            chainPath + ".before-repair already exists and differs from " + chainPath +
                ": move it away first, nothing was changed");
  // Refusing comes before any change: the long chain file and the file kept by hand both stay as
  // they were.
  EXPECT_EQ(readAll(chainPath), over);
  EXPECT_EQ(readAll(chainPath + ".before-repair"), "kept by hand");
}

// A repair that fails for want of space leaves the chain file as it was, and neither the
// backup it made nor a partial temporary file: run again once there is space, it succeeds.
TEST(FullChain, ARepairThatRunsOutOfSpaceCanBeRunAgain) {
  TempDir tmp;
  const std::string disk = tmp / "disk";
  // A small file system of its own makes the disk really run full, without touching the space of
  // the machine.
  test::TmpfsMount mount(disk, "60m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " << mount.error();
  const std::string data = disk + "/data";
  const std::string chainPath = data + "/chain.TESTNET.json";
  std::filesystem::create_directories(data);
  Result<std::vector<BlockPtr>> read = readChainFile(test::fixtureDir() + "/chain.TESTNET.json");
  ASSERT_FALSE(read.err) << read.err.message();
  std::vector<BlockPtr> blocks = read.value;
  auto extra = std::make_shared<Block>(*blocks.back());
  extra->Height = 30001;
  extra->Previous = blockHash(*blocks.back());
  blocks.push_back(extra);
  // Saved while there is still room; the filler comes after it, because its size depends on the
  // size of this file.
  ASSERT_FALSE(saveChainFile(chainPath, blocks));
  const std::string over = readAll(chainPath);
  // Room for the backup, not for the new chain file as well.
  {
    // The inner scope closes the stream, so the filler takes up its space before the repair
    // starts.
    std::ofstream filler(disk + "/filler", std::ios::binary);
    // The filler leaves 2.5 times the chain file's size, of which the chain file itself already
    // takes one. With a file of 10 MiB: 60 - 25 = 35 MiB of filler, 10 for the chain, 15 free; the
    // backup takes 10, and the remaining 5 cannot hold a new chain file of almost 10. The sizes
    // are unsigned, so the chain file must stay under 24 MiB (60 / 2.5) or the subtraction wraps.
    filler << std::string(60 * 1024 * 1024 - 2 * over.size() - (over.size() / 2), '\0');
  }

  Error failed = capture([&](const Console& console) { return cmdRepairChain(console, data); }).err;
  ASSERT_TRUE(failed);
  // The system error code has to survive the wrapping in a longer message, so that a caller can
  // still recognize a full disk.
  EXPECT_EQ(failed.sysCode(), ENOSPC) << failed.message();
  EXPECT_NE(failed.message().find("run repair-chain again"), std::string::npos) << failed.message();
  EXPECT_EQ(readAll(chainPath), over);
  EXPECT_FALSE(std::filesystem::exists(chainPath + ".before-repair"));
  EXPECT_FALSE(std::filesystem::exists(chainPath + ".new"));

  std::filesystem::remove(disk + "/filler");
  CmdRun repaired = capture([&](const Console& console) { return cmdRepairChain(console, data); });
  ASSERT_FALSE(repaired.err) << repaired.err.message();
  EXPECT_EQ(readAll(chainPath + ".before-repair"), over);
  // One block was added to the fixture, so cutting it off must give back exactly the fixture's
  // bytes.
  EXPECT_EQ(readAll(chainPath), readAll(test::fixtureDir() + "/chain.TESTNET.json"));
}
#endif

TEST(OfflineNode, OpensCreatesAndReopens) {
  TempDir dir;
  // Several missing levels: opening creates the parents as well.
  const std::string data = dir / "a/b/c";
  CmdRun first;
  // Declared outside the lambda so that the node outlives the capture and can be inspected
  // afterwards.
  std::shared_ptr<Node> node;
  first = capture([&](const Console& console) {
    auto r = openOfflineNode(data, console.out);
    node = r.value;
    return r.err;
  });
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.out, "Created TESTNET wallet " + node->wallet().Address + "\n");
  EXPECT_EQ(node->height(), 0);
  EXPECT_EQ(node->chainFile(), data + "/chain.TESTNET.json");
  EXPECT_EQ(node->dataDir(), data);
  EXPECT_TRUE(node->peerAddresses().empty());
  EXPECT_TRUE(node->pendingTransactions().empty());
  EXPECT_EQ(node->pgp(), nullptr);
  EXPECT_FALSE(node->mining());
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // Access for the owner alone, since the wallet file in this directory holds the private key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The node knows the path of its chain file, but writes nothing there while it has no blocks.
  EXPECT_FALSE(std::filesystem::exists(node->chainFile()));

  CmdRun again = capture([&](const Console& console) {
    // The first node is still open, so a second one on the same directory must be possible. The
    // trailing slash must lead to the same wallet.
    auto r = openOfflineNode(data + "/", console.out);
    // On failure there may be no node to look into; the error is then reported by the assertion
    // after the capture.
    if (r.ok()) {
      EXPECT_EQ(r.value->wallet(), node->wallet());
    }
    return r.err;
  });
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.out, "");
}

TEST(OfflineNode, DamagedWalletIsNeverReplaced) {
  TempDir dir;
  const std::string data = dir / "Data";
  std::shared_ptr<Node> node;
  ASSERT_FALSE(capture([&](const Console& console) {
                 auto r = openOfflineNode(data, console.out);
                 node = r.value;
                 return r.err;
               }).err);
  const std::string walletPath = dir / "Data/wallet.TESTNET.json";
  const std::string good = readAll(walletPath);
  // A reference into the open node, which keeps the intact keys in memory while the file on disk
  // is damaged below.
  const WalletFile& w = node->wallet();

  std::string shortKey = good;
  // Drops the first character, so the key is one digit short while the JSON around it stays valid.
  shortKey.replace(shortKey.find(w.PrivateKey), w.PrivateKey.size(), w.PrivateKey.substr(1));
  std::string otherAddress = good;
  // An address of the right length that does not belong to the keys, so it passes as text and
  // fails in the comparison with them.
  otherAddress.replace(otherAddress.find(w.Address), w.Address.size(), std::string(40, '0'));
  struct Case {
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {shortKey, "wallet private key damaged"},
      {otherAddress, "wallet public key or address mismatch"},
      {"{", ""},
  };
  for (const Case& c : cases) {
    test::writeAll(walletPath, c.content);
    CmdRun r = capture([&](const Console& console) { return openOfflineNode(data, console.out).err; });
    ASSERT_TRUE(r.err);
    if (*c.error) {
      EXPECT_EQ(r.err.message(), c.error);
    }
    EXPECT_EQ(r.out, "");
    // The damaged file may hold the only copy of a key, so a failed load must leave it untouched
    // rather than write a new wallet over it.
    EXPECT_EQ(readAll(walletPath), c.content);
  }
}

TEST(OfflineNode, ChainOfAnotherNetworkFailsAfterTheWalletIsCreated) {
  TempDir dir;
  const std::string data = dir / "Data";
  std::filesystem::create_directories(data);
  const std::string chain = R"({"network":"some-other-net","blocks":[]})";
  test::writeAll(dir / "Data/chain.TESTNET.json", chain);
  CmdRun r = capture([&](const Console& console) { return openOfflineNode(data, console.out).err; });
  EXPECT_EQ(r.err.message(), "wrong chain/network ID");
  // The wallet is created before the chain is read, so its line is printed and its file stays,
  // although opening fails as a whole.
  EXPECT_TRUE(std::regex_search(r.out, kCreated));
  EXPECT_TRUE(std::filesystem::exists(dir / "Data/wallet.TESTNET.json"));
  EXPECT_EQ(readAll(dir / "Data/chain.TESTNET.json"), chain);
}

TEST(OfflineNode, DataDirectoryBlockedByAFile) {
  TempDir dir;
  test::writeAll(dir / "file", "x");
  // "file" is a regular file, so no directory can be created beneath it. The failure comes before
  // a wallet is made, which is why the output stays empty.
  CmdRun r = capture([&](const Console& console) { return openOfflineNode(dir / "file/sub", console.out).err; });
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kestrel
