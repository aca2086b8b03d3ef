// Reading a chain without changing it: the candidate of the next block, and the spendable
// outputs and sums of an owner.
#include "consensus/chain.h"

#include <algorithm>
#include <charconv>

#include "consensus/hash.h"
#include "consensus/ledger_internal.h"
#include "consensus/pow.h"
#include "consensus/transfer.h"

namespace kestrel {

// All transfers run in the given order against one scratch view, so state_ stays as it was and the
// first refused transfer ends the call with its error. No proof-of-work search happens here; the
// block is returned with nonce 0.
Result<Block> Chain::candidate(const std::string& miner, const std::vector<Transaction>& transfers, int64_t now) const {
  if (!validOwner(miner)) return ledger::refusal("invalid miner address");
  if (full()) return ledger::refusal(kChainFullText);
  const int64_t height = this->height() + 1;
  const std::string engine = engineForHeight(height);
  StateView work(state_);
  int64_t fees = 0;
  for (const Transaction& tx : transfers) {
    auto fee = applyTransfer(work, height, tx, verifier());
    if (fee.err) return fee.err;
    fees += fee.value;
  }
  // The maps are const, so operator[] is not available; an engine with no entry yet counts as 0.
  auto at = [](const std::map<std::string, int64_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? int64_t{0} : it->second;
  };
  const int64_t subsidy = ledger::subsidyFor(at(state_.Counts, engine));
  const int64_t left = kEngineSupplyCap - at(state_.Minted, engine);
  // The reward never exceeds what is left under the engine's cap: with a subsidy of 50 and 30 left
  // it is 30. Fees are added on top and do not count against the cap here.
  const int64_t reward = std::min(subsidy, left);

  Transaction coinbase;
  coinbase.Kind = "coinbase";
  // Makes the list present but empty, so it encodes as [] and not as null; the transaction's
  // hashed bytes depend on that.
  coinbase.Inputs.emplace();
  coinbase.Outputs.emplace();
  coinbase.Outputs->push_back(Output{fees + reward, miner});
  coinbase.CoinbaseHeight = height;
  coinbase.CoinbaseEngine = engine;

  Block b;
  b.Height = height;
  b.Previous = tip();
  b.Engine = engine;
  // Stamped now, but never further back than the parent allows: after a parent stamped
  // ahead of the local clock (within the future allowance) the candidate stays valid
  // instead of failing until the clock catches up.
  b.Timestamp = blocks_.empty() ? now : std::max(now, blocks_.back()->Timestamp - ledger::kParentTimeAllowance);
  b.Bits = engineBits(engine);
  b.Nonce = 0;
  b.Transactions.emplace();
  b.Transactions->reserve(transfers.size() + 1);
  // The coinbase goes first, then the transfers in the order they were applied above.
  b.Transactions->push_back(std::move(coinbase));
  b.Transactions->insert(b.Transactions->end(), transfers.begin(), transfers.end());
  return b;
}

std::vector<AvailableUTXO> Chain::spendable(const std::string& owner) const {
  std::vector<AvailableUTXO> out;
  const int64_t next = height() + 1;
  for (const auto& [key, u] : state_.UTXOs) {
    // A coinbase output created at height 10 is skipped while the next block is 11 and listed once
    // it is 12. sums() repeats this test, so change both together.
    if (u.Owner != owner || (u.Coinbase && next - u.CreatedHeight < 2)) continue;
    const size_t colon = key.find(':');
    AvailableUTXO a;
    a.TxID = key.substr(0, colon);
    if (colon != std::string::npos) std::from_chars(key.data() + colon + 1, key.data() + key.size(), a.Index);
    a.Amount = u.Amount;
    a.Owner = u.Owner;
    a.CreatedHeight = u.CreatedHeight;
    a.Coinbase = u.Coinbase;
    out.push_back(std::move(a));
  }
  // Indexes compare as numbers, so 2 comes before 10, which key text would reverse.
  std::sort(out.begin(), out.end(), [](const AvailableUTXO& x, const AvailableUTXO& y) {
    if (int c = x.TxID.compare(y.TxID); c != 0) return c < 0;
    return x.Index < y.Index;
  });
  return out;
}

Chain::OwnerSums Chain::sums(const std::string& owner) const {
  OwnerSums sums;
  const int64_t next = height() + 1;
  // Added up unsigned, because signed overflow is undefined behaviour in C++.
  uint64_t total = 0, spendable = 0;
  for (const auto& [key, u] : state_.UTXOs) {
    if (u.Owner != owner) continue;
    total += static_cast<uint64_t>(u.Amount);
    if (!u.Coinbase || next - u.CreatedHeight >= 2) spendable += static_cast<uint64_t>(u.Amount);
  }
  sums.total = static_cast<int64_t>(total);
  sums.spendable = static_cast<int64_t>(spendable);
  return sums;
}

}  // namespace kestrel
