// The wallet routes of the loopback HTTP API, beside the control routes:
//
// "GET /wallet?address=ADDR" - one address as its wallet sees the node, members in
// ascending key order, amounts in base units:
//   {"address", "balance" (every output it owns), "height", "immature" (its coinbase
//    outputs not yet spendable), "max_inputs" (the most inputs one posted payment may
//    carry), "mempool" (pending transfers in all), "mempool_limit", "outputs" (the
//    spendable outputs no pending transfer spends, as in "GET /utxos"), "pending" (the
//    pending transfers touching it, in the order admitted: {"admitted" (seconds since the
//    epoch), "counterparties", "fee", "received", "self" (a payment to itself alone),
//    "spent", "spent_outputs", "txid"}), "pending_in", "pending_out", "spendable" (the
//    sum of "outputs"), "tip"}
// "GET /tx?id=TXID" - a transaction's state and what it moves:
//   {"fee", "inputs", "kind", "outputs", "state":"pending", "txid"},
//   {"block", "confirmations", "fee", "height", "inputs", "kind", "outputs",
//    "state":"confirmed", "txid"} or {"state":"unknown","txid"}; the transaction's members
//   as appendTxMembers writes them (tx_index.h).
//
// Both answer a HEAD request with 405 "GET only" (and "Allow: GET"); a malformed address gets 400 "invalid
// address", a malformed ID 400 "invalid transaction id".
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "network/api/tx_index.h"
#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

// The latest "GET /wallet" answers, each filed under the address and the view stamp (tip
// and mempool version) it was built at. The answer for a wallet of a long chain runs to
// megabytes: requests for the same one share it, and one is built at a time, so many
// requests at once cost one answer, not one each. Thread-safe.
//
//   WalletAnswers answers;
//   std::shared_ptr<const std::string> body = answers.get(node, address);   // ends in "\n"
class WalletAnswers {
 public:
  // The answer for address at the node's current stamp or later; `address` must be valid
  // (validOwner).
  std::shared_ptr<const std::string> get(const Node& node, const std::string& address);
  // How many answers were built so far.
  size_t built() const;

 private:
  static constexpr size_t kKept = 4;
  struct Entry {
    std::string address;
    ViewStamp stamp;
    std::shared_ptr<const std::string> body;
  };
  // Held while the node's read lock is taken for a view, never the other way round.
  mutable Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // newest first
  size_t built_ GUARDED_BY(mu_) = 0;
};

// Registers "GET /wallet" and "GET /tx". The node must outlive the router. The routes
// take the node's read lock only (never the write lock); the index of confirmed
// transactions (shared with other routes when given, else one of their own) is built
// outside it, once per chain and then extended block by block.
void walletRoutes(Node& node, Router& router, std::shared_ptr<TxIndex> index = nullptr);

}  // namespace kestrel
