// The file names of a data directory.
#include "store/data_dir.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(DataDir, NamesEveryFileOnce) {
  const DataDir dir("/var/node");
  EXPECT_EQ(dir.root(), "/var/node");
  EXPECT_EQ(dir.walletFile(), "/var/node/wallet.TESTNET.json");
  EXPECT_EQ(dir.chainFile(), "/var/node/chain.TESTNET.json");
  EXPECT_EQ(dir.pinsFile(), "/var/node/peer-pins.json");
  EXPECT_EQ(dir.identityHome(), "/var/node/gpg-node-identity");
}

TEST(DataDir, JoinsLexicallyAndNormalises) {
  EXPECT_EQ(DataDir("node/").walletFile(), "node/wallet.TESTNET.json");
  EXPECT_EQ(DataDir("./a/./b//").chainFile(), "a/b/chain.TESTNET.json");
  EXPECT_EQ(DataDir("a/../b").pinsFile(), "b/peer-pins.json");
  EXPECT_EQ(DataDir("").identityHome(), "gpg-node-identity");
  EXPECT_EQ(DataDir("-dash").identityHome(), "-dash/gpg-node-identity");
  EXPECT_EQ(DataDir("/").walletFile(), "/wallet.TESTNET.json");
}

}  // namespace
}  // namespace kestrel
