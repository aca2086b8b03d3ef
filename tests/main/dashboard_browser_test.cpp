// The dashboard page in real headless Chromium, driven by browser_check.cjs through
// playwright-core (installed with npm into the build tree on first use), against the
// node's own server on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "browser_driver.h"
#include "support/base/paths.h"
#include "consensus/amount.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/spend.h"
#include "network/api/control_api.h"
#include "network/api/dashboard_api.h"
#include "network/node/miner.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/reserved_ports.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
namespace fs = std::filesystem;

TEST(DashboardBrowser, ShowsTheNodeFollowsItAndKeepsMarkupAsText) {
  std::string chromium = fs::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : findOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium); browser check skipped";
  ASSERT_FALSE(findOnPath("node").empty()) << "node is required for the browser check (Debian package nodejs)";
  const std::string modules = playwrightDir();
  ASSERT_FALSE(modules.empty()) << "npm install playwright-core failed";

  TempDir dir, profile;
  const std::string shots = (fs::path(kestrel::test::binaryPath()).parent_path() / "browser-test").string();

  // Phase 1: an empty chain. The page's address must stay this process's own while no
  // server runs there (phases 2 and 4 rebind it), so the port is a reserved one.
  const int port = test::reservePort();
  ASSERT_GT(port, 0);
  auto empty = makeNode(0, dir.path());
  NodeTestAccess::rpcEndpoint(*empty) = "127.0.0.1:" + std::to_string(port);
  auto server = std::make_unique<ServerThread>(*empty);
  ASSERT_EQ(server->port(), port);
  Child browser({"node", kestrel::test::sourceDir() + "/tests/dashboard/browser_check.cjs", modules,
                 "http://127.0.0.1:" + std::to_string(port) + "/", shots, chromium, profile.path()},
                true);
  ASSERT_TRUE(browser.spawned());

  json::Value p1;
  ASSERT_TRUE(readPhase(browser, "empty", p1));
  EXPECT_EQ(textOf(p1, "conn"), "Local testnet node connected");
  EXPECT_EQ(textOf(p1, "height"), "0");
  EXPECT_EQ(textOf(p1, "nextEngine"), "BITCOIN");
  EXPECT_EQ(textOf(p1, "wallet"), empty->wallet().Address);
  EXPECT_EQ(textOf(p1, "mintedBitcoin"), "0.00000000");
  EXPECT_EQ(rowsOf(p1), (std::vector<std::vector<std::string>>{{"No testnet blocks mined yet"}}));
  EXPECT_EQ(memberOf(p1, "firstCellSpan") ? memberOf(p1, "firstCellSpan")->text : "", "7");
  // Connected but without a peer: the indicator is amber and says so.
  EXPECT_NE(textOf(p1, "connClass").find("alone"), std::string::npos) << textOf(p1, "connClass");
  EXPECT_EQ(textOf(p1, "dotColor"), "rgb(240, 160, 48)");
  EXPECT_EQ(textOf(p1, "connPeers"), "\u00b7 no peers: this node is on its own");
  EXPECT_EQ(rowsOf(p1, "mempoolRows"), (std::vector<std::vector<std::string>>{{"No pending transactions"}}));
  EXPECT_EQ(textOf(p1, "title"), "Kestrel Core | Local Testnet Dashboard");
  EXPECT_EQ(textOf(p1, "mempool"), "0");
  EXPECT_EQ(textOf(p1, "mining"), "OFF");
  EXPECT_EQ(textOf(p1, "miningInterval"), "this node does not mine");
  EXPECT_EQ(textOf(p1, "lastBlockAge"), "--");
  EXPECT_EQ(textOf(p1, "lastBlockAt"), "no blocks yet");
  EXPECT_EQ(rowsOf(p1, "peerRows"), (std::vector<std::vector<std::string>>{{"No authenticated peers"}}));
  EXPECT_EQ(textOf(p1, "intervalPoints"), "0");
  EXPECT_EQ(textOf(p1, "issueBitcoinPoints"), "0");
  EXPECT_EQ(textOf(p1, "issueDigibytePoints"), "0");
  EXPECT_EQ(textOf(p1, "pctBitcoin"), "0%");

  // Phase 2: the node stops; the page says so and keeps its values.
  EXPECT_FALSE(server->stopAndJoin());
  server.reset();
  browser.writeLine("stopped");
  json::Value p2;
  ASSERT_TRUE(readPhase(browser, "stopped", p2));
  EXPECT_EQ(textOf(p2, "conn"), "Node unavailable or stopped");
  EXPECT_EQ(textOf(p2, "height"), "0");
  EXPECT_EQ(textOf(p2, "wallet"), empty->wallet().Address);

  // Phase 3: a node with 30 blocks answers on the same address; its fingerprint holds markup.
  auto full = makeNode(30, dir.path());
  auto identity = std::make_shared<PGPIdentity>();
  identity->Fingerprint = "<img src=x onerror=\"document.title='pwned'\"><b>FP</b> & \"q\"";
  NodeTestAccess::pgp(*full) = identity;
  // Two peers: one dialled that sent this node's tip, one that connected and sent a chain
  // four blocks higher.
  const std::string peerFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string aheadFingerprint = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
  const std::string aheadTip(64, 'c');
  auto peer = std::make_shared<Peer>(nullptr, "127.0.0.1:51234", peerFingerprint, Peer::Options{}, true);
  peer->noteReceived(30, full->tip());
  auto ahead = std::make_shared<Peer>(nullptr, "127.0.0.1:40999", aheadFingerprint, Peer::Options{}, false);
  ahead->noteReceived(34, aheadTip);
  NodeTestAccess::peers(*full)[peerFingerprint] = peer;
  NodeTestAccess::peers(*full)[aheadFingerprint] = ahead;
  NodeTestAccess::mining(*full) = true;  // the setting only: no miner runs here
  NodeTestAccess::mineInterval(*full) = std::chrono::seconds(5);
  NodeTestAccess::rpcEndpoint(*full) = "127.0.0.1:" + std::to_string(port);
  server = std::make_unique<ServerThread>(*full);
  ASSERT_EQ(server->port(), port);
  browser.writeLine("started");
  json::Value p3;
  ASSERT_TRUE(readPhase(browser, "filled", p3));
  NodeStatus s = full->status();
  EXPECT_EQ(textOf(p3, "conn"), "Local testnet node connected");
  EXPECT_EQ(textOf(p3, "height"), "30");
  EXPECT_EQ(textOf(p3, "balance"), formatAmount(s.walletBalance));
  EXPECT_EQ(textOf(p3, "spendable"), formatAmount(s.walletSpendable));
  EXPECT_EQ(textOf(p3, "peers"), "2");
  EXPECT_EQ(textOf(p3, "connClass").find("alone"), std::string::npos) << textOf(p3, "connClass");
  EXPECT_EQ(textOf(p3, "connPeers"), "\u00b7 2 peers");
  // The network's cadence beside this node's own, where they differ.
  EXPECT_EQ(textOf(p3, "heightNote"), "15-second intended network cadence; this node mines every 5 s");
  EXPECT_EQ(textOf(p3, "nextEngine"), "BITCOIN");
  EXPECT_EQ(textOf(p3, "mintedBitcoin"), "37.50000000");
  EXPECT_EQ(textOf(p3, "mintedDigibyte"), "37.50000000");
  EXPECT_EQ(textOf(p3, "locked"), "28");
  EXPECT_EQ(textOf(p3, "fingerprint"), identity->Fingerprint);
  EXPECT_EQ(textOf(p3, "fingerprintElements"), "0");
  EXPECT_EQ(textOf(p3, "title"), "Kestrel Core | Local Testnet Dashboard");
  EXPECT_EQ(textOf(p3, "logoLoaded"), "1254");
  auto rows = rowsOf(p3);
  ASSERT_EQ(rows.size(), 25u);
  const BlockPtr tipBlock = full->currentBlocks().back();
  const Block& tip = *tipBlock;
  // Each block with its time, fees and coinbase after the four columns of old.
  ASSERT_EQ(rows[0].size(), 7u);
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 4),
            (std::vector<std::string>{"30", "DIGIBYTE", blockHash(tip).substr(0, 24) + "...", "1"}));
  EXPECT_EQ(rows[0][4], localClock(tip.Timestamp));
  EXPECT_EQ(rows[0][5], "0.00000000");
  EXPECT_EQ(rows[0][6], "2.50000000");
  EXPECT_EQ(rows[24][0], "6");
  ASSERT_FALSE(textsOf(p3, "blockCopies").empty());
  EXPECT_EQ(textsOf(p3, "blockCopies")[0], blockHash(tip));  // a click copies the whole hash
  // The node view: mining setting, peer with address and fingerprint (short, full on
  // hover), the newest block, and both charts over all 30 blocks.
  EXPECT_EQ(textOf(p3, "mempool"), "0");
  EXPECT_EQ(textOf(p3, "mining"), "ON");
  EXPECT_EQ(textOf(p3, "miningInterval"), "mines every 5 s");
  // Each peer with its direction, connection time, the height and tip it last sent, and
  // how this node stands to it.
  const auto peerRows = rowsOf(p3, "peerRows");
  ASSERT_EQ(peerRows.size(), 2u);
  EXPECT_EQ(peerRows[0][0], "01234567\u202601234567");
  EXPECT_EQ(peerRows[0][1], "127.0.0.1:51234");
  EXPECT_EQ(peerRows[0][2], "outbound");
  EXPECT_EQ(peerRows[0][4], "30");
  EXPECT_EQ(peerRows[0][5], full->tip().substr(0, 8) + "\u2026" + full->tip().substr(56));
  EXPECT_EQ(peerRows[0][6], "in sync");
  EXPECT_EQ(peerRows[1][0], "FEDCBA98\u2026FEDCBA98");
  EXPECT_EQ(peerRows[1][2], "inbound");
  EXPECT_EQ(peerRows[1][4], "34");
  EXPECT_EQ(peerRows[1][6], "behind by 4");
  EXPECT_NE(peerRows[1][3].find('s'), std::string::npos) << peerRows[1][3];  // connected for: "0s", "3s", ...
  EXPECT_EQ(textsOf(p3, "peerCopies"),
            (std::vector<std::string>{peerFingerprint, full->tip(), aheadFingerprint, aheadTip}));
  // The charts' value scales: five grid lines from a round top down to zero.
  const std::vector<std::string> intervals = textsOf(p3, "intervalScale"), issuance = textsOf(p3, "issuanceScale");
  ASSERT_EQ(intervals.size(), 5u);
  EXPECT_EQ(intervals.back(), "0 s");
  ASSERT_EQ(issuance.size(), 5u);
  EXPECT_EQ(issuance.front(), "40 KRL");  // 37.5 issued by each engine
  EXPECT_EQ(issuance.back(), "0 KRL");
  EXPECT_EQ(textOf(p3, "lastBlockAt").rfind("block 30 at ", 0), 0u) << textOf(p3, "lastBlockAt");
  EXPECT_NE(textOf(p3, "lastBlockAge"), "--");
  EXPECT_EQ(textOf(p3, "intervalPoints"), "29");
  EXPECT_EQ(textOf(p3, "issueBitcoinPoints"), "15");
  EXPECT_EQ(textOf(p3, "issueDigibytePoints"), "15");
  EXPECT_EQ(textOf(p3, "issuedBitcoin"), "37.50000000");
  EXPECT_EQ(textOf(p3, "issuedDigibyte"), "37.50000000");
  // 37.5 of 21,000,000 coins: readable as a share, and visible on the bar.
  EXPECT_EQ(textOf(p3, "pctBitcoin"), "0.00018%");
  EXPECT_GE(std::stod(textOf(p3, "barBitcoinPixels")), 3.0);
  EXPECT_EQ(textOf(p3, "balanceTitle"), formatAmount(s.walletBalance));

  json::Value layout;
  ASSERT_TRUE(readPhase(browser, "layout", layout));
  auto cols = [&](const char* width, const char* what) {
    const json::Value* w = memberOf(layout, width);
    return w ? textOf(*w, what) : "";
  };
  EXPECT_EQ(cols("wide", "cards"), "4");
  EXPECT_EQ(cols("wide", "pair"), "2");
  EXPECT_EQ(cols("medium", "cards"), "2");
  EXPECT_EQ(cols("medium", "pair"), "1");
  EXPECT_EQ(cols("narrow", "cards"), "1");
  // Nothing is cut or spills out of its card or table at either width, and no value is
  // broken over two lines (but the fingerprint of markup, longer than any real one).
  EXPECT_EQ(textsOf(layout, "overflow1280"), std::vector<std::string>{});
  EXPECT_EQ(textsOf(layout, "overflow420"), std::vector<std::string>{});
  EXPECT_EQ(textsExcept(layout, "wrapped1280", "fingerprint:"), std::vector<std::string>{});
  EXPECT_EQ(textsExcept(layout, "wrapped420", "fingerprint:"), std::vector<std::string>{});

  json::Value ticking;
  ASSERT_TRUE(readPhase(browser, "ticking", ticking));
  EXPECT_NE(textOf(ticking, "before"), textOf(ticking, "after"));
  EXPECT_NE(textOf(ticking, "after"), "--");

  // A payment is admitted to the mempool; the page shows it at its next refresh.
  Result<Transaction> payment = makeSpend(full->wallet(), {full->spendable(full->wallet().Address).at(0)},
                                          fixtureSecondWallet().Address, 1000, 1000);
  ASSERT_FALSE(payment.err) << payment.err.message();
  ASSERT_FALSE(full->admitTx(payment.value));
  browser.writeLine("paid");
  json::Value paid;
  ASSERT_TRUE(readPhase(browser, "paid", paid));
  EXPECT_EQ(textOf(paid, "mempool"), "1");
  // The mempool's listing: the payment's ID, amount, fee, inputs and age.
  const std::string paymentID = transactionID(payment.value);
  const auto pendingRows = rowsOf(paid, "mempoolRows");
  ASSERT_EQ(pendingRows.size(), 1u);
  ASSERT_EQ(pendingRows[0].size(), 5u);
  EXPECT_EQ(pendingRows[0][0], paymentID.substr(0, 8) + "\u2026" + paymentID.substr(56));
  EXPECT_EQ(pendingRows[0][1], "0.00001000");
  EXPECT_EQ(pendingRows[0][2], "0.00001000");
  EXPECT_EQ(pendingRows[0][3], "1");
  EXPECT_EQ(pendingRows[0][4].back(), 's') << pendingRows[0][4];
  EXPECT_EQ(textsOf(paid, "mempoolCopies"), std::vector<std::string>{paymentID});

  // The payment is mined into block 31; the browser opens that block.
  ASSERT_FALSE(Miner(*full).mineOne());
  ASSERT_EQ(full->height(), 31);
  browser.writeLine("mined");
  json::Value mined;
  ASSERT_TRUE(readPhase(browser, "mined", mined));
  const auto minedRows = rowsOf(mined, "blockRows");
  ASSERT_GE(minedRows.size(), 2u);
  EXPECT_EQ(minedRows[0][0], "31");
  EXPECT_EQ(minedRows[0][3], "2");
  EXPECT_EQ(minedRows[0][5], "0.00001000");  // the payment's fee
  EXPECT_EQ(minedRows[0][6], "2.50001000");
  ASSERT_EQ(minedRows[1].size(), 1u);  // the opened block's transactions, in one cell under it
  const json::Value* opened = memberOf(mined, "opened");
  ASSERT_TRUE(opened && opened->type == json::Type::Object);
  EXPECT_EQ(textOf(*opened, "openRows"), "1");
  const json::Value* txs = memberOf(*opened, "txs");
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->items.size(), 2u);
  const BlockPtr block31 = full->currentBlocks().back();
  EXPECT_EQ(textOf(txs->items[0], "id"), transactionID(block31->Transactions->at(0)));
  EXPECT_EQ(textOf(txs->items[0], "kind"), "coinbase");
  EXPECT_EQ(textOf(txs->items[0], "amount"), "2.50001 KRL");
  EXPECT_EQ(textOf(txs->items[1], "id"), paymentID);
  EXPECT_EQ(textOf(txs->items[1], "kind"), "transfer");
  EXPECT_EQ(textOf(txs->items[1], "amount"), "0.00001 KRL");
  EXPECT_EQ(textOf(txs->items[1], "fee"), "fee 0.00001 KRL");
  // From the wallet, to the recipient and the change back.
  EXPECT_EQ(textsOf(txs->items[1], "who"),
            (std::vector<std::string>{full->wallet().Address, fixtureSecondWallet().Address, full->wallet().Address}));
  EXPECT_EQ(textsOf(mined, "overflow420"), std::vector<std::string>{});
  EXPECT_EQ(textsExcept(mined, "wrapped420", "fingerprint:"), std::vector<std::string>{});

  // Phase 4: a stand-in for the node with chosen minted amounts and markup in the wallet.
  EXPECT_FALSE(server->stopAndJoin());
  server.reset();
  NodeStatus fake = s;
  fake.mintedBitcoin = 1050000000000000;   // half the ceiling
  fake.mintedDigibyte = 2200000000000000;  // beyond it
  fake.wallet = "<b>not bold</b>";
  fake.blockHeight = 29999;
  fake.walletBalance = 2099999912345678;  // 20,999,999.12345678: the widest balance of one engine
  fake.walletSpendable = 7400060033400;   // 74,000.60033400
  fake.pgpFingerprint = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  NodeInfo fakeInfo;
  fakeInfo.now = systemClockSeconds();
  fakeInfo.mempool = 1234567;
  fakeInfo.mining = true;
  fakeInfo.miningIntervalMs = 15000;
  fakeInfo.blocks = full->currentBlocks();
  fakeInfo.height = 30;
  fakeInfo.tip = full->tip();
  for (int i = 0; i < 3; ++i) {
    PeerView v;
    v.fingerprint = std::string(40, static_cast<char>('A' + i));
    v.addr = "[2001:db8:85a3::8a2e:370:7334]:5" + std::to_string(i);
    v.dialled = i == 0;
    v.connectedFor = std::chrono::hours(30 * (i + 1));
    v.received.height = 29999;
    v.received.tip = std::string(64, 'd');
    fakeInfo.peers.push_back(v);
  }
  for (int i = 0; i < 2; ++i) {
    PendingSummary p;
    p.txid = std::string(64, static_cast<char>('1' + i));
    p.admitted = fakeInfo.now - 3600 * 26;
    p.inputs = 100;
    p.amount = 2099999912345678;
    p.fee = 99999999;
    fakeInfo.pending.push_back(p);
  }
  httplib::Server standIn;
  standIn.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  standIn.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(encodeStatus(fake) + "\n", "application/json");
  });
  standIn.Get("/blocks",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("[]\n", "application/json"); });
  standIn.Get("/node", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(encodeNodeInfo(fakeInfo) + "\n", "application/json");
  });
  ASSERT_TRUE(standIn.bind_to_port("127.0.0.1", port));
  std::thread standInThread([&] { standIn.listen_after_bind(); });
  browser.writeLine("fake");
  json::Value p4;
  const bool barsRead = readPhase(browser, "bars", p4);
  standIn.stop();
  standInThread.join();
  ASSERT_TRUE(barsRead);
  EXPECT_EQ(textOf(p4, "barBitcoin"), "50%");
  EXPECT_EQ(textOf(p4, "barDigibyte"), "100%");
  EXPECT_EQ(textOf(p4, "wallet"), "<b>not bold</b>");
  EXPECT_EQ(textOf(p4, "walletElements"), "0");
  // Large numbers keep their exact text and title, and fit their boxes at both widths.
  EXPECT_EQ(textOf(p4, "balance"), "20999999.12345678");
  EXPECT_EQ(textOf(p4, "balanceTitle"), "20999999.12345678");
  EXPECT_EQ(textOf(p4, "spendable"), "74000.60033400");
  EXPECT_EQ(textOf(p4, "height"), "29999");
  EXPECT_EQ(textOf(p4, "mempool"), "1234567");
  EXPECT_EQ(textOf(p4, "pctBitcoin"), "50.00%");
  EXPECT_EQ(textOf(p4, "pctDigibyte"), "100.00%");
  EXPECT_EQ(rowsOf(p4, "peerRows").size(), 3u);
  EXPECT_EQ(rowsOf(p4, "peerRows")[0][6], "behind by 29969");
  EXPECT_EQ(rowsOf(p4, "mempoolRows").size(), 2u);
  EXPECT_EQ(textsOf(p4, "overflow1280"), std::vector<std::string>{});
  EXPECT_EQ(textsOf(p4, "overflow420"), std::vector<std::string>{});
  EXPECT_EQ(textsOf(p4, "wrapped1280"), std::vector<std::string>{});
  EXPECT_EQ(textsOf(p4, "wrapped420"), std::vector<std::string>{});
  // Selected and copied, a number is its digits: no group separators or gaps inside.
  const json::Value* copied = memberOf(p4, "copied");
  ASSERT_TRUE(copied);
  EXPECT_EQ(textOf(*copied, "balance"), "20999999.12345678");
  EXPECT_EQ(textOf(*copied, "spendable"), "74000.60033400");
  EXPECT_EQ(textOf(*copied, "height"), "29999");
  EXPECT_EQ(textOf(p4, "title"), "Kestrel Core | Local Testnet Dashboard");
  const json::Value* errors = memberOf(p4, "pageErrors");
  EXPECT_TRUE(errors && errors->items.empty());

  EXPECT_EQ(browser.wait(std::chrono::seconds(120)), 0);
}

}  // namespace
}  // namespace kestrel
