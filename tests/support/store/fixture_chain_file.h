// All 30,000 blocks of the long-chain fixture (fixture_chain.h) as its chain file holds
// them, read once per process (thread-safe static initialisation); fixtureBlocks() decodes
// only the first few.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "store/chain_file.h"
#include "support/consensus/fixture_chain.h"

namespace kestrel::test {

inline const std::vector<BlockPtr>& wholeFixtureChain() {
  static const std::vector<BlockPtr> blocks = [] {
    Result<std::vector<BlockPtr>> read = readChainFile(fixtureDir() + "/chain.TESTNET.json");
    EXPECT_FALSE(read.err) << read.err.message();
    return read.value;
  }();
  return blocks;
}

}  // namespace kestrel::test
