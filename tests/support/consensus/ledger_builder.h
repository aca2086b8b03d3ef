// Helpers for the ledger tests: deterministic wallets, hand-made states, mined blocks.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "consensus/chain.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "consensus/wallet.h"

namespace kestrel {

// The one way into a chain's private state, for tests and benchmarks.
struct ChainTestAccess {
  static State& state(Chain& c) { return c.state_; }
  // Puts `blocks` in place as the chain's blocks, with their hashes, and checks nothing:
  // for the fork choice, which looks at blocks and hashes only. The state stays as it was.
  static void assumeBlocks(Chain& c, std::vector<BlockPtr> blocks) {
    c.hashes_.clear();
    for (const BlockPtr& b : blocks) c.hashes_.push_back(blockHash(*b));
    c.blocks_ = std::move(blocks);
  }
};

namespace test {

inline constexpr int64_t kNow = 1800000000;  // the fixed clock of these tests

// A wallet whose seed is 32 copies of `seedByte`.
inline WalletFile walletFromSeed(unsigned char seedByte) {
  unsigned char priv[64];
  for (int i = 0; i < 32; ++i) priv[i] = seedByte;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, 32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, priv + 32, &len);
  EVP_PKEY_free(key);
  WalletFile w;
  w.Type = "ED25519-TESTNET-ONLY";
  w.PublicKey = toHex(priv + 32, 32);
  w.PrivateKey = toHex(priv, 64);
  w.Address = owner(std::string_view(reinterpret_cast<const char*>(priv + 32), 32));
  return w;
}

// A fake transaction ID made of one repeated hex digit.
inline std::string fakeID(char digit) { return std::string(64, digit); }

// Signs every input of tx with the wallet's key over signingBytes; Pub stays as it is.
inline void signInputs(Transaction& tx, const WalletFile& w) {
  std::string priv;
  fromHex(w.PrivateKey, priv);
  for (size_t j = 0; j < tx.Inputs->size(); ++j) {
    auto sig = ed25519Sign(priv, signingBytes(static_cast<int64_t>(j), tx));
    (*tx.Inputs)[j].Sig = toHex(reinterpret_cast<const unsigned char*>(sig.value.data()), 64);
  }
}

// Sets every input's Pub to the wallet's key and signs them all.
inline void signAll(Transaction& tx, const WalletFile& w) {
  for (auto& in : *tx.Inputs) in.Pub = w.PublicKey;
  signInputs(tx, w);
}

inline std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// A transfer spending the given outpoints of `from`, paying the listed outputs.
inline Transaction transfer(const WalletFile& from, const std::vector<std::pair<std::string, int64_t>>& spends,
                            const std::vector<Output>& outputs) {
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs.emplace();
  for (const auto& [id, index] : spends) tx.Inputs->push_back(Input{id, index, "", ""});
  tx.Outputs = outputs;
  signAll(tx, from);
  return tx;
}

// The block with the first nonce that meets its own bits; unchanged when none can (an
// unknown engine, bits out of range), so such blocks still reach the rule under test.
inline Block mined(Block b) {
  auto r = mine(b, 10000000);
  return r.err ? b : r.value;
}

// Candidate, nonce search and acceptance of the next block; empty error on success.
inline Error extend(Chain& c, const std::string& miner, const std::vector<Transaction>& transfers = {},
                    int64_t now = kNow) {
  auto cand = c.candidate(miner, transfers, now);
  if (cand.err) return cand.err;
  return c.appendBlock(mined(std::move(cand.value)), now);
}

// A chain of n blocks mined to `miner`, with timestamps kNow + i * step.
inline Chain chainOf(int n, const std::string& miner, int64_t step = 1) {
  Chain c;
  for (int i = 0; i < n; ++i) {
    Error err = extend(c, miner, {}, kNow + i * step);
    if (err) return Chain();
  }
  return c;
}

}  // namespace test
}  // namespace kestrel
