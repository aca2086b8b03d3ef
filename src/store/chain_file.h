// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The chain file of a data directory: the network ID and every block, indented JSON at
// 0600, replayed into a chain on load.
//
//   Result<Chain> chain = loadChain(dir.chainFile(), now);    // an absent file: no blocks
//   if (Error err = saveChainFile(dir.chainFile(), chain.value.blocks())) ...
//
// Thread-safe as far as the file allows: callers order concurrent writes of one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/chain.h"
#include "consensus/records.h"
#include "store/file.h"

namespace kestrel {

// The largest chain file read: 30,000 blocks of coinbases alone take about 18 MB, and the
// blocks' transfers add to that; a file past this is not one the node wrote.
inline constexpr size_t kMaxChainFileBytes = size_t{1} << 30;

// Loads the chain file at path (absent file: fresh chain; kInvalid "wrong chain/network
// ID", or anything but a regular file within kMaxChainFileBytes (readFileCapped, a link
// refused); the replay's refusal). `now` is the local clock, in whole seconds since the epoch.
// Replays every block: slow, so never call it under a lock that others wait for.
// Decoding errors are named with the path under DecodeErrors::kNamed.
Result<Chain> loadChain(const std::string& path, int64_t now, DecodeErrors decodeErrors = DecodeErrors::kAsRead);
// The same load with the replay's pool, progress report (the total is 0 until the file's
// blocks are counted) and verifier. The file is replayed as it is read (chain_stream.h).
Result<Chain> loadChain(const std::string& path, int64_t now, const ReplayOptions& options,
                        DecodeErrors decodeErrors = DecodeErrors::kAsRead);
// The same, calling `counted` with the number of blocks once the file's blocks are counted,
// on the calling thread, before the result (not for a file without blocks, and not when the
// file does not decode).
Result<Chain> loadChain(const std::string& path, int64_t now, const ReplayOptions& options, DecodeErrors decodeErrors,
                        const std::function<void(size_t blocks)>& counted);
// The blocks of the chain file at path, decoded but not replayed (absent file: none;
// kInvalid "wrong chain/network ID").
Result<std::vector<BlockPtr>> readChainFile(const std::string& path, DecodeErrors decodeErrors = DecodeErrors::kAsRead);
// Writes the blocks as the chain file (encodeChainFile, indented) with the atomic writer.
Error saveChainFile(const std::string& path, const std::vector<BlockPtr>& blocks);

// What trimChainFile did: the blocks the file held and kept, and where the old file went.
struct ChainTrim {
  int64_t held = 0;
  int64_t kept = 0;
  std::string savedAs;  // empty when nothing was written
};
// Brings back a chain file that holds more than kMaxReplayBlocks blocks (earlier builds
// could write one; no command could load it again). The old bytes are first saved as
// "<path>.before-repair" (an existing file of that name is used as it is when it holds
// the same bytes, as a failed repair may leave it, and is an error otherwise: nothing is
// overwritten), then the file is rewritten with its first kMaxReplayBlocks blocks once
// those replay. A file within the limit is left alone. Errors leave the chain file as it
// was, and take away a backup this call made, so the repair can run again. Replays: slow.
// Decoding errors are named with the path under DecodeErrors::kNamed.
Result<ChainTrim> trimChainFile(const std::string& path, int64_t now,
                                DecodeErrors decodeErrors = DecodeErrors::kAsRead);

}  // namespace kestrel
