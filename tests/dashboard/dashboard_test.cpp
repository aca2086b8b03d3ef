// The dashboard routes over a real server: recent blocks, the built-in page and logo.
#include <gtest/gtest.h>

#include "consensus/pow.h"
#include "dashboard/dashboard.h"
#include "network/http/router.h"
#include "network/http/server.h"
#include "support/consensus/fixture_chain.h"
#include "support/network/http/http_client.h"
#include "support/network/http/server_thread.h"
#include "support/base/paths.h"

namespace kestrel {
namespace {

using namespace kestrel::test;

// The dashboard's routes alone, showing the chain `blocks`, on a free loopback port.
HTTPServerThread::Serve dashboardServer(std::vector<BlockPtr> blocks) {
  // The blocks are captured by value, here and in the inner function, because the returned
  // function runs after the parameter is gone.
  return [blocks](const StopSignal& stop, const HTTPServerOptions& options) {
    Router router;
    dashboardHTTP(router, DashboardSource{[blocks] { return blocks; }});
    // Port 0 lets the system choose a free port, so tests can run side by side; they read the
    // chosen one from server.port().
    return serveHTTP(router, "127.0.0.1:0", "127.0.0.1", 0, stop, options);
  };
}

// Reads four bytes, highest first; the caller must make sure that at + 4 does not pass the end.
// Each char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
// widen to a negative number and set the upper bits. The bytes 00 04 E6 after a leading 00 give 4
// * 256 + 230 = 1254.
uint32_t bigEndian32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

TEST(RecentBlocks, NewestFirstAtMostTwentyFive) {
  // Five blocks more than the reply may hold, so heights 30 down to 6 are expected and 5 to 1 must
  // be missing.
  const std::vector<BlockPtr> blocks = fixtureBlocks(30);
  HTTPServerThread server(dashboardServer(blocks));
  RawReply r = rawRequest(server.port(), "GET", "/blocks");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The route ends its body with a newline, whereas recentBlocksJSON, called directly in the next
  // test, returns a bare "[]" for an empty chain.
  ASSERT_EQ(r.body.back(), '\n');

  auto v = json::parse(r.body);
  ASSERT_FALSE(v.err) << v.err.message();
  // Fatal on purpose: the loop below indexes 25 items and would read past the end of a shorter
  // list.
  ASSERT_EQ(v.value.items.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    const json::Value& e = v.value.items[i];
    // The block at position p has height p + 1, so item i pairs blocks[29 - i] with height 30 - i.
    // The last item, i = 24, is blocks[5] at height 6.
    const Block& b = *blocks[29 - i];
    // The members are read by position, so their number is checked first. The names are then
    // pinned in this order, and a reordered object fails the test even if its values are right.
    ASSERT_EQ(e.members.size(), 4u);
    EXPECT_EQ(e.members[0].first, "engine");
    EXPECT_EQ(e.members[1].first, "hash");
    EXPECT_EQ(e.members[2].first, "height");
    EXPECT_EQ(e.members[3].first, "transaction_count");
    EXPECT_EQ(e.members[0].second.text, b.Engine);
    EXPECT_EQ(e.members[1].second.text, blockHash(b));
    EXPECT_EQ(e.members[2].second.text, std::to_string(30 - i));
    EXPECT_EQ(e.members[3].second.text, std::to_string(b.Transactions->size()));
  }
  // A GET route also answers HEAD.
  RawReply head = rawRequest(server.port(), "HEAD", "/blocks");
  EXPECT_EQ(head.status, 200);
  // A HEAD reply carries the status and headers of the GET but no body.
  EXPECT_EQ(head.body, "");
}

TEST(RecentBlocks, ShortAndEmptyChains) {
  EXPECT_EQ(recentBlocksJSON(fixtureBlocks(0)), "[]");
  // Lengths on both sides of the limit: 24 and 25 list the whole chain down to height 1, while 26
  // must drop height 1 and end at 2.
  for (size_t n : {1, 2, 24, 25, 26}) {
    auto v = json::parse(recentBlocksJSON(fixtureBlocks(n)));
    ASSERT_FALSE(v.err);
    std::vector<std::string> heights, expected;
    for (const json::Value& e : v.value.items) heights.push_back(e.members[2].second.text);
    // Counts down with an unsigned h, so the loop has to stop at 1; a test for h >= 0 would always
    // hold and h would wrap around.
    for (size_t h = n; h >= 1 && expected.size() < 25; --h) expected.push_back(std::to_string(h));
    EXPECT_EQ(heights, expected) << n;
  }
}

TEST(DashboardAssets, PageAndLogoAreTheBuiltInFilesWithTheirHeaders) {
  // The assets do not depend on the chain, so an empty one is enough.
  HTTPServerThread server(dashboardServer({}));

  Result<std::string> page = test::readText(kestrel::test::sourceDir() + "/assets/dashboard.html");
  Result<std::string> logo = test::readText(kestrel::test::sourceDir() + "/assets/logo.png");
  ASSERT_FALSE(page.err);
  ASSERT_FALSE(logo.err);
  // Compared byte for byte with the source tree, so an edited asset fails here until the program
  // is built again with it.
  EXPECT_EQ(dashboardPage(), page.value);
  EXPECT_EQ(dashboardLogo(), logo.value);

  // The query string must not take part in choosing the route.
  RawReply r = rawRequest(server.port(), "GET", "/logo.png?v=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Cache-Control"), "public,max-age=3600");
  EXPECT_EQ(r.body, logo.value);

  // A 1254 x 1254 PNG, 8 bits per channel, RGBA.
  std::string_view png = dashboardLogo();
  // The 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum) take 33
  // bytes, so the reads up to offset 25 stay in range.
  ASSERT_GT(png.size(), 33u);
  // The length is given explicitly so that the comparison covers exactly the eight signature
  // bytes.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The chunk type follows the signature and the 4-byte chunk length, at 8 + 4 = 12. Its data
  // begins at 16 with the width, then the height at 20.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian32(png, 16), 1254u);
  EXPECT_EQ(bigEndian32(png, 20), 1254u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
}

TEST(DashboardAssets, PageCarriesItsFixedTexts) {
  const std::string page(dashboardPage());
  // Plain substring matches anywhere in the page, so a text may move but not change its wording,
  // case or spacing. Rewording the page means changing this list too.
  for (const char* text : {"<html lang=\"en\">",
                           "<title>Kestrel Core | Local Testnet Dashboard</title>",
                           "src=\"/logo.png\"",
                           "alt=\"KRL coin\"",
                           "KESTREL",
                           "CORE 0.2.0 / DUAL PoW",
                           "TESTNET ONLY",
                           "NON-PRODUCTION SOFTWARE.",
                           "Node overview",
                           "Connecting to local node...",
                           "Block height",
                           "15-second intended network cadence",
                           "Wallet balance",
                           "KRL, testnet only",
                           "Authenticated peers",
                           "Mutual OpenPGP + encrypted transport",
                           "Next PoW engine",
                           "Strict 1:1 experimental alternation",
                           "BITCOIN ENGINE",
                           "SHA-256d test mining",
                           "DIGIBYTE ENGINE",
                           "Scrypt test mining",
                           "KRL issued",
                           "Independent issuance ceiling: 21,000,000 KRL",
                           "YOUR TESTNET WALLET",
                           "Kestrel testnet address",
                           "Copy address",
                           "Spendable balance",
                           "PGP PROOF OF POSSESSION",
                           "Unique node signing-key fingerprint",
                           "Copy fingerprint",
                           "Local experimental checkpoint",
                           "Only a local reorg lock; not globally guaranteed economic finality.",
                           "RECENT BLOCKS",
                           "<th>Height</th>",
                           "<th>Engine</th>",
                           "<th>Hash</th>",
                           "<th>Transactions</th>",
                           "Loading...",
                           "No testnet blocks mined yet",
                           "Local testnet node connected",
                           "Node unavailable or stopped",
                           "cache: \"no-store\"",
                           "2500",
                           "42,000,000",
                           "UTXO / PoW / PoP",
                           "(max-width: 849.98px)",
                           "(max-width: 459.98px)"}) {
    // Not fatal, so a single run names all the missing texts.
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Values are written as text only.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  // The search covers the whole source, so even a mention of these names in a script comment fails
  // the test.
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
