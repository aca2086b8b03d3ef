// Blocks and transfers built outside the node under test: the next block of a chain
// (mined at once), a chain extended by a few blocks, a signed transfer, the wall clock the
// blocks are stamped with. Also brings the temporary directory (temp_dir.h). Header-only;
// the functions share no state and may run on any thread.
//
//   std::vector<BlockPtr> chain = test::extend({}, wallet.Address, 3);
//   Transaction tx = test::signedTransfer(wallet, {{test::coinbaseID(*chain[0]), 0}}, outputs);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "consensus/chain.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/transfer.h"
#include "consensus/wallet.h"
#include "support/base/temp_dir.h"

namespace kestrel::test {

inline int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The next block on top of `blocks`, paying `miner`, with the given transfers.
inline BlockPtr nextBlock(const std::vector<BlockPtr>& blocks, const std::string& miner,
                          const std::vector<Transaction>& transfers = {}, int64_t now = wallClock()) {
  Result<Chain> chain = replay(blocks, now);
  EXPECT_FALSE(chain.err) << chain.err.message();
  Result<Block> candidate = chain.value.candidate(miner, transfers, now);
  EXPECT_FALSE(candidate.err) << candidate.err.message();
  Result<Block> found = mine(candidate.value, 4000000);
  EXPECT_FALSE(found.err) << found.err.message();
  return std::make_shared<const Block>(found.value);
}

// `count` blocks extending `blocks`, all paying `miner`.
inline std::vector<BlockPtr> extend(std::vector<BlockPtr> blocks, const std::string& miner, int count) {
  for (int i = 0; i < count; ++i) blocks.push_back(nextBlock(blocks, miner));
  return blocks;
}

// A signed transfer of the given outpoints (owned by `wallet`) to the given outputs.
inline Transaction signedTransfer(const WalletFile& wallet, const std::vector<std::pair<std::string, int64_t>>& spend,
                                  const std::vector<Output>& outputs) {
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs = std::vector<Input>{};
  for (const auto& [txid, index] : spend) tx.Inputs->push_back(Input{txid, index, wallet.PublicKey, ""});
  tx.Outputs = outputs;
  std::string priv;
  EXPECT_TRUE(fromHex(wallet.PrivateKey, priv));
  for (size_t i = 0; i < tx.Inputs->size(); ++i) {
    Result<std::string> sig = ed25519Sign(priv, signingBytes(static_cast<int64_t>(i), tx));
    EXPECT_FALSE(sig.err) << sig.err.message();
    (*tx.Inputs)[i].Sig = toHex(reinterpret_cast<const unsigned char*>(sig.value.data()), sig.value.size());
  }
  return tx;
}

// The coinbase transaction ID of a block.
inline std::string coinbaseID(const Block& b) { return transactionID(b.Transactions->at(0)); }

inline const std::string kOtherAddress(40, 'c');

}  // namespace kestrel::test
