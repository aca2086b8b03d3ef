// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The fast reader of chain files written by this program. A chain file as savePrivateJSON
// writes it (the canonical encoding re-laid by json::indent) is read block by block, as its
// bytes arrive, by matching that exact layout: every key in its place, numbers as plain
// integers in range, texts of printable ASCII without escapes. Whatever else the reading
// rules allow (keys in another order or case, repeated keys, null records, escapes,
// other white space) is not guessed at: the scanner says so, and the caller decodes the
// whole file with decodeChainFile, whose answer is the reference. So for every file the
// scanner reads to its end, it yields exactly the blocks and network decodeChainFile gives.
//
//   ChainScanner scan;
//   BlockPtr block;
//   for (;;) {
//     ChainScanner::Step step = scan.next(window, complete, block);
//     if (step == ChainScanner::Step::kBlock) blocks.push_back(std::move(block));
//     else if (step == ChainScanner::Step::kMore) { ...read more into window... }
//     else break;                         // kEnd: scan.network(); kOther: decodeChainFile
//   }
//
// The bytes are handed in as a window onto the file: its start may move forward past what
// the scanner consumed (rebase), and it may grow at its end as the file is read.
//
// Not thread-safe: one scanner belongs to one reader at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "consensus/records.h"

namespace kestrel {

class ChainScanner {
 public:
  enum class Step {
    kBlock,  // the next block, in `out`
    kMore,   // the window ends before the next item: call again with more bytes
    kEnd,    // the file ended as this program writes it; network() is its "network"
    kOther,  // not in the layout this program writes: decode the file with decodeChainFile
  };

  // Reads the next item from `window`, whose first byte is the file's byte offset() -
  // consumedInWindow(): the window starts where the last rebase left it. `complete` says the
  // window reaches the end of the file. After kEnd or kOther every call gives the same.
  Step next(std::string_view window, bool complete, BlockPtr& out);
  // The caller drops the first `bytes` of the window (at most consumedInWindow()).
  void rebase(size_t bytes) { pos_ -= bytes; }
  // Bytes of the window read up to the end of the last item.
  size_t consumedInWindow() const { return pos_; }
  // The "network" member, once read.
  const std::string& network() const { return network_; }
  // Blocks read so far.
  size_t blocks() const { return blocks_; }

 private:
  enum class Place { kStart, kFirstBlock, kNextBlock, kClosing, kDone, kOther };
  Place place_ = Place::kStart;
  size_t pos_ = 0;
  size_t blocks_ = 0;
  std::string network_;
};

}  // namespace kestrel
