/*
 * Finds transactions by id in a list of blocks and writes a transaction's JSON members. Callers
 * pass or take a snapshot of the chain; heightOf brings the map from id to height in line with it
 * and looks the id up under one lock, then the block itself is searched without the lock. The
 * index is shared between requests, which may bring different snapshots.
 */
#include "network/api/tx_index.h"

#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/pow.h"

namespace kestrel {

TxIndex::Found TxIndex::find(const Node& node, const std::string& id) {
  Found f;
  f.blocks = node.currentBlocks();
  f.chainHeight = static_cast<int64_t>(f.blocks.size());
  f.height = heightOf(f.blocks, id);
  // Height 0 means not in the chain; the result still carries the blocks and the chain height.
  if (f.height == 0) return f;
  const Block& b = *f.blocks[static_cast<size_t>(f.height - 1)];
  f.blockHash = blockHash(b);
  if (b.Transactions) {
    for (const Transaction& tx : *b.Transactions) {
      if (transactionID(tx) == id) {
        f.tx = tx;
        break;
      }
    }
  }
  return f;
}

std::optional<Output> TxIndex::output(const Node& node, const std::vector<BlockPtr>& blocks, const std::string& txid,
                                      int64_t index) {
  // Pending transfers are asked first, so an output whose transaction is not yet in a block can be
  // found too.
  std::optional<Transaction> tx = node.pendingTransaction(txid);
  if (!tx) {
    const int64_t h = heightOf(blocks, txid);
    if (h == 0) return std::nullopt;
    const Block& b = *blocks[static_cast<size_t>(h - 1)];
    if (b.Transactions) {
      for (const Transaction& t : *b.Transactions) {
        if (transactionID(t) == txid) {
          tx = t;
          break;
        }
      }
    }
  }
  if (!tx || !tx->Outputs || index < 0 || static_cast<size_t>(index) >= tx->Outputs->size()) return std::nullopt;
  return (*tx->Outputs)[static_cast<size_t>(index)];
}

int64_t TxIndex::heightOf(const std::vector<BlockPtr>& blocks, const std::string& id) {
  // Update and lookup share one lock; otherwise another request could re-index for its own
  // snapshot in between.
  MutexLock lock(mu_);
  updateLocked(blocks);
  auto it = heights_.find(id);
  if (it == heights_.end() || it->second > static_cast<int64_t>(blocks.size())) return 0;
  return it->second;
}

// Needs mu_ held. With 5 blocks indexed and 7 given, an unchanged fifth block means only the last
// two are read; a different fifth block, or a shorter list, rebuilds everything.
void TxIndex::updateLocked(const std::vector<BlockPtr>& blocks) {
  // Blocks are shared and never modified: the same pointer at the last indexed height
  // means the chain still holds every indexed block.
  const bool extends =
      indexed_.size() <= blocks.size() && (indexed_.empty() || indexed_.back() == blocks[indexed_.size() - 1]);
  if (!extends) {
    indexed_.clear();
    heights_.clear();
  }
  for (size_t h = indexed_.size(); h < blocks.size(); ++h) {
    if (blocks[h] && blocks[h]->Transactions) {
      for (const Transaction& tx : *blocks[h]->Transactions) heights_[transactionID(tx)] = static_cast<int64_t>(h) + 1;
    }
    // Pushed even for a block without transactions, so that positions in indexed_ keep matching
    // heights.
    indexed_.push_back(blocks[h]);
  }
}

void appendTxMembers(std::string& out, const Transaction& tx,
                     const std::function<std::optional<Output>(const Input&)>& spent, std::optional<int64_t> height) {
  // Inputs and outputs are built aside because "fee" depends on both sums yet comes first in key
  // order.
  int64_t inSum = 0, outSum = 0;
  bool known = true;
  std::string inputs = "[";
  if (tx.Inputs) {
    for (size_t i = 0; i < tx.Inputs->size(); ++i) {
      const Input& in = (*tx.Inputs)[i];
      if (i) inputs.push_back(',');
      const std::optional<Output> o = spent(in);
      inputs += "{\"amount\":";
      if (o) {
        json::appendInt(inputs, o->Amount);
        inSum += o->Amount;
      } else {
        inputs += "null";
        // One unknown input makes the whole fee unknown, since a partial sum would mislead.
        known = false;
      }
      inputs += ",\"index\":";
      json::appendInt(inputs, in.Index);
      inputs += ",\"owner\":";
      if (o) {
        json::appendString(inputs, o->Owner);
      } else {
        inputs += "null";
      }
      inputs += ",\"txid\":";
      json::appendString(inputs, in.TxID);
      inputs.push_back('}');
    }
  }
  inputs.push_back(']');
  std::string outputs = "[";
  if (tx.Outputs) {
    for (size_t i = 0; i < tx.Outputs->size(); ++i) {
      const Output& o = (*tx.Outputs)[i];
      if (i) outputs.push_back(',');
      outSum += o.Amount;
      outputs += "{\"amount\":";
      json::appendInt(outputs, o.Amount);
      outputs += ",\"owner\":";
      json::appendString(outputs, o.Owner);
      outputs.push_back('}');
    }
  }
  outputs.push_back(']');
  out += "\"fee\":";
  if (tx.Kind == "coinbase") {
    out += "0";
  } else if (known) {
    // Inputs of 70 and 50 with outputs of 100 give a fee of 20.
    json::appendInt(out, inSum - outSum);
  } else {
    out += "null";
  }
  if (height) {
    out += ",\"height\":";
    json::appendInt(out, *height);
  }
  out += ",\"inputs\":" + inputs + ",\"kind\":";
  json::appendString(out, tx.Kind);
  out += ",\"outputs\":" + outputs;
}

}  // namespace kestrel
