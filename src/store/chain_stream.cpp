// The chain file read piece by piece and scanned block by block for a streamed replay.
#include "store/chain_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "consensus/hash.h"

namespace kestrel {

ChainFileSource::ChainFileSource(int fd, std::string path, size_t piece, uint64_t maxBytes)
    : fd_(fd), path_(std::move(path)), piece_(std::max<size_t>(1, piece)), maxBytes_(maxBytes) {}

bool ChainFileSource::readMore() {
  const size_t consumed = scan_.consumedInWindow();
  if (filled_ + piece_ > capacity_ && consumed > 0) {
    // Keep only what the scanner has not taken.
    std::memmove(window_.get(), window_.get() + consumed, filled_ - consumed);
    filled_ -= consumed;
    scan_.rebase(consumed);
  }
  if (filled_ + piece_ > capacity_) {
    const size_t grown = std::max(2 * capacity_, filled_ + piece_);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (filled_ > 0) std::memcpy(bigger.get(), window_.get(), filled_);
    window_ = std::move(bigger);
    capacity_ = grown;
  }
  for (;;) {
    // One byte past the cap is enough to know that the file grew beyond it.
    const uint64_t room = maxBytes_ == UINT64_MAX ? UINT64_MAX : maxBytes_ - read_ + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::min(piece_, capacity_ - filled_), room));
    const ssize_t n = ::read(fd_, window_.get() + filled_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError_ = Error::fromErrno(errno, "read " + path_);
      return false;
    }
    if (n == 0) eof_ = true;
    filled_ += static_cast<size_t>(n);
    read_ += static_cast<uint64_t>(n);
    if (read_ > maxBytes_) {
      // The file grew past its cap while it was read.
      readError_ = Error(ErrorCode::kInvalid, path_ + ": larger than " + std::to_string(maxBytes_) + " bytes");
      return false;
    }
    return true;
  }
}

bool ChainFileSource::next(size_t max, std::vector<BlockPtr>& out) {
  if (givenUp() || wrongNetwork_) return false;
  const size_t before = out.size();
  while (out.size() - before < max) {
    BlockPtr block;
    switch (scan_.next(std::string_view(window_.get(), filled_), eof_, block)) {
      case ChainScanner::Step::kBlock:
        // A chain of another network is not replayed: its answer is that error, or the
        // reader's error should the file not decode.
        if (scan_.blocks() == 1 && scan_.network() != kNetworkID) {
          wrongNetwork_ = true;
          return false;
        }
        out.push_back(std::move(block));
        continue;
      case ChainScanner::Step::kMore:
        if (readMore()) continue;
        giveUp();
        return false;
      case ChainScanner::Step::kEnd:
        total_.store(scan_.blocks(), std::memory_order_release);
        return out.size() > before;
      case ChainScanner::Step::kOther: giveUp(); return false;
    }
  }
  return true;
}

void ChainFileSource::finish() {
  wrongNetwork_ = false;  // the rest is scanned all the same
  std::vector<BlockPtr> rest;
  while (next(1024, rest)) rest.clear();
}

}  // namespace kestrel
