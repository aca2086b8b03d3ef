// Pending payments kept across a restart: the mempool file written by the saver and taken
// up again at start, with damaged files moved aside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "network/node/miner.h"
#include "network/node/pending_store.h"
#include "network/node/node_fixture.h"
#include "store/data_dir.h"
#include "store/mempool_file.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::signedTransfer;

class PendingStoreTest : public test::NodeTest {
 protected:
  std::string file() const { return DataDir(node->dataDir()).mempoolFile(); }

  // A second node on the same data directory, as a restart opens it.
  std::shared_ptr<Node> reopen() {
    Result<std::shared_ptr<Node>> opened = offlineNode(node->dataDir());
    EXPECT_FALSE(opened.err) << opened.err.message();
    return opened.value;
  }

  // Three payments from three mature coinbase outputs.
  std::vector<Transaction> threePayments() {
    mineBlocks(4);
    std::vector<Transaction> out;
    for (int h = 1; h <= 3; ++h)
      out.push_back(signedTransfer(node->wallet(), {coinbaseOf(h)}, {{100000000, kOtherAddress}}));
    return out;
  }
};

TEST_F(PendingStoreTest, TheSaverWritesChangesAndTheLastStateAtStopAndARestartTakesThemUp) {
  const std::vector<Transaction> pays = threePayments();
  StopSignal stop;
  PendingSaver saver(node, file(), PendingRestore{});
  std::thread running([&] { saver.run(stop, std::chrono::milliseconds(20)); });

  for (const Transaction& tx : pays) ASSERT_FALSE(node->admitTx(tx));
  // Written soon after the change, without a stop.
  ASSERT_TRUE(test::waitUntil([&] {
    Result<std::vector<Transaction>> saved = readMempoolFile(file());
    return saved.ok() && saved.value.size() == 3;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  stop.close();
  running.join();
  saver.saveAtStop();
  EXPECT_EQ(log.count("Saved 3 pending payments to " + file()), 1u);

  // A restart where one of the three was confirmed meanwhile by another writer of the
  // chain: two come back, one is counted as dropped.
  std::shared_ptr<Node> again = reopen();
  Transaction confirmed = pays[0];
  ASSERT_FALSE(again->admitTx(confirmed));
  ASSERT_FALSE(Miner(*again).mineOne());
  log.clear();
  std::shared_ptr<Node> third = reopen();
  PendingRestore r = restorePending(*third, file());
  EXPECT_TRUE(r.failure.ok());
  EXPECT_EQ(r.saved, 3u);
  EXPECT_EQ(r.readmitted, 2u);
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_EQ(third->pendingCount(), 2u);
  EXPECT_FALSE(third->hasPending(transactionID(pays[0])));
  EXPECT_EQ(log.count("Pending payments: 2 of 3 taken up again from " + file() + " (1 no longer valid, dropped)"), 1u);
}

TEST_F(PendingStoreTest, APaymentSpendingAnotherComesBackWhateverTheirIDOrder) {
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  Transaction parent = signedTransfer(node->wallet(), {coinbaseOf(1)}, {{249000000, me}});
  Transaction child = signedTransfer(node->wallet(), {{transactionID(parent), 0}}, {{248000000, kOtherAddress}});
  ASSERT_FALSE(node->admitTx(parent));
  ASSERT_FALSE(node->admitTx(child));
  ASSERT_FALSE(saveMempoolFile(file(), node->pendingTransactions()));

  std::shared_ptr<Node> again = reopen();
  PendingRestore r = restorePending(*again, file());
  EXPECT_EQ(r.readmitted, 2u);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_TRUE(again->hasPending(transactionID(child)));
}

TEST_F(PendingStoreTest, ADamagedOrForeignFileIsMovedAsideAndTheNodeStartsWithNone) {
  const std::string cases[] = {
      "{\"network\":\"kestrel-krl-testnet-02-NOT-MAINNET\",\"transactions\":[",  // cut short
      "[]",                                                                      // not an object
      "{\"network\":\"another-network\",\"transactions\":[]}",
      "{\"network\":\"kestrel-krl-testnet-02-NOT-MAINNET\",\"transactions\":[{\"kind\":7}]}",
  };
  for (const std::string& bytes : cases) {
    std::filesystem::remove_all(dir / "aside");
    std::filesystem::create_directories(dir / "aside");
    const std::string path = dir / "aside/mempool.TESTNET.json";
    test::writeAll(path, bytes);
    log.clear();
    PendingRestore r = restorePending(*node, path);
    EXPECT_TRUE(r.failure) << bytes;
    EXPECT_EQ(r.readmitted, 0u) << bytes;
    EXPECT_FALSE(std::filesystem::exists(path)) << bytes;
    ASSERT_FALSE(r.movedAside.empty()) << bytes;
    EXPECT_EQ(test::readAll(r.movedAside), bytes);
    EXPECT_EQ(log.count("Pending payments file " + path + " is damaged ("), 1u) << bytes;
  }
  // A name taken by an earlier damaged file is never written over.
  const std::string path = dir / "aside/mempool.TESTNET.json";
  test::writeAll(path, "first");
  Result<std::string> a = moveAside(path, 100);
  test::writeAll(path, "second");
  Result<std::string> b = moveAside(path, 100);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(test::readAll(a.value), "first");
  EXPECT_EQ(test::readAll(b.value), "second");
}

TEST_F(PendingStoreTest, ACleanStopWithNoPaymentsLeavesAFileOfNone) {
  StopSignal stop;
  stop.close();
  PendingSaver saver(node, file(), PendingRestore{});
  saver.run(stop);
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing changed while it ran";
  saver.saveAtStop();
  // A clean stop always leaves the file, here with no payments.
  Result<std::vector<Transaction>> saved = readMempoolFile(file());
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved.value.empty());
  EXPECT_EQ(log.count("Saved 0 pending payments"), 1u);
}

}  // namespace
}  // namespace kestrel
