// The fixture of the tests on chains of full size: nodes in data directories of their
// own holding blocks of the 30,000-block fixture (or any chain), and the log of the test.
// Release only: each node replays its chain at start, which takes minutes in the
// sanitized builds.
//
// Ownership: a FullChainTest owns its nodes, its temporary root and its log capture; the
// nodes end in TearDown. Thread-safety: each test runs on one thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/chain_file.h"
#include "support/consensus/fixture_chain.h"
#include "support/network/p2p/net_nodes.h"

namespace kestrel {

// The fixture's blocks, read once per process.
inline const std::vector<BlockPtr>& fixtureChain() {
  static const std::vector<BlockPtr> blocks = [] {
    Result<std::vector<BlockPtr>> read = readChainFile(test::fixtureDir() + "/chain.TESTNET.json");
    EXPECT_FALSE(read.err) << read.err.message();
    return read.value;
  }();
  return blocks;
}

class FullChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KESTREL_SANITIZED
    GTEST_SKIP() << "full-size chains: Release only";
#endif
    ASSERT_EQ(fixtureChain().size(), 30000u);
  }
  void TearDown() override {
    for (auto& n : nodes_) n->shutDown();
    nodes_.clear();
  }

  // A node in its own data directory holding the first `blocks` fixture blocks.
  test::NetNode& nodeWith(const std::string& name, size_t blocks, NetConfig config = test::testNetConfig()) {
    return nodeOf(name,
                  std::vector<BlockPtr>(fixtureChain().begin(), fixtureChain().begin() + static_cast<long>(blocks)),
                  std::move(config));
  }
  // A node in its own data directory holding `blocks`.
  test::NetNode& nodeOf(const std::string& name, const std::vector<BlockPtr>& blocks,
                        NetConfig config = test::testNetConfig()) {
    const std::string dir = root / name;
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(saveChainFile(dir + "/chain.TESTNET.json", blocks));
    nodes_.push_back(std::make_unique<test::NetNode>(dir, std::move(config)));
    EXPECT_EQ(nodes_.back()->height(), static_cast<int64_t>(blocks.size()));
    return *nodes_.back();
  }
  void listen(test::NetNode& n) {
    n.listen();
    ASSERT_TRUE(test::waitUntil([&] { return count("P2P " + n.endpoint() + " | ") == 1; })) << allLog();
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string allLog() const {
    std::string s;
    for (const auto& l : log.lines()) s += l.substr(0, 300) + "\n";
    return s;
  }

  test::TempDir root;
  test::LogCapture log;
  std::vector<std::unique_ptr<test::NetNode>> nodes_;
};

}  // namespace kestrel
