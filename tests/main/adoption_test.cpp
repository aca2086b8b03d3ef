// A long chain adopted from a peer while the control API goes on answering: the node's
// lock is not held during the replay of the received chain.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/chain_file.h"
#include "support/consensus/fixture_chain.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using test::RawReply;
using test::rawRequest;

TEST(Adoption, StatusAnswersWhileTheFixtureChainIsAdopted) {
  Result<std::vector<BlockPtr>> blocks = readChainFile(test::fixtureDir() + "/chain.TESTNET.json");
  ASSERT_FALSE(blocks.err) << blocks.err.message();
  ASSERT_EQ(blocks.value.size(), 30000u);
#ifdef KESTREL_SANITIZED
  // The sanitized builds adopt the first 3,000 blocks (two stretches of the replay): the
  // whole fixture costs minutes there.
  blocks.value.resize(3000);
#endif
  test::TempDir dir;
  std::shared_ptr<Node> node = test::makeNode(0, dir.path());
  test::ServerThread server(*node);
  ASSERT_GT(server.port(), 0);

  // The replay pauses in its first stretch until the API has answered (bounded).
  std::atomic<bool> replaying{false}, answered{false}, answeredDuringReplay{false};
  node->setAdoptionProgress([&](size_t done, size_t total) {
    if (done >= total || replaying.exchange(true)) return;
    answeredDuringReplay = test::waitUntil([&] { return answered.load(); });
  });
  Result<bool> adopted;
  std::thread adopter([&] { adopted = node->receiveChain(blocks.value); });
  const bool started = test::waitUntil([&] { return replaying.load(); });
  RawReply status = rawRequest(server.port(), "GET", "/status");
  answered = true;
  adopter.join();
  node->setAdoptionProgress(nullptr);

  EXPECT_TRUE(started);
  EXPECT_TRUE(answeredDuringReplay);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"block_height\":0,"), std::string::npos) << status.body;
  ASSERT_FALSE(adopted.err) << adopted.err.message();
  EXPECT_TRUE(adopted.value);
  EXPECT_EQ(node->height(), static_cast<int64_t>(blocks.value.size()));
  EXPECT_EQ(node->tip(), blockHash(*blocks.value.back()));
}

}  // namespace
}  // namespace kestrel
