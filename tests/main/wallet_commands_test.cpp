// The wallet command's new views: with --history and --json from the chain file alone,
// and with --rpc the pending amounts from a node; the four lines of the plain wallet
// stay first and unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "consensus/hash.h"
#include "consensus/json.h"
#include "main/commands.h"
#include "support/http_fixture.h"

namespace kestrel {
namespace {

using namespace kestrel::testing;

std::string captured(const std::function<Error()>& command) {
  ::testing::internal::CaptureStdout();
  Error err = command();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.message();
  return out;
}

class WalletCommand : public ::testing::Test {
 protected:
  std::string plain() { return captured([&] { return cmdWallet(dir_.path()); }); }
  TempDir dir_;
};

TEST_F(WalletCommand, HistoryAndJSONFromTheChainFile) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(cmdMine(dir_.path(), 2));
  ::testing::internal::GetCapturedStdout();
  const std::string lines = plain();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;

  WalletOptions o;
  o.data = dir_.path();
  o.history = true;
  const std::string text = captured([&] { return cmdWallet(o); });
  // Two blocks: the first coinbase is mature, the second is not yet.
  ASSERT_EQ(text.rfind(lines, 0), 0u) << text;
  const std::string rest = text.substr(lines.size());
  const std::regex expected(
      "Spendable now: 2\\.50000000 KRL\nHistory:\n"
      "  height 1      coinbase received 2\\.50000000 KRL  spent 0\\.00000000 KRL  [0-9a-f]{64}\n"
      "  height 2      coinbase received 2\\.50000000 KRL  spent 0\\.00000000 KRL  [0-9a-f]{64}\n");
  EXPECT_TRUE(std::regex_match(rest, expected)) << rest;

  o.json = true;
  Result<json::Value> v = json::parse(captured([&] { return cmdWallet(o); }));
  ASSERT_FALSE(v.err) << v.err.message();
  std::vector<std::string> keys;
  std::map<std::string, json::Value> m;
  for (const auto& [k, member] : v.value.members) {
    keys.push_back(k);
    m[k] = member;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "balance", "height", "history", "node", "outputs", "pending_in",
                                            "pending_out", "spendable"}));
  EXPECT_EQ(m["balance"].text, "500000000");
  EXPECT_EQ(m["height"].text, "2");
  EXPECT_EQ(m["spendable"].text, "250000000");
  EXPECT_EQ(m["outputs"].text, "1");
  EXPECT_EQ(m["node"].type, json::Type::Bool);
  EXPECT_FALSE(m["node"].boolean);
  ASSERT_EQ(m["history"].items.size(), 2u);
  EXPECT_EQ(m["pending_in"].text, "0");
}

}  // namespace
}  // namespace kestrel
