// A wallet's payments beside a mempool.
#include "consensus/payment.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/ledger_internal.h"

namespace kestrel {

namespace {

// The encoded size of the largest payment with n inputs: every field at its longest
// (64-digit outpoint IDs, index 100, full keys and signatures, a recipient and a change
// output of the largest amount).
size_t largestEncoding(size_t n) {
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs = std::vector<Input>(n, Input{std::string(64, 'f'), 100, std::string(64, 'f'), std::string(128, 'f')});
  tx.Outputs = std::vector<Output>(2, Output{kTotalSupplyCap, std::string(40, 'f')});
  return encode(tx).size();
}

// The outputs sorted by amount, largest first; equal amounts keep their order.
std::vector<AvailableUTXO> largestFirst(std::vector<AvailableUTXO> outputs) {
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const AvailableUTXO& a, const AvailableUTXO& b) { return a.Amount > b.Amount; });
  return outputs;
}

// The shortest prefix of `outputs` that covers target; empty when none does.
std::vector<AvailableUTXO> coveringPrefix(const std::vector<AvailableUTXO>& outputs, int64_t target) {
  std::vector<AvailableUTXO> chosen;
  int64_t sum = 0;
  for (const AvailableUTXO& o : outputs) {
    chosen.push_back(o);
    sum += o.Amount;
    if (sum >= target) return chosen;
  }
  return {};
}

}  // namespace

size_t maxInputsWithin(size_t encodedLimit) {
  const size_t one = largestEncoding(1);
  if (one > encodedLimit) return 0;
  const size_t each = largestEncoding(2) - one;   // one input and its separating comma
  return std::min(kMaxTransferInputs, 1 + (encodedLimit - one) / each);
}

std::vector<PendingActivity> pendingActivity(const State& state, const std::map<std::string, Transaction>& pending,
                                             const std::string& address) {
  // Outputs of pending transfers to the address, for transfers that spend them in turn.
  std::unordered_map<std::string, int64_t> pendingOutputs;
  for (const auto& [id, tx] : pending) {
    if (!tx.Outputs) continue;
    for (size_t j = 0; j < tx.Outputs->size(); ++j) {
      const Output& o = (*tx.Outputs)[j];
      if (o.Owner == address) pendingOutputs[outpointKey(id, static_cast<int64_t>(j))] = o.Amount;
    }
  }
  std::vector<PendingActivity> out;
  for (const auto& [id, tx] : pending) {
    PendingActivity a;
    a.txid = id;
    if (tx.Inputs) {
      for (const Input& in : *tx.Inputs) {
        const std::string key = outpointKey(in.TxID, in.Index);
        auto u = state.UTXOs.find(key);
        if (u != state.UTXOs.end()) {
          if (u->second.Owner != address) continue;
          a.spent += u->second.Amount;
          a.spentOutpoints.push_back(key);
        } else if (auto p = pendingOutputs.find(key); p != pendingOutputs.end()) {
          a.spent += p->second;
          a.spentOutpoints.push_back(key);
        }
      }
    }
    if (tx.Outputs) {
      for (const Output& o : *tx.Outputs)
        if (o.Owner == address) a.received += o.Amount;
    }
    if (!a.spentOutpoints.empty() || a.received != 0) out.push_back(std::move(a));
  }
  return out;
}

Funds availableFunds(const std::vector<AvailableUTXO>& spendable, const std::vector<PendingActivity>& activity) {
  Funds f;
  std::unordered_set<std::string> spent;
  for (const PendingActivity& a : activity) {
    f.pendingIn += a.received;
    f.pendingOut += a.spent;
    spent.insert(a.spentOutpoints.begin(), a.spentOutpoints.end());
  }
  f.anyPending = !activity.empty();
  for (const AvailableUTXO& o : spendable) {
    if (spent.count(outpointKey(o.TxID, o.Index))) continue;
    f.free.push_back(o);
    f.freeSum += o.Amount;
  }
  return f;
}

int64_t largestPayment(const Funds& funds, int64_t fee, size_t maxInputs) {
  const std::vector<AvailableUTXO> sorted = largestFirst(funds.free);
  int64_t sum = 0;
  for (size_t i = 0; i < sorted.size() && i < maxInputs; ++i) sum += sorted[i].Amount;
  return sum > fee ? sum - fee : 0;
}

Result<std::vector<AvailableUTXO>> choosePaymentInputs(const Funds& funds, int64_t amount, int64_t fee,
                                                       size_t maxInputs) {
  const int64_t target = amount + fee;
  if (funds.freeSum < target) {
    if (!funds.anyPending) return ledger::refusal("insufficient spendable funds");
    std::string text = strprintf("insufficient spendable funds: %s KRL spendable now, %s KRL pending",
                                 formatAmount(funds.freeSum).c_str(), formatAmount(funds.pendingIn).c_str());
    if (funds.pendingIn > 0) text += "; wait for the next block";
    return Error(ErrorCode::kInvalid, text);
  }
  std::vector<AvailableUTXO> chosen = coveringPrefix(funds.free, target);
  if (chosen.size() <= maxInputs) return chosen;
  chosen = coveringPrefix(largestFirst(funds.free), target);
  if (chosen.size() <= maxInputs) return chosen;
  return Error(ErrorCode::kInvalid,
               strprintf("payment needs more than %zu inputs: at most %s KRL can be paid in one transaction now; "
                         "run consolidate to merge outputs first",
                         maxInputs, formatAmount(largestPayment(funds, fee, maxInputs)).c_str()));
}

std::vector<std::vector<AvailableUTXO>> consolidationGroups(const std::vector<AvailableUTXO>& outputs, size_t maxInputs,
                                                            int64_t fee, size_t maxTransactions) {
  std::vector<AvailableUTXO> sorted = outputs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AvailableUTXO& a, const AvailableUTXO& b) { return a.Amount < b.Amount; });
  std::vector<std::vector<AvailableUTXO>> groups;
  if (maxInputs < 2) return groups;
  for (size_t start = 0; start < sorted.size() && groups.size() < maxTransactions; start += maxInputs) {
    const size_t end = std::min(sorted.size(), start + maxInputs);
    if (end - start < 2) break;
    int64_t sum = 0;
    for (size_t i = start; i < end; ++i) sum += sorted[i].Amount;
    if (sum <= fee) continue;
    groups.emplace_back(sorted.begin() + static_cast<long>(start), sorted.begin() + static_cast<long>(end));
  }
  return groups;
}

std::vector<HistoryEntry> walletHistory(const std::vector<BlockPtr>& blocks, const std::string& address) {
  std::vector<HistoryEntry> out;
  std::unordered_map<std::string, int64_t> owned;   // the address's unspent outputs: outpoint -> amount
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!blocks[b] || !blocks[b]->Transactions) continue;
    for (const Transaction& tx : *blocks[b]->Transactions) {
      HistoryEntry e;
      e.height = static_cast<int64_t>(b) + 1;
      e.kind = tx.Kind;
      bool touches = false;
      if (tx.Inputs) {
        for (const Input& in : *tx.Inputs) {
          auto it = owned.find(outpointKey(in.TxID, in.Index));
          if (it == owned.end()) continue;
          e.spent += it->second;
          owned.erase(it);
          touches = true;
        }
      }
      std::string id;
      if (tx.Outputs) {
        for (size_t j = 0; j < tx.Outputs->size(); ++j) {
          const Output& o = (*tx.Outputs)[j];
          if (o.Owner != address) continue;
          if (id.empty()) id = transactionID(tx);
          owned[outpointKey(id, static_cast<int64_t>(j))] = o.Amount;
          e.received += o.Amount;
          touches = true;
        }
      }
      if (!touches) continue;
      e.txid = id.empty() ? transactionID(tx) : id;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace kestrel
