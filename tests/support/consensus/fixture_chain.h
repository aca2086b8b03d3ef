// The long-chain fixture for tests and benchmarks: its folder, its first blocks, and
// temporary directories. Its wallets are in fixture_wallets.h. Header-only; the blocks are
// read once per process (thread-safe static initialisation).
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/codec.h"
#include "consensus/json.h"
#include "consensus/records.h"
#include "consensus/wallet.h"
#include "support/base/temp_dir.h"
#include "support/base/paths.h"

namespace kestrel::test {

inline std::string fixtureDir() { return kestrel::test::fixturesDir() + "/chain-30000"; }

// The whole content of a file, or an error naming it.
inline Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(ErrorCode::kNotFound, "open " + path + ": cannot read");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first `n` blocks of the fixture chain (the whole file is read once per process).
inline std::vector<BlockPtr> fixtureBlocks(size_t n) {
  static std::vector<BlockPtr> all = [] {
    std::vector<BlockPtr> blocks;
    Result<std::string> text = readText(fixtureDir() + "/chain.TESTNET.json");
    EXPECT_FALSE(text.err) << text.err.message();
    Result<json::Value> v = json::parse(text.value);
    EXPECT_FALSE(v.err) << v.err.message();
    for (const auto& [key, member] : v.value.members) {
      if (key != "blocks") continue;
      // Only the first blocks are ever needed by these tests.
      for (size_t i = 0; i < member.items.size() && i < 200; ++i) {
        auto b = std::make_shared<Block>();
        Error err = decodeValue(member.items[i], *b);
        EXPECT_FALSE(err) << err.message();
        blocks.push_back(b);
      }
    }
    return blocks;
  }();
  EXPECT_LE(n, all.size());
  return std::vector<BlockPtr>(all.begin(), all.begin() + static_cast<long>(std::min(n, all.size())));
}

// A writable copy of the fixture's chain and wallet as the data directory dir/Full (the
// fixture itself is read-only); returns its path.
inline std::string fullChainCopy(const TempDir& dir) {
  const std::string data = dir / "Full";
  std::filesystem::create_directories(data);
  for (const char* name : {"chain.TESTNET.json", "wallet.TESTNET.json"}) {
    std::filesystem::copy_file(fixtureDir() + "/" + name, data + "/" + name);
    std::filesystem::permissions(data + "/" + name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  return data;
}

}  // namespace kestrel::test
