// The claim a peer holding a given chain announces (height, tip and locator), built from
// the blocks alone, to compare with what a node sends or to stand for a peer's chain.
// Header-only.
#pragma once

#include <vector>

#include "consensus/pow.h"
#include "consensus/records.h"
#include "network/node/chain_tips.h"

namespace kestrel::test {

inline ChainTips tipsOf(const std::vector<BlockPtr>& blocks) {
  ChainTips t;
  t.height = static_cast<int64_t>(blocks.size());
  t.tip = blocks.empty() ? genesisHash() : blockHash(*blocks.back());
  for (int64_t h : locatorHeights(t.height)) t.locator.push_back(blockHash(*blocks[static_cast<size_t>(h - 1)]));
  return t;
}

}  // namespace kestrel::test
