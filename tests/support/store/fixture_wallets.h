// The two wallets of the long-chain fixture (fixture_chain.h): the miner of every fixture
// block and a second one. Header-only; each call reads the file again.
#pragma once

#include <gtest/gtest.h>

#include "store/wallet_file.h"
#include "support/consensus/fixture_chain.h"

namespace kestrel::test {

// The miner of every fixture block.
inline WalletFile fixtureWallet() {
  Result<WalletFile> w = loadWallet(fixtureDir() + "/wallet.TESTNET.json");
  EXPECT_FALSE(w.err) << w.err.message();
  return w.value;
}
inline WalletFile fixtureSecondWallet() {
  Result<WalletFile> w = loadWallet(fixtureDir() + "/second.wallet.json");
  EXPECT_FALSE(w.err) << w.err.message();
  return w.value;
}

}  // namespace kestrel::test
