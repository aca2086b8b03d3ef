// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The chain file as a stream of blocks: read from an open descriptor piece by piece into a
// small window, scanned block by block as the pieces arrive (ChainScanner), and handed to a
// replay that works out and applies the blocks meanwhile (replayFrom). A file in any other
// layout than the one this program writes is left to the whole-file reader (the source gives
// up and says why). The descriptor is opened by the caller, however it opens files.
//
//   ChainFileSource source(fd, path);
//   Result<Chain> chain = replayFrom(source, now, options);
//   source.finish();                       // reads the rest when the replay stopped early
//   if (source.givenUp()) ...;             // readError(), or decode the file whole
//   if (source.network() != kNetworkID) ...
//
// Thread safety: next() is called one call at a time (from any thread); givenUp() and
// total() may be called at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/chain.h"
#include "consensus/chain_scan.h"

namespace kestrel {

class ChainFileSource : public BlockFeed {
 public:
  // The bytes read at a time, and the window's size at first: large enough that a read costs
  // little next to scanning it, small enough to stay in the caches. The window grows only
  // for a block longer than itself.
  static constexpr size_t kPiece = size_t{1} << 20;

  // Reads `fd` (not owned: the caller closes it) from its current offset, `piece` bytes at a
  // time, and no more than `maxBytes` in all (more is a read error: "<path>: larger than N
  // bytes"); `path` names it in errors.
  explicit ChainFileSource(int fd, std::string path, size_t piece = kPiece, uint64_t maxBytes = UINT64_MAX);
  ChainFileSource(const ChainFileSource&) = delete;
  ChainFileSource& operator=(const ChainFileSource&) = delete;

  bool next(size_t max, std::vector<BlockPtr>& out) override;
  bool givenUp() const override { return givenUp_.load(std::memory_order_acquire); }
  size_t total() const override { return total_.load(std::memory_order_acquire); }

  // Scans what the replay did not take, to the end of the file (or until the source gives
  // up), keeping nothing: the file is then known to be in this program's layout or not.
  void finish();
  // Why the source gave up: the read error, or none when the file is in another layout.
  const Error& readError() const { return readError_; }
  // The file's "network", once read; blocks after a wrong one are not handed to the replay.
  const std::string& network() const { return scan_.network(); }

 private:
  // Reads the next piece into the window; false (with readError_ set) on a read error.
  bool readMore();
  void giveUp() { givenUp_.store(true, std::memory_order_release); }

  const int fd_;
  const std::string path_;
  const size_t piece_;
  const uint64_t maxBytes_;
  uint64_t read_ = 0;  // bytes read from fd_
  ChainScanner scan_;
  std::unique_ptr<char[]> window_;
  size_t capacity_ = 0;
  size_t filled_ = 0;
  bool eof_ = false;
  bool wrongNetwork_ = false;
  Error readError_;
  std::atomic<bool> givenUp_{false};
  std::atomic<size_t> total_{0};
};

}  // namespace kestrel
