// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// Writes one chain file again and again as its chain grows or is replaced, encoding each
// block once: the bytes of the blocks that the last write shares with the new chain are
// copied from the file on disk (inside the kernel where it can), and only the blocks
// after them are encoded. The file is always written whole and atomically (writeAtomicWith),
// byte for byte what saveChainFile writes, so a crash leaves the old or the new chain.
//
//   ChainFileWriter writer(dir.chainFile());
//   if (Error err = writer.write(chain.blocks())) ...   // all blocks encoded
//   if (Error err = writer.write(longer.blocks())) ...  // the new block encoded, the rest copied
//
// The file is taken as the writer left it only while its device, inode and size are those
// of the last write; otherwise (or after a failed write) the next write encodes every
// block. Not thread-safe: one thread writes at a time. Holds the blocks it wrote (shared).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/records.h"

namespace kestrel {

class ChainFileWriter {
 public:
  explicit ChainFileWriter(std::string path);
  ChainFileWriter(const ChainFileWriter&) = delete;
  ChainFileWriter& operator=(const ChainFileWriter&) = delete;

  const std::string& path() const { return path_; }

  // Writes the blocks as the chain file. A chain equal to the one this writer last wrote,
  // with the file still as it left it, is not written again.
  Error write(const std::vector<BlockPtr>& blocks);

  // What the last successful write did: blocks encoded and file bytes copied from the
  // file before it.
  struct Work {
    size_t encoded = 0;
    uint64_t copied = 0;
  };
  const Work& lastWork() const { return work_; }

 private:
  // How many leading blocks the file on disk holds as this writer wrote them.
  size_t reusable(const std::vector<BlockPtr>& blocks) const;

  std::string path_;
  std::vector<BlockPtr> written_;  // the chain in the file, when known_
  std::vector<uint64_t> ends_;     // file offset just past each block's bytes
  bool known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  Work work_;
};

}  // namespace kestrel
