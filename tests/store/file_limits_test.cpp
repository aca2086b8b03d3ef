// What the readers of a data directory's files do with something that is not a file the
// node wrote: a link, a named pipe, a directory, a device behind a link, a file larger
// than any the node writes. Each is refused at once with a message naming the path and
// what stands there; none is read without end, and no read ever waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store/chain_file.h"
#include "store/file.h"
#include "store/mempool_file.h"
#include "store/pins_file.h"
#include "store/wallet_file.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

using test::TempDir;

// A file of exactly `size` bytes without writing them (reads as zeros).
void sparseFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// `body` preceded by blanks up to exactly `size` bytes: JSON that still decodes.
std::string paddedTo(size_t size, const std::string& body) { return std::string(size - body.size(), ' ') + body; }

// The file's reader, reduced to its error.
struct Reader {
  const char* name;
  const char* file;
  size_t cap;
  std::function<Error(const std::string&)> read;
};

const Reader kReaders[] = {
    {"mempool", "mempool.TESTNET.json", kMaxMempoolFileBytes,
     [](const std::string& p) { return readMempoolFile(p).err; }},
    {"chain", "chain.TESTNET.json", kMaxChainFileBytes, [](const std::string& p) { return readChainFile(p).err; }},
    {"wallet", "wallet.TESTNET.json", kMaxWalletFileBytes, [](const std::string& p) { return loadWallet(p).err; }},
    {"pins", "peer-pins.json", kMaxPinsFileBytes, [](const std::string& p) { return loadPins(p).err; }},
    // The chain as a starting node loads it: replayed while it is read.
    {"chain (loaded)", "chain.TESTNET.json", kMaxChainFileBytes,
     [](const std::string& p) { return loadChain(p, 0, DecodeErrors::kAsRead).err; }},
};

// What stands at the file's name.
enum class Planted { kLinkToDevZero, kFifo, kDirectory, kTwentyMB };

TEST(FileLimits, WhatIsNotAFileTheNodeWroteIsRefusedAtOnceByEveryReader) {
  struct Case {
    Planted planted;
    const char* what;  // in the refusal
  } cases[] = {
      {Planted::kLinkToDevZero, "a symbolic link, not a file"},
      {Planted::kFifo, "not a regular file (a named pipe)"},
      {Planted::kDirectory, "not a regular file (a directory)"},
      {Planted::kTwentyMB, "larger than "},
  };
  for (const Reader& reader : kReaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + " / " + c.what);
      TempDir dir;
      const std::string path = dir / reader.file;
      switch (c.planted) {
        case Planted::kLinkToDevZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
        case Planted::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Planted::kDirectory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
        case Planted::kTwentyMB: test::writeAll(path, std::string(20 * 1000 * 1000, '{')); break;
      }
      const Error err = reader.read(path);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.is(ErrorCode::kInvalid)) << err.message();
      if (c.planted == Planted::kTwentyMB && reader.cap > 20 * 1000 * 1000) {
        // The chain file may be that large: read, and refused by its decoder instead.
        EXPECT_EQ(err.message().find("larger than"), std::string::npos) << err.message();
      } else {
        EXPECT_EQ(err.message().rfind(path + ": " + c.what, 0), 0u) << err.message();
      }
      // Nothing was taken away or changed: the caller decides what to do with it.
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    }
  }
}

TEST(FileLimits, EachFileIsReadUpToItsCapExactlyAndRefusedOneBytePast) {
  TempDir dir;
  // The content at the cap still decodes; the chain's cap (1 GiB) is tried past it only.
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(dir / "made.json", created);
  ASSERT_TRUE(wallet.ok());
  const std::string walletText = test::readAll(dir / "made.json");
  const struct {
    const Reader& reader;
    std::string atCap;  // empty: not tried at the cap
  } cases[] = {
      {kReaders[0], paddedTo(kMaxMempoolFileBytes, encodeMempoolFile({}))},
      {kReaders[1], ""},
      {kReaders[2], paddedTo(kMaxWalletFileBytes, walletText)},
      {kReaders[3], paddedTo(kMaxPinsFileBytes, "{}")},
      {kReaders[4], ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader.name);
    const std::string path = dir / c.reader.file;
    if (!c.atCap.empty()) {
      ASSERT_EQ(c.atCap.size(), c.reader.cap);
      test::writeAll(path, c.atCap);
      EXPECT_FALSE(c.reader.read(path)) << c.reader.read(path).message();
    }
    sparseFile(path, static_cast<off_t>(c.reader.cap + 1));
    const Error past = c.reader.read(path);
    EXPECT_EQ(past.message(), path + ": larger than " + std::to_string(c.reader.cap) + " bytes");
  }
  // The caps themselves, as the node's notes and error messages give them.
  EXPECT_EQ(kMaxMempoolFileBytes, 16u * 1024 * 1024);
  EXPECT_EQ(kMaxChainFileBytes, 1024u * 1024 * 1024);
  EXPECT_EQ(kMaxWalletFileBytes, 64u * 1024);
  EXPECT_EQ(kMaxPinsFileBytes, 1024u * 1024);
}

TEST(FileLimits, ReadFileCappedAtTheLimitAndPastItAndThroughLinksWhenAsked) {
  TempDir dir;
  const std::string path = dir / "f";
  test::writeAll(path, "12345");
  Result<std::string> at = readFileCapped(path, {.maxBytes = 5});
  ASSERT_TRUE(at.ok()) << at.err.message();
  EXPECT_EQ(at.value, "12345");
  EXPECT_EQ(readFileCapped(path, {.maxBytes = 4}).err.message(), path + ": larger than 4 bytes");
  EXPECT_TRUE(readFileCapped(dir / "absent", {.maxBytes = 4}).err.notFound());

  // A link is followed only when asked, and what it leads to must still be a file.
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(readFileCapped(link, {.maxBytes = 5}).err.message(), link + ": a symbolic link, not a file");
  EXPECT_EQ(readFileCapped(link, {.maxBytes = 5, .followFinalLink = true}).value, "12345");
  const std::string device = dir / "device";
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  EXPECT_EQ(readFileCapped(device, {.maxBytes = 5, .followFinalLink = true}).err.message(),
            device + ": not a regular file (a character device)");
}

}  // namespace
}  // namespace kestrel
