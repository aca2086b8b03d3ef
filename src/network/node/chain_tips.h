// Part of the node library.
//
// A chain as a node announces it to a peer that starts sessions from the tips: its
// height, its tip hash and a compact locator, the hashes at heights h-1, h-2, h-4, h-8,
// ... and 1 (about 16 hashes at 30,000 blocks). Whoever holds a chain finds the highest
// height both chains share among those, and sends only the blocks above it.
//
//   ChainTips ours = node.chainTips();                   // {height, tip, locator}
//   int64_t common = node.commonHeight(theirs);          // 0: only the genesis is shared
//   if (claimPrefers(theirs.height, theirs.tip, ours.height, ours.tip)) ...   // ask for it
//
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/transport/wire.h"

namespace kestrel {

// The heights of the locator of a chain of `height` blocks, highest first: height - 1,
// height - 2, height - 4, ... while at least 1, then 1 unless already there. None for a
// chain of 0 or 1 blocks.
std::vector<int64_t> locatorHeights(int64_t height);

struct ChainTips {
  int64_t height = 0;
  std::string tip;                   // genesisHash() for an empty chain
  std::vector<std::string> locator;  // the hashes at locatorHeights(height)
  bool operator==(const ChainTips&) const = default;
};

// A "tips" or "getblocks" message (`kind`) announcing `tips`.
WireMessage tipsMessage(std::string kind, const ChainTips& tips);
// The chain a "tips" or "getblocks" message announces; kInvalid when it has no height
// from 0 to kMaxReplayBlocks, no tip (the genesis hash at 0), or not one locator hash per
// locator height.
Result<ChainTips> readTips(const WireMessage& m);

// The fork choice on what two chains claim, the checkpoint aside: true when a chain of
// (height, tip) would replace one of (ownHeight, ownTip): it is longer, or as long (and
// not empty) with a tip hash that sorts first.
bool claimPrefers(int64_t height, const std::string& tip, int64_t ownHeight, const std::string& ownTip);

}  // namespace kestrel
