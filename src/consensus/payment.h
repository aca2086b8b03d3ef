// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// A wallet's payments beside a mempool: which pending transfers touch an address, what
// that address can pay from right now (its spendable outputs less those a pending
// transfer already spends), the inputs of one payment within the most inputs one
// transfer may carry, and the groups of a consolidation (many small outputs merged into
// one payment each to the wallet itself).
//
//   std::vector<PendingActivity> act = pendingActivity(chain.state(), pending, address);
//   Funds funds = availableFunds(chain.spendable(address), act);
//   Result<std::vector<AvailableUTXO>> in = choosePaymentInputs(funds, amount, fee, maxInputs);
//   Result<Transaction> tx = makeSpend(wallet, in.value, recipient, amount, fee);   // spend.h
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/records.h"
#include "consensus/state.h"

namespace kestrel {

// The most inputs a transfer may have (applyTransfer refuses more).
inline constexpr size_t kMaxTransferInputs = 100;

// The most inputs of a payment whose canonical encoding (the bytes a client posts) stays
// within `encodedLimit` bytes whatever its outpoints, recipient, change and amounts are,
// and never more than kMaxTransferInputs. 0 when not even one input fits.
size_t maxInputsWithin(size_t encodedLimit);

// One pending transfer that spends from or pays to an address.
struct PendingActivity {
  std::string txid;
  int64_t spent = 0;                        // amounts of the address's outputs that it spends
  int64_t received = 0;                     // amounts of its outputs that go to the address
  std::vector<std::string> spentOutpoints;  // outpoint keys of those spent outputs, input order
  int64_t fee = 0;                          // its inputs less its outputs (-1: an input not found)
  // Paid by the address to itself alone (a consolidation): every input and output its own.
  bool self = false;
  // The other side: the owners of its other outputs when the address spends (recipients),
  // else the owners of its inputs (senders); each once, in order of appearance.
  std::vector<std::string> counterparties;
  int64_t admitted = 0;  // when the node admitted it (seconds since the epoch); 0: unknown
};

// The transfers of `pending` (by ID) that touch `address`, in ID order. A spent output is
// looked up in `state`, then among the outputs of the pending transfers (a transfer may
// spend the output of another pending one). `admitted` is left at 0.
std::vector<PendingActivity> pendingActivity(const State& state, const std::map<std::string, Transaction>& pending,
                                             const std::string& address);

// What a wallet can pay from now.
struct Funds {
  std::vector<AvailableUTXO> free;  // spendable outputs no pending transfer spends, in the given order
  int64_t freeSum = 0;              // their amounts
  int64_t pendingIn = 0;            // sum of PendingActivity::received
  int64_t pendingOut = 0;           // sum of PendingActivity::spent
  bool anyPending = false;          // some pending transfer touches the address
  int64_t pendingSelf = 0;          // of pendingIn: what its pending payments to itself bring back
  int64_t immature = 0;             // its coinbase outputs not yet spendable (set by the caller)
};
Funds availableFunds(const std::vector<AvailableUTXO>& spendable, const std::vector<PendingActivity>& activity);

// The inputs of a payment of amount + fee from funds.free, for makeSpend. First the
// outputs in their given order, as makeSpend alone would take them; when that needs more
// than maxInputs, the largest outputs first. Refusals (kInvalid) say what would help:
// - the free outputs do not cover it, nothing is pending and nothing immature:
//   "insufficient spendable funds";
// - otherwise, when they do not cover it: "insufficient spendable funds: %s KRL spendable
//   now, %s KRL pending" (free sum, pending in) with ", %s KRL immature" when some
//   coinbase is, then the advice: "; wait for the next block" when the pending amounts
//   coming in cover it, "; wait for the consolidation to confirm (next block)" when only
//   with what a pending consolidation brings back, "; wait for the next block, which
//   matures the newest coinbase" when only with the immature coinbase, and else "; the
//   payment needs %s KRL, more than the wallet will hold (%s KRL)";
// - it would need more than maxInputs inputs: "payment needs more than %d inputs: at most
//   %s KRL can be paid in one transaction now; " followed by "wait for the consolidation
//   to confirm (next block)" while one is pending, else "run consolidate to merge outputs
//   first".
// Amount and fee are the caller's to check (checkSpendRequest, spend.h).
Result<std::vector<AvailableUTXO>> choosePaymentInputs(const Funds& funds, int64_t amount, int64_t fee,
                                                       size_t maxInputs);

// The largest amount one payment can carry from funds.free with at most maxInputs inputs
// and the fee; 0 when that does not even cover the fee.
int64_t largestPayment(const Funds& funds, int64_t fee, size_t maxInputs);

// The input groups of a consolidation: the outputs from smallest to largest (equal
// amounts in their given order), in groups of maxInputs, at most maxTransactions groups.
// A group of fewer than two outputs, or whose sum does not exceed the fee, is left out.
std::vector<std::vector<AvailableUTXO>> consolidationGroups(const std::vector<AvailableUTXO>& outputs, size_t maxInputs,
                                                            int64_t fee, size_t maxTransactions);

// One transfer of a wallet's history.
struct HistoryEntry {
  int64_t height = 0;  // block height; 0 for a pending one
  std::string txid;
  std::string kind;                         // "coinbase" or "transfer"
  int64_t received = 0;                     // its outputs to the address
  int64_t spent = 0;                        // the address's outputs it spends
  int64_t fee = 0;                          // its inputs less its outputs; 0 for a coinbase, -1 when unknown
  bool self = false;                        // a payment of the address to itself alone
  std::vector<std::string> counterparties;  // as PendingActivity::counterparties
  int64_t admitted = 0;                     // a pending one: when the node admitted it; 0 unknown
};
// Every transaction of `blocks` (in chain order, the first at height 1) that pays to or
// spends from `address`, in chain order.
std::vector<HistoryEntry> walletHistory(const std::vector<BlockPtr>& blocks, const std::string& address);
// A pending transfer as a history entry (height 0).
HistoryEntry historyEntry(const PendingActivity& pending);

// How a history entry moved the address's money: "mined" (a coinbase), "self" (a payment
// to itself), "sent" (it spends the address's outputs) or "received".
std::string historyDirection(const HistoryEntry& e);
// The amount of that direction: for "sent" what went to the others (spent less what came
// back, less the fee), otherwise what the address received.
int64_t historyAmount(const HistoryEntry& e);

}  // namespace kestrel
