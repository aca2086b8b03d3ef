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
  // Stability makes the choice of inputs repeatable when several outputs have the same amount.
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const AvailableUTXO& a, const AvailableUTXO& b) { return a.Amount > b.Amount; });
  return outputs;
}

// Keeps the order of first appearance, which a set would lose. The search is linear in the length
// of the list.
void addOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The shortest prefix of `outputs` that covers target; empty when none does.
std::vector<AvailableUTXO> coveringPrefix(const std::vector<AvailableUTXO>& outputs, int64_t target) {
  std::vector<AvailableUTXO> chosen;
  int64_t sum = 0;
  for (const AvailableUTXO& o : outputs) {
    // The output is added before the sum is tested, so the one that reaches the target is
    // included: amounts 5, 3, 9 with target 7 give 5 and 3. A target of zero or less still takes
    // the first output.
    chosen.push_back(o);
    sum += o.Amount;
    if (sum >= target) return chosen;
  }
  return {};
}

}  // namespace

size_t maxInputsWithin(size_t encodedLimit) {
  const size_t one = largestEncoding(1);
  // Besides reporting that not even one input fits, this keeps the unsigned subtraction below from
  // wrapping around.
  if (one > encodedLimit) return 0;
  // Subtracting the two sizes cancels everything that does not depend on the number of inputs. If
  // one input took 600 bytes and each further one 300, a limit of 1500 would allow 1 + 900 / 300 =
  // 4.
  const size_t each = largestEncoding(2) - one;  // one input and its separating comma
  return std::min(kMaxTransferInputs, 1 + (encodedLimit - one) / each);
}

std::vector<PendingActivity> pendingActivity(const State& state, const std::map<std::string, Transaction>& pending,
                                             const std::string& address) {
  // Every output of the pending transfers, for transfers that spend them in turn.
  std::unordered_map<std::string, Output> pendingOutputs;
  // This pass must finish before the next one starts: the map is ordered by ID, not by dependency,
  // so a transfer may spend an output of one that comes later in the map.
  for (const auto& [id, tx] : pending) {
    if (!tx.Outputs) continue;
    for (size_t j = 0; j < tx.Outputs->size(); ++j)
      pendingOutputs[outpointKey(id, static_cast<int64_t>(j))] = (*tx.Outputs)[j];
  }
  std::vector<PendingActivity> out;
  for (const auto& [id, tx] : pending) {
    PendingActivity a;
    a.txid = id;
    int64_t inSum = 0;
    bool inputsKnown = true, allOwn = true, allToSelf = true;
    std::vector<std::string> senders, recipients;
    if (tx.Inputs) {
      for (const Input& in : *tx.Inputs) {
        const std::string key = outpointKey(in.TxID, in.Index);
        const std::string* owner = nullptr;
        int64_t amount = 0;
        // Confirmed outputs are looked up first, then those of pending transfers, so a chain of
        // unconfirmed transfers can still be resolved.
        if (auto u = state.UTXOs.find(key); u != state.UTXOs.end()) {
          owner = &u->second.Owner;
          amount = u->second.Amount;
        } else if (auto p = pendingOutputs.find(key); p != pendingOutputs.end()) {
          owner = &p->second.Owner;
          amount = p->second.Amount;
        }
        // An input found in neither place has no known owner or amount. The fee then cannot be
        // computed, and the transfer cannot count as the wallet's own.
        if (!owner) {
          inputsKnown = false;
          allOwn = false;
          continue;
        }
        inSum += amount;
        if (*owner == address) {
          a.spent += amount;
          a.spentOutpoints.push_back(key);
        } else {
          allOwn = false;
          addOnce(senders, *owner);
        }
      }
    }
    int64_t outSum = 0;
    if (tx.Outputs) {
      for (const Output& o : *tx.Outputs) {
        outSum += o.Amount;
        if (o.Owner == address) {
          a.received += o.Amount;
        } else {
          allToSelf = false;
          addOnce(recipients, o.Owner);
        }
      }
    }
    // Leaves out transfers that neither spend an output of the address nor pay it anything.
    if (a.spentOutpoints.empty() && a.received == 0) continue;
    // A fee of -1 means unknown, because at least one input amount is missing from inSum.
    a.fee = inputsKnown ? inSum - outSum : -1;
    const bool spends = !a.spentOutpoints.empty();
    // The test for spends is needed because allOwn starts out true and would stay so for a
    // transfer without inputs.
    a.self = spends && allOwn && allToSelf;
    // Outgoing transfers name who was paid, incoming ones who paid. With 100 spent, 60 sent to
    // another owner and 39 returned as change, the entry has spent 100, received 39, fee 1 and
    // that owner as its only counterparty.
    a.counterparties = spends ? recipients : senders;
    out.push_back(std::move(a));
  }
  return out;
}

Funds availableFunds(const std::vector<AvailableUTXO>& spendable, const std::vector<PendingActivity>& activity) {
  Funds f;
  std::unordered_set<std::string> spent;
  for (const PendingActivity& a : activity) {
    f.pendingIn += a.received;
    f.pendingOut += a.spent;
    // pendingSelf is a part of pendingIn, not an addition to it; choosePaymentInputs relies on
    // this when it subtracts one from the other.
    if (a.self) f.pendingSelf += a.received;
    spent.insert(a.spentOutpoints.begin(), a.spentOutpoints.end());
  }
  f.anyPending = !activity.empty();
  for (const AvailableUTXO& o : spendable) {
    // An output that a pending transfer already spends would make a conflicting payment, so it is
    // neither listed nor summed. The rest keep the order of spendable. The immature field is not
    // set here.
    if (spent.count(outpointKey(o.TxID, o.Index))) continue;
    f.free.push_back(o);
    f.freeSum += o.Amount;
  }
  return f;
}

int64_t largestPayment(const Funds& funds, int64_t fee, size_t maxInputs) {
  const std::vector<AvailableUTXO> sorted = largestFirst(funds.free);
  int64_t sum = 0;
  // Taking the largest outputs gives the highest sum that maxInputs allows. Free amounts 50, 30
  // and 20 with two inputs and a fee of 5 give 75; a sum that does not exceed the fee gives 0.
  for (size_t i = 0; i < sorted.size() && i < maxInputs; ++i) sum += sorted[i].Amount;
  return sum > fee ? sum - fee : 0;
}

Result<std::vector<AvailableUTXO>> choosePaymentInputs(const Funds& funds, int64_t amount, int64_t fee,
                                                       size_t maxInputs) {
  const int64_t target = amount + fee;
  if (funds.freeSum < target) {
    // With nothing pending or immature there is nothing to wait for, so the short message is
    // enough.
    if (!funds.anyPending && funds.immature <= 0) return ledger::refusal("insufficient spendable funds");
    std::string text = strprintf("insufficient spendable funds: %s KRL spendable now, %s KRL pending",
                                 formatAmount(funds.freeSum).c_str(), formatAmount(funds.pendingIn).c_str());
    if (funds.immature > 0) text += strprintf(", %s KRL immature", formatAmount(funds.immature).c_str());
    // What would help: the next block brings the pending amounts in (a consolidation
    // among them) and matures the newest coinbase; else nothing will.
    const int64_t incoming = funds.freeSum + funds.pendingIn;
    if (funds.pendingIn > 0 && incoming >= target) {
      // Takes the wallet's transfers to itself back out to see whether the payment depends on
      // them. With 10 free, 50 pending of which 45 is to itself, and a target of 40, 60 covers it
      // but 15 does not, so the text names the consolidation.
      text += incoming - funds.pendingSelf >= target ? "; wait for the next block"
                                                     : "; wait for the consolidation to confirm (next block)";
    } else if (funds.immature > 0 && incoming + funds.immature >= target) {
      text += "; wait for the next block, which matures the newest coinbase";
    } else {
      text +=
          strprintf("; the payment needs %s KRL, more than the wallet will hold (%s KRL)", formatAmount(target).c_str(),
                    formatAmount(incoming + std::max<int64_t>(funds.immature, 0)).c_str());
    }
    return Error(ErrorCode::kInvalid, text);
  }
  // The given order is tried first, and largest first only when that takes too many inputs. With
  // amounts 1, 1, 1, 10, a target of 10 and two inputs allowed, the first try needs all four and
  // the second just the 10.
  std::vector<AvailableUTXO> chosen = coveringPrefix(funds.free, target);
  if (chosen.size() <= maxInputs) return chosen;
  chosen = coveringPrefix(largestFirst(funds.free), target);
  if (chosen.size() <= maxInputs) return chosen;
  // Largest first uses the fewest inputs possible, so no other selection would fit either. The
  // amount quoted comes from the same ordering.
  return Error(ErrorCode::kInvalid,
               strprintf("payment needs more than %zu inputs: at most %s KRL can be paid in one transaction now; %s",
                         maxInputs, formatAmount(largestPayment(funds, fee, maxInputs)).c_str(),
                         funds.pendingSelf > 0 ? "wait for the consolidation to confirm (next block)"
                                               : "run consolidate to merge outputs first"));
}

std::vector<std::vector<AvailableUTXO>> consolidationGroups(const std::vector<AvailableUTXO>& outputs, size_t maxInputs,
                                                            int64_t fee, size_t maxTransactions) {
  std::vector<AvailableUTXO> sorted = outputs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AvailableUTXO& a, const AvailableUTXO& b) { return a.Amount < b.Amount; });
  std::vector<std::vector<AvailableUTXO>> groups;
  // A group of one output would merge nothing.
  if (maxInputs < 2) return groups;
  for (size_t start = 0; start < sorted.size() && groups.size() < maxTransactions; start += maxInputs) {
    const size_t end = std::min(sorted.size(), start + maxInputs);
    // Only the last slice can be shorter than maxInputs, so a slice with a single output ends the
    // search.
    if (end - start < 2) break;
    int64_t sum = 0;
    for (size_t i = start; i < end; ++i) sum += sorted[i].Amount;
    // The merged output would be zero or negative after the fee. Later slices hold larger amounts,
    // so the loop goes on: amounts 1, 2, 3, 4, 5 in pairs with a fee of 3 skip 1+2, keep 3+4 and
    // leave the 5 alone.
    if (sum <= fee) continue;
    groups.emplace_back(sorted.begin() + static_cast<long>(start), sorted.begin() + static_cast<long>(end));
  }
  return groups;
}

std::vector<HistoryEntry> walletHistory(const std::vector<BlockPtr>& blocks, const std::string& address) {
  std::vector<HistoryEntry> out;
  // For each entry: its outputs' sum and the outpoints of inputs that were not the
  // address's, whose owners and amounts a second walk finds.
  struct Pending {
    int64_t outSum = 0;
    std::vector<std::string> foreign;
    std::vector<std::string> recipients;
  };
  std::vector<Pending> extra;
  std::unordered_set<std::string> wanted;
  // Filled and emptied while walking forward, so blocks must be in chain order: an output has to
  // be recorded before the input that spends it is met.
  std::unordered_map<std::string, int64_t> owned;  // the address's unspent outputs: outpoint -> amount
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!blocks[b] || !blocks[b]->Transactions) continue;
    for (const Transaction& tx : *blocks[b]->Transactions) {
      HistoryEntry e;
      // Heights start at 1 for the block at index 0.
      e.height = static_cast<int64_t>(b) + 1;
      e.kind = tx.Kind;
      Pending x;
      bool touches = false;
      std::vector<std::string> foreign;
      if (tx.Inputs) {
        for (const Input& in : *tx.Inputs) {
          const std::string key = outpointKey(in.TxID, in.Index);
          auto it = owned.find(key);
          if (it == owned.end()) {
            foreign.push_back(key);
            continue;
          }
          e.spent += it->second;
          // A spent output leaves the map, so it is counted as spent only once.
          owned.erase(it);
          touches = true;
        }
      }
      std::string id;
      bool allToSelf = true;
      if (tx.Outputs) {
        for (size_t j = 0; j < tx.Outputs->size(); ++j) {
          const Output& o = (*tx.Outputs)[j];
          x.outSum += o.Amount;
          if (o.Owner != address) {
            allToSelf = false;
            addOnce(x.recipients, o.Owner);
            continue;
          }
          // The ID is computed only for transactions that pay the address here, or that spend from
          // it further down, which spares the first walk from hashing all others.
          if (id.empty()) id = transactionID(tx);
          owned[outpointKey(id, static_cast<int64_t>(j))] = o.Amount;
          e.received += o.Amount;
          touches = true;
        }
      }
      if (!touches) continue;
      e.txid = id.empty() ? transactionID(tx) : id;
      e.self = e.spent > 0 && foreign.empty() && allToSelf;
      // The inputs of a coinbase are not looked up, so they must not enter wanted, where they
      // could keep the second walk from stopping early.
      if (tx.Kind != "coinbase") {
        x.foreign = std::move(foreign);
        wanted.insert(x.foreign.begin(), x.foreign.end());
      }
      out.push_back(std::move(e));
      // out and extra grow together, so the same index refers to the same transaction in both; the
      // last loop depends on it.
      extra.push_back(std::move(x));
    }
  }

  // The owners and amounts of the other inputs, from the transactions that made them.
  struct Made {
    std::string owner;
    int64_t amount = 0;
  };
  std::unordered_map<std::string, Made> made;
  // Stops after the block that completes the set, and does not start when nothing is wanted. An
  // outpoint that is never found makes the walk cover the whole chain.
  for (size_t b = 0; b < blocks.size() && made.size() < wanted.size(); ++b) {
    if (!blocks[b] || !blocks[b]->Transactions) continue;
    for (const Transaction& tx : *blocks[b]->Transactions) {
      if (!tx.Outputs) continue;
      const std::string id = transactionID(tx);
      for (size_t j = 0; j < tx.Outputs->size(); ++j) {
        const std::string key = outpointKey(id, static_cast<int64_t>(j));
        if (wanted.count(key)) made[key] = Made{(*tx.Outputs)[j].Owner, (*tx.Outputs)[j].Amount};
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    HistoryEntry& e = out[i];
    if (e.kind == "coinbase") continue;
    // Starts from the address's own inputs and adds the others found in made. An incoming transfer
    // with a foreign input of 80 and outputs of 50 and 29 gets a fee of 1.
    int64_t inSum = e.spent;
    bool known = true;
    std::vector<std::string> senders;
    for (const std::string& key : extra[i].foreign) {
      auto m = made.find(key);
      if (m == made.end()) {
        known = false;
        continue;
      }
      inSum += m->second.amount;
      addOnce(senders, m->second.owner);
    }
    e.fee = known ? inSum - extra[i].outSum : -1;
    e.counterparties = e.spent > 0 ? extra[i].recipients : senders;
  }
  return out;
}

HistoryEntry historyEntry(const PendingActivity& a) {
  HistoryEntry e;
  e.txid = a.txid;
  // The height is not set, since a pending transfer is not in a block yet.
  e.kind = "transfer";
  e.received = a.received;
  e.spent = a.spent;
  e.fee = a.fee;
  e.self = a.self;
  e.counterparties = a.counterparties;
  e.admitted = a.admitted;
  return e;
}

std::string historyDirection(const HistoryEntry& e) {
  if (e.kind == "coinbase") return "mined";
  // Must come before the test on spent, because a transfer to oneself also has a positive spent
  // amount and would otherwise be reported as sent.
  if (e.self) return "self";
  if (e.spent > 0) return "sent";
  return "received";
}

int64_t historyAmount(const HistoryEntry& e) {
  // Gives what went to others, without change or fee: 100 spent, 39 received and a fee of 1 make
  // 60. An unknown fee of -1 is taken as 0 so that it does not add 1 to the amount.
  if (historyDirection(e) == "sent") return e.spent - e.received - std::max<int64_t>(e.fee, 0);
  return e.received;
}

}  // namespace kestrel
