// The wallet command's views: with --history and --json from the chain file alone, and
// with --rpc the pending amounts from a node; the plain wallet keeps its four lines, the
// others show the balance as spendable now, pending and immature.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "consensus/hash.h"
#include "consensus/json.h"
#include "main/commands.h"
#include "support/main/console.h"
#include "support/main/rpc_server_fixture.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

std::string captured(const std::function<Error(const Console&)>& command) {
  test::StringConsole console;
  Error err = command(console);
  EXPECT_FALSE(err) << err.message();
  return console.out.str();
}

class WalletCommand : public ::testing::Test {
 protected:
  std::string plain() {
    return captured([&](const Console& console) { return cmdWallet(console, dir_.path()); });
  }
  TempDir dir_;
};

// A new wallet's notice goes to the error stream when the output carries JSON.
TEST_F(WalletCommand, JSONOnANewDirectoryIsJSONAlone) {
  WalletOptions o;
  o.data = dir_.path() + "/new";
  o.json = true;
  const std::string out = captured([&](const Console& console) { return cmdWallet(console, o); });
  Result<json::Value> v = json::parse(out);
  EXPECT_FALSE(v.err) << out;
  EXPECT_TRUE(std::filesystem::exists(o.data + "/wallet.TESTNET.json"));
}

TEST_F(WalletCommand, HistoryAndJSONFromTheChainFile) {
  ASSERT_FALSE(cmdMine(test::StringConsole(), dir_.path(), 2));
  const std::string lines = plain();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;

  WalletOptions o;
  o.data = dir_.path();
  o.history = true;
  const std::string text = captured([&](const Console& console) { return cmdWallet(console, o); });
  // Two blocks: the first coinbase is mature, the second is not yet.
  const std::string head = lines.substr(0, lines.rfind("Spendable outputs: "));
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  const std::string rest = text.substr(head.size());
  const std::regex expected(
      "Spendable now: 2\\.50000000 KRL \\(1 output\\)\n"
      "Immature: 2\\.50000000 KRL \\(the newest coinbase, spendable once the next block is in\\)\nHistory:\n"
      "  height 1      mined    2\\.50000000 KRL  net \\+2\\.50000000 KRL  [0-9a-f]{64}\n"
      "  height 2      mined    2\\.50000000 KRL  net \\+2\\.50000000 KRL  [0-9a-f]{64}\n");
  EXPECT_TRUE(std::regex_match(rest, expected)) << rest;

  o.json = true;
  Result<json::Value> v = json::parse(captured([&](const Console& console) { return cmdWallet(console, o); }));
  ASSERT_FALSE(v.err) << v.err.message();
  std::vector<std::string> keys;
  std::map<std::string, json::Value> m;
  for (const auto& [k, member] : v.value.members) {
    keys.push_back(k);
    m[k] = member;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "balance", "height", "history", "immature", "node", "outputs",
                                            "pending_in", "pending_out", "spendable"}));
  EXPECT_EQ(m["balance"].text, "500000000");
  EXPECT_EQ(m["height"].text, "2");
  EXPECT_EQ(m["spendable"].text, "250000000");
  EXPECT_EQ(m["outputs"].text, "1");
  EXPECT_EQ(m["node"].type, json::Type::Bool);
  EXPECT_FALSE(m["node"].boolean);
  EXPECT_EQ(m["immature"].text, "250000000");
  ASSERT_EQ(m["history"].items.size(), 2u);
  std::vector<std::string> entryKeys;
  for (const auto& [k, member] : m["history"].items[0].members) entryKeys.push_back(k);
  EXPECT_EQ(entryKeys, (std::vector<std::string>{"amount", "counterparties", "direction", "fee", "height", "kind",
                                                 "net", "received", "spent", "state", "txid"}));
  EXPECT_EQ(m["pending_in"].text, "0");
}

}  // namespace
}  // namespace kestrel
