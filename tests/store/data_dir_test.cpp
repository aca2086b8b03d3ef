// The file names of a data directory.
#include "store/data_dir.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store/data_dir_lock.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

// Pins the exact names, since renaming one would leave the files of existing data directories
// unfound. Only strings are handled here, so the directory need not exist.
TEST(DataDir, NamesEveryFileOnce) {
  const DataDir dir("/var/node");
  EXPECT_EQ(dir.root(), "/var/node");
  EXPECT_EQ(dir.walletFile(), "/var/node/wallet.TESTNET.json");
  EXPECT_EQ(dir.chainFile(), "/var/node/chain.TESTNET.json");
  EXPECT_EQ(dir.pinsFile(), "/var/node/peer-pins.json");
  EXPECT_EQ(dir.identityHome(), "/var/node/gpg-node-identity");
  EXPECT_EQ(dir.lockFile(), "/var/node/kestrel.lock");
}

// Extra slashes, "." and ".." are resolved in the text alone, without looking at the disk:
// "a/../b" becomes "b" whether or not "a" exists.
TEST(DataDir, JoinsLexicallyAndNormalises) {
  EXPECT_EQ(DataDir("node/").walletFile(), "node/wallet.TESTNET.json");
  EXPECT_EQ(DataDir("./a/./b//").chainFile(), "a/b/chain.TESTNET.json");
  EXPECT_EQ(DataDir("a/../b").pinsFile(), "b/peer-pins.json");
  // An empty root must give a bare relative name. A leading slash would move the file to the top
  // of the file system.
  EXPECT_EQ(DataDir("").identityHome(), "gpg-node-identity");
  EXPECT_EQ(DataDir("-dash").identityHome(), "-dash/gpg-node-identity");
  EXPECT_EQ(DataDir("/").walletFile(), "/wallet.TESTNET.json");
}

TEST(DataDirLock, OneHolderAtATimeNamedInTheRefusal) {
  test::TempDir tmp;
  // Neither "new" nor "node" exists yet, so acquire has to create the parent as well.
  const DataDir dir(tmp / "new/node");
  auto first = DataDirLock::acquire(dir);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.root())) << "created when missing";
  EXPECT_EQ(test::readAll(dir.lockFile()), std::to_string(::getpid()) + "\n");

  // Another open of the lock file, even in this process, is another holder.
  auto second = DataDirLock::acquire(dir);
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(second.err.is(ErrorCode::kBusy));
  EXPECT_EQ(second.err.message(),
            "data directory " + dir.root() + " is in use by process " + std::to_string(::getpid()));

  // Destroying the holder is what releases the lock, so the third attempt must succeed where the
  // second was refused.
  first.value.reset();
  auto third = DataDirLock::acquire(dir);
  EXPECT_FALSE(third.err) << "released with its holder: " << third.err.message();
}

// A holder that dies without cleaning up (kill -9) leaves no stale lock behind.
TEST(DataDirLock, AKilledHolderReleasesIt) {
  test::TempDir tmp;
  const DataDir dir(tmp.path());
  // The pipe lets the child report that it has tried to take the lock. Without it the parent might
  // get there first and find the directory free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = DataDirLock::acquire(dir);
    const char ok = held.err ? 'n' : 'y';
    (void)!::write(ready[1], &ok, 1);
    // The child must never return into the test runner. It sleeps with the lock held until the
    // parent kills it, so no destructor runs.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has reported. The parent closed its own write end first, so if the
  // child dies early the read returns 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  auto refused = DataDirLock::acquire(dir);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), "data directory " + dir.root() + " is in use by process " + std::to_string(child));

  ::kill(child, SIGKILL);
  int status = 0;
  // Wait for the child to be gone before trying again: kill only sends the signal, and the lock
  // may still be held for a moment afterwards.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = DataDirLock::acquire(dir);
  EXPECT_FALSE(after.err) << after.err.message();
}

// A lock file deleted (it looks stale) or replaced under its holder, or the directory
// moved, lets nobody else in: the directory itself stays locked. The holder finds out
// before it writes, and stays out for good.
TEST(DataDirLock, AHolderWhoseLockFileWasTakenAwayKnowsItAndKeepsOthersOut) {
  test::TempDir tmp;
  const DataDir dir(tmp / "node");
  const std::string lost =
      "the lock file " + dir.lockFile() + " was removed or replaced while this process held " + dir.root();
  const struct {
    const char* name;
    std::function<void()> takeAway;
    std::string why;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(dir.lockFile()); }, lost},
      {"replaced",
       [&] {
         // The new file names another process, as if someone else had taken the lock.
         std::filesystem::remove(dir.lockFile());
         test::writeAll(dir.lockFile(), "99999\n");
       },
       lost},
      {"directory moved",
       [&] {
         std::filesystem::rename(dir.root(), tmp / "moved");
         std::filesystem::create_directories(dir.root());
       },
       "the data directory " + dir.root() + " was moved or removed while this process held it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the directories of the one before. A leftover "moved" directory
    // with files in it would make the rename fail.
    std::filesystem::remove_all(dir.root());
    std::filesystem::remove_all(tmp / "moved");
    auto first = DataDirLock::acquire(dir);
    ASSERT_FALSE(first.err) << first.err.message();
    // held() returns an Error, so false means that the lock is still held and true means that it
    // is lost.
    EXPECT_FALSE(first.value->held());
    c.takeAway();

    Error gone = first.value->held();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone.is(ErrorCode::kBusy));
    EXPECT_EQ(gone.message(), c.why);
    // After a move, the path names a newly created directory that is not the locked one, so a
    // refusal is expected only in the other two cases.
    if (std::string(c.name) != "directory moved") {
      auto second = DataDirLock::acquire(dir);
      ASSERT_TRUE(second.err);
      EXPECT_TRUE(second.err.is(ErrorCode::kBusy));
      // Searching backwards from position 0 tests for a prefix. The end of the message is left
      // open, because the lock file no longer reliably names the holder.
      EXPECT_EQ(second.err.message().rfind("data directory " + dir.root() + " is in use by ", 0), 0u)
          << second.err.message();
    }
    // Asked a second time, because the loss must be lasting and not reported just once.
    EXPECT_TRUE(first.value->held()) << "and it stays lost";
  }
}

// What stands at the lock file's name is never followed or waited on.
TEST(DataDirLock, ALinkOrAPipeAsTheLockFileIsRefusedWithoutWaiting) {
  test::TempDir tmp;
  const DataDir dir(tmp.path());
  // Opening a pipe normally waits for its other end, and nobody opens it here, so an acquire that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo(dir.lockFile().c_str(), 0600), 0);
  auto fifo = DataDirLock::acquire(dir);
  ASSERT_TRUE(fifo.err);
  EXPECT_EQ(fifo.err.message(), dir.lockFile() + ": not a regular file: move it away");
  std::filesystem::remove(dir.lockFile());
  // The link's target does not exist, so an open that followed the link and created a missing file
  // would leave "elsewhere" behind as evidence.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), dir.lockFile().c_str()), 0);
  auto link = DataDirLock::acquire(dir);
  ASSERT_TRUE(link.err);
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere")) << "nothing was created through the link";
}

}  // namespace
}  // namespace kestrel
