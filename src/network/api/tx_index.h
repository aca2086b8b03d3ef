// Where the node's transactions are: the heights of the confirmed ones (an index built
// outside the node's lock, once per chain, then extended block by block), the mempool for
// the pending ones, and the outputs their inputs spend. Used by the transaction route
// ("GET /tx") and the block route of the dashboard ("GET /block"), which describe a
// transaction with its amounts, its inputs' owners and its outputs.
//
// Thread-safety: every method may be called from any thread; lookups take the index's own
// mutex one at a time and the node's read lock only through the node's queries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "consensus/records.h"
#include "network/node/node.h"

namespace kestrel {

class TxIndex {
 public:
  struct Found {
    int64_t height = 0;  // 0: not in the chain
    int64_t chainHeight = 0;
    std::string blockHash;
    std::optional<Transaction> tx;  // the transaction itself when found
    std::vector<BlockPtr> blocks;   // the chain it was looked up in
  };

  // The confirmed transaction `id` in the node's current chain.
  Found find(const Node& node, const std::string& id);
  // The output `index` of transaction `txid`: pending first, then in `blocks` (a chain
  // taken from the node after the index last saw it is fine: a miss is a miss).
  std::optional<Output> output(const Node& node, const std::vector<BlockPtr>& blocks, const std::string& txid,
                               int64_t index);

 private:
  void updateLocked(const std::vector<BlockPtr>& blocks) REQUIRES(mu_);
  int64_t heightOf(const std::vector<BlockPtr>& blocks, const std::string& id);

  Mutex mu_;
  std::vector<BlockPtr> indexed_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> heights_ GUARDED_BY(mu_);  // transaction ID -> block height
};

// The members of a transaction's description, separated by commas, in ascending key order:
// "fee" in base units (null when an input is unknown; 0 for a coinbase), "height" when
// given, "inputs" [{"amount", "index", "owner", "txid"}] (amount and owner null when
// unknown), "kind", "outputs" [{"amount", "owner"}]. `spent` gives the output an input
// spends.
void appendTxMembers(std::string& out, const Transaction& tx,
                     const std::function<std::optional<Output>(const Input&)>& spent,
                     std::optional<int64_t> height = std::nullopt);

}  // namespace kestrel
