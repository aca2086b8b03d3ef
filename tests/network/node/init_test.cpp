// Opening a networked node: directory, wallet, chain, identity, TLS and the pin table.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>

#include "network/node/init.h"
#include "pgp/identity.h"
#include "store/chain_file.h"
#include "store/file.h"
#include "store/pins_file.h"
#include "support/pgp/gpg_home.h"
#include "support/base/log_capture.h"
#include "support/consensus/next_blocks.h"

namespace kestrel {
namespace {

using test::LogCapture;
using test::TempDir;

// Opens dir and stops the agent of its GnuPG home again.
Result<std::shared_ptr<Node>> openNode(const std::string& dir) {
  // Every opening through this helper mines, at a three second interval; the fresh directory test
  // reads the same endpoints, flag and interval back from the node.
  auto r = initNode(dir, "127.0.0.1:18444", "127.0.0.1:18445", true, std::chrono::seconds(3));
  // A refused opening yields no node to take the home from, so nothing is stopped here then. The
  // tests that look for agents after a refusal therefore see what initNode itself left running.
  if (r.ok()) (void)stopAgent(r.value->pgp()->Home);  // as the node does on exit
  return r;
}

// The mask drops the file type bits and keeps the permissions. A path that cannot be read gives
// 0xFFFF, which is above the largest masked value 07777, so a missing file fails a mode comparison
// instead of passing for some mode.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

TEST(InitNode, AListenPortOutside1To65535IsRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  // One port above the range, zero, an empty one and a service name. All four rounds use the same
  // directory path, so a directory made in one round would still be found by the next.
  for (const std::string listen : {"127.0.0.1:99999", "127.0.0.1:0", "127.0.0.1:", "127.0.0.1:http"}) {
    const std::string dir = tmp / "node";
    auto r = initNode(dir, listen, "127.0.0.1:18445", false, std::chrono::seconds(3));
    ASSERT_TRUE(r.err) << listen;
    EXPECT_EQ(r.err.message(), "listen tcp " + listen + ": invalid port");
    EXPECT_FALSE(std::filesystem::exists(dir)) << listen;
  }
}

TEST(InitNode, AFreshDirectoryGetsEverythingAndASecondStartFindsItAgain) {
  TempDir tmp;
  LogCapture log;
  // Neither "deep" nor "er" exists yet. The mode is checked on the outermost directory as well as
  // on the last, because the parents made on the way must be closed to others too.
  const std::string dir = tmp / "deep/er/node";
  auto first = openNode(dir);
  ASSERT_FALSE(first.err) << first.err.message();
  const Node& n = *first.value;
  EXPECT_EQ(modeOf(tmp / "deep"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/wallet.TESTNET.json"), 0600u);
  EXPECT_EQ(log.count("Created TESTNET wallet address: " + n.wallet().Address), 1u);
  EXPECT_EQ(n.wallet().Address.size(), 40u);

  EXPECT_EQ(n.dataDir(), dir);
  EXPECT_EQ(n.chainFile(), dir + "/chain.TESTNET.json");
  EXPECT_EQ(n.listenEndpoint(), "127.0.0.1:18444");
  EXPECT_EQ(n.rpcEndpoint(), "127.0.0.1:18445");
  EXPECT_TRUE(n.mining());
  EXPECT_EQ(n.mineInterval(), std::chrono::seconds(3));
  EXPECT_EQ(n.height(), 0);
  EXPECT_TRUE(n.peerAddresses().empty());
  EXPECT_TRUE(n.pendingTransactions().empty());
  EXPECT_TRUE(NodeTestAccess::pins(const_cast<Node&>(n)).empty());
  ASSERT_TRUE(n.authTokens());
  EXPECT_EQ(n.authTokens()->available(), 8);
  ASSERT_TRUE(n.pgp());
  EXPECT_EQ(n.pgp()->Fingerprint.size(), 40u);
  ASSERT_TRUE(n.tlsConfig());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(n.tlsConfig()->server), TLS1_3_VERSION);

  // Cleared so that the empty log expected below speaks for the second start alone: no wallet is
  // created again, and a chain at height 0 has no blocks to announce.
  log.clear();
  // The first node is still alive here, which lets the two wallets, keys and certificates be
  // compared directly.
  auto second = openNode(dir);
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.value->wallet(), n.wallet());
  EXPECT_EQ(second.value->pgp()->Fingerprint, n.pgp()->Fingerprint);
  EXPECT_TRUE(log.lines().empty());
  // A new TLS certificate every start.
  EXPECT_NE(SSL_CTX_get0_certificate(second.value->tlsConfig()->server),
            SSL_CTX_get0_certificate(n.tlsConfig()->server));
  // Two separate copies of one certificate would also have different addresses, so the contents
  // are compared too; X509_cmp gives 0 for equal certificates.
  EXPECT_NE(X509_cmp(SSL_CTX_get0_certificate(second.value->tlsConfig()->server),
                     SSL_CTX_get0_certificate(n.tlsConfig()->server)),
            0);
}

TEST(InitNode, AChainFileWithBlocksIsAnnouncedBeforeItsReplay) {
  TempDir tmp;
  const std::string dir = tmp / "node";
  ASSERT_FALSE(makeDirs(dir));
  // Built from an empty chain before any wallet exists in the directory, hence the foreign address
  // for the coinbases.
  std::vector<BlockPtr> blocks = test::extend({}, test::kOtherAddress, 3);
  ASSERT_FALSE(saveChainFile(dir + "/chain.TESTNET.json", blocks));
  LogCapture log;
  auto opened = openNode(dir);
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value->height(), 3);
  EXPECT_EQ(log.count("Loading chain: 3 blocks"), 1u);

  // A chain that does not replay is announced too, and stops the opening at that step.
  const std::string bad = tmp / "bad";
  ASSERT_FALSE(makeDirs(bad));
  // Index 1 is height 2, which is why the refusal names block 2. The file still counts three
  // entries, so the announcement below says 3 blocks although the second cannot be replayed.
  blocks[1] = nullptr;
  ASSERT_FALSE(saveChainFile(bad + "/chain.TESTNET.json", blocks));
  log.clear();
  auto refused = openNode(bad);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), "replay block 2: wrong parent or block height");
  EXPECT_EQ(log.count("Loading chain: 3 blocks"), 1u);
  EXPECT_FALSE(std::filesystem::exists(bad + "/gpg-node-identity"));
}

// The identity is set up while the chain replays; a chain that does not load undoes that:
// no agent is left running, a new home is taken away again, and one that was there before
// (with its key) stays as it was.
TEST(InitNode, AChainThatDoesNotLoadLeavesTheIdentityAsItFoundIt) {
  TempDir tmp;
  const std::string dir = tmp / "node";
  const std::string chainFile = dir + "/chain.TESTNET.json";
  const std::string home = dir + "/gpg-node-identity";
  ASSERT_FALSE(makeDirs(dir));
  std::vector<BlockPtr> bad = test::extend({}, test::kOtherAddress, 3);
  bad[1] = nullptr;
  const std::string refusal = "replay block 2: wrong parent or block height";

  ASSERT_FALSE(saveChainFile(chainFile, bad));
  auto refused = openNode(dir);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), refusal);
  // First case: the home was not there before this start, so it must be gone after the refusal.
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(test::agentsUnder(home).empty());

  // A start with a good chain makes the identity; later the chain goes bad.
  ASSERT_FALSE(saveChainFile(chainFile, {}));
  // The helper stops this node's agent, so an agent found after the next, refused start could come
  // only from that start.
  auto opened = openNode(dir);
  ASSERT_FALSE(opened.err) << opened.err.message();
  const std::string fingerprint = opened.value->pgp()->Fingerprint;
  ASSERT_FALSE(saveChainFile(chainFile, bad));
  auto again = openNode(dir);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.message(), refusal);
  EXPECT_TRUE(std::filesystem::exists(home));
  EXPECT_TRUE(test::agentsUnder(home).empty());
  ASSERT_FALSE(saveChainFile(chainFile, {}));
  // The home still existing would not prove that its key survived. Opening once more with a
  // loadable chain does: a newly made key would have another fingerprint.
  auto reopened = openNode(dir);
  ASSERT_FALSE(reopened.err) << reopened.err.message();
  EXPECT_EQ(reopened.value->pgp()->Fingerprint, fingerprint) << "the key stayed";
}

// The replay is reported as rising whole percentages up to 100, then kReplayEnded once; a
// directory without a chain file reports nothing.
TEST(InitNode, TheReplayIsReportedToTheProgressCallback) {
  TempDir tmp;
  const std::string dir = tmp / "node";
  ASSERT_FALSE(makeDirs(dir));
  ASSERT_FALSE(saveChainFile(dir + "/chain.TESTNET.json", test::extend({}, test::kOtherAddress, 3)));
  const std::string empty = tmp / "empty";
  struct Case {
    std::string dir;
    bool reported;
  };
  for (const Case& c : {Case{dir, true}, Case{empty, false}}) {
    std::vector<int> seen;
    // Called directly because openNode passes no callback; the agent is therefore stopped by hand
    // below.
    auto r = initNode(c.dir, "127.0.0.1:18444", "127.0.0.1:18445", false, std::chrono::seconds(3),
                      [&seen](int percent) { seen.push_back(percent); });
    ASSERT_FALSE(r.err) << r.err.message();
    (void)stopAgent(r.value->pgp()->Home);
    if (!c.reported) {
      EXPECT_TRUE(seen.empty()) << c.dir;
      continue;
    }
    // Must stop the test when it fails: the next lines index from the end and would run below zero
    // with fewer than two reports.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), kReplayEnded);
    EXPECT_EQ(seen[seen.size() - 2], 100);
    // Leaves out the closing kReplayEnded, which is no percentage. With reports 33, 66, 100, end
    // the size is 4, so i takes 0 and 1 and compares 33 with 66 and 66 with 100. The strict order
    // also rules out a percentage reported twice.
    for (size_t i = 0; i + 1 < seen.size() - 1; ++i) {
      EXPECT_LT(seen[i], seen[i + 1]) << i;
      EXPECT_GE(seen[i], 0) << i;
    }
  }
}

TEST(InitNode, PinFileCases) {
  TempDir tmp;
  LogCapture log;
  const std::string dir = tmp / "node";
  // Creates the wallet and identity once; the cases below change just the pin file, and each
  // opening finds the rest in place.
  ASSERT_FALSE(openNode(dir).err);
  const std::string pins = dir + "/peer-pins.json";
  struct Case {
    const char* content;
    bool ok;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"{}", true, {}},
      {"null", true, {}},
      {" null\n", true, {}},
      {"{\n  \"127.0.0.1:18444\": \"ABCD\",\n  \"[::1]:9\": \"ef\"\n}",
       true,
       {{"127.0.0.1:18444", "ABCD"}, {"[::1]:9", "ef"}}},
      {R"({"a:1":"X","a:1":"Y"})", true, {{"a:1", "Y"}}},
      {"[]", false, {}},
      {R"(["127.0.0.1:1"])", false, {}},
      {R"({"127.0.0.1:1": 5})", false, {}},
      {R"({"127.0.0.1:1": null})", false, {}},
      {"\"text\"", false, {}},
      {"", false, {}},
      {"{", false, {}},
  };
  // An object of strings or a bare null is accepted, and a repeated key keeps its last value. An
  // empty file is refused, unlike an absent one, which means no pins.
  for (const auto& c : cases) {
    test::writeAll(pins, c.content);
    auto r = openNode(dir);
    EXPECT_EQ(r.ok(), c.ok) << c.content << ": " << r.err.message();
    if (r.ok()) {
      EXPECT_EQ(NodeTestAccess::pins(*r.value), c.want) << c.content;
    }
    if (!c.ok) {
      EXPECT_EQ(test::readAll(pins), c.content) << "the file stays as it was";
      // A refused opening leaves no gpg-agent behind either.
      EXPECT_EQ(test::agentsUnder(dir), std::vector<std::string>{}) << c.content;
    }
  }
  // Absent: no pins.
  std::filesystem::remove(pins);
  auto r = openNode(dir);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(NodeTestAccess::pins(*r.value).empty());
  // Present but unreadable: that error.
  std::filesystem::create_directory(pins);
  // A directory at that path exists but cannot be read as a file, so it must not be taken for an
  // absent pin file.
  EXPECT_TRUE(openNode(dir).err);
  EXPECT_EQ(test::agentsUnder(dir), std::vector<std::string>{});
}

TEST(InitNode, StepFailuresStopTheOpening) {
  TempDir tmp;
  LogCapture log;
  // A file where the directory should be.
  test::writeAll(tmp / "file", "x");
  // The path itself is a file here; in the next line a file stands where a parent directory is
  // needed.
  EXPECT_TRUE(openNode(tmp / "file").err);
  EXPECT_TRUE(openNode(tmp / "file/sub").err);

  // A damaged wallet is reported and left alone.
  const std::string dir = tmp / "node";
  std::filesystem::create_directories(dir);
  // Well-formed JSON that is not a wallet. Replacing it with a new wallet would lose whatever keys
  // it held, so the text must be unchanged and no creation line logged.
  test::writeAll(dir + "/wallet.TESTNET.json", "{\"type\":\"x\"}");
  auto r = openNode(dir);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(test::readAll(dir + "/wallet.TESTNET.json"), "{\"type\":\"x\"}");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/gpg-node-identity")) << "nothing after the wallet step ran";

  // A chain file of another network stops it after the wallet was created.
  const std::string other = tmp / "other";
  std::filesystem::create_directories(other);
  // The block list is empty, so there is nothing to replay and the refusal can come only from the
  // network name.
  test::writeAll(other + "/chain.TESTNET.json", R"({"network":"another","blocks":[]})");
  r = openNode(other);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "wrong chain/network ID");
  // The wallet step comes before the chain step and is not undone by its failure, whereas no
  // identity home may remain.
  EXPECT_TRUE(std::filesystem::exists(other + "/wallet.TESTNET.json"));
  EXPECT_FALSE(std::filesystem::exists(other + "/gpg-node-identity"));
}

}  // namespace
}  // namespace kestrel
