// The control API's status route for a node, served by its routes alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/json.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "support/base/temp_dir.h"
#include "support/network/api/api_server.h"
#include "support/network/http/http_client.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : v.members) keys.push_back(k);
  return keys;
}

std::string member(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m.type == json::Type::Bool ? (m.boolean ? "true" : "false") : m.text;
  return "<absent>";
}

TEST(Status, EmptyChainReportsEveryMemberInKeyOrder) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  APIServerThread server(*node);
  RawReply r = rawRequest(server.port(), "GET", "/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_NE(r.body[r.body.size() - 2], '\n');
  EXPECT_NE(r.body.find("\"authenticated_peers\":[]"), std::string::npos) << r.body;

  auto v = json::parse(r.body);
  ASSERT_FALSE(v.err) << v.err.message();
  const std::vector<std::string> order = {
      "authenticated_peers", "block_height", "chain_tip", "local_locked_height_experimental", "mempool",
      "mining", "minted_bitcoin_engine_KRL", "minted_digibyte_engine_KRL", "network", "next_engine",
      "pgp_node_fingerprint", "pgp_peer_count", "total_supply_limit_KRL", "version", "wallet",
      "wallet_balance_KRL", "wallet_spendable_KRL", "warning"};
  EXPECT_EQ(keysOf(v.value), order);
  EXPECT_EQ(member(v.value, "block_height"), "0");
  EXPECT_EQ(member(v.value, "chain_tip"), genesisHash());
  EXPECT_EQ(member(v.value, "local_locked_height_experimental"), "0");
  EXPECT_EQ(member(v.value, "mempool"), "0");
  EXPECT_EQ(member(v.value, "mining"), "false");
  EXPECT_EQ(member(v.value, "minted_bitcoin_engine_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "minted_digibyte_engine_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "network"), "kestrel-krl-testnet-02-NOT-MAINNET");
  EXPECT_EQ(member(v.value, "next_engine"), "bitcoin");
  EXPECT_EQ(member(v.value, "pgp_peer_count"), "0");
  EXPECT_EQ(member(v.value, "total_supply_limit_KRL"), "42000000");
  EXPECT_EQ(member(v.value, "version"), "0.2.0-testnet");
  EXPECT_EQ(member(v.value, "wallet"), fixtureWallet().Address);
  EXPECT_EQ(member(v.value, "wallet_balance_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "wallet_spendable_KRL"), "0.00000000");
  EXPECT_EQ(member(v.value, "warning"), "NOT MAINNET; NOT BITCOIN/DIGIBYTE CORE; NOT SECURE FOR REAL VALUE");
}

}  // namespace
}  // namespace kestrel
