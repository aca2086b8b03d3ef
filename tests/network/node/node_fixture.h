// A node opened offline in a temporary directory, for the node operation tests.
#pragma once

#include <gtest/gtest.h>

#include "network/node/init.h"
#include "network/node/miner.h"
#include "network/node/node.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"

namespace kestrel::test {

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Node>> opened = offlineNode(dir / "data");
    ASSERT_FALSE(opened.err) << opened.err.message();
    node = opened.value;
  }

  void mineBlocks(int n) {
    for (int i = 0; i < n; ++i) {
      Error err = Miner(*node).mineOne();
      ASSERT_FALSE(err) << err.message();
    }
  }

  // The outpoint of the coinbase of the node's block at `height` (from 1).
  std::pair<std::string, int64_t> coinbaseOf(int64_t height) {
    return {coinbaseID(*node->currentBlocks().at(static_cast<size_t>(height - 1))), 0};
  }

  size_t pendingCount() { return node->pendingCount(); }

  TempDir dir;
  LogCapture log;
  std::shared_ptr<Node> node;
};

}  // namespace kestrel::test
