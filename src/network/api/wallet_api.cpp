#include "network/api/wallet_api.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/payment.h"
#include "consensus/pow.h"
#include "network/api/control_api.h"
#include "network/node/mempool.h"

namespace kestrel {

namespace {

std::string encodeWalletView(const std::string& address, const WalletView& v) {
  const Funds funds = availableFunds(v.spendable, v.pending);
  std::string out = "{\"address\":";
  json::appendString(out, address);
  out += ",\"balance\":";
  json::appendInt(out, v.balance);
  out += ",\"height\":";
  json::appendInt(out, v.height);
  out += ",\"max_inputs\":";
  json::appendInt(out, static_cast<int64_t>(maxInputsWithin(kTransactionBodyLimit)));
  out += ",\"mempool\":";
  json::appendInt(out, v.mempool);
  out += ",\"mempool_limit\":";
  json::appendInt(out, static_cast<int64_t>(Mempool::kLimit));
  out += ",\"outputs\":[";
  for (size_t i = 0; i < funds.free.size(); ++i) {
    if (i) out.push_back(',');
    appendJSON(out, funds.free[i]);
  }
  out += "],\"pending\":[";
  for (size_t i = 0; i < v.pending.size(); ++i) {
    const PendingActivity& a = v.pending[i];
    if (i) out.push_back(',');
    out += "{\"received\":";
    json::appendInt(out, a.received);
    out += ",\"spent\":";
    json::appendInt(out, a.spent);
    out += ",\"spent_outputs\":[";
    for (size_t j = 0; j < a.spentOutpoints.size(); ++j) {
      if (j) out.push_back(',');
      json::appendString(out, a.spentOutpoints[j]);
    }
    out += "],\"txid\":";
    json::appendString(out, a.txid);
    out.push_back('}');
  }
  out += "],\"pending_in\":";
  json::appendInt(out, funds.pendingIn);
  out += ",\"pending_out\":";
  json::appendInt(out, funds.pendingOut);
  out += ",\"spendable\":";
  json::appendInt(out, funds.freeSum);
  out += ",\"tip\":";
  json::appendString(out, v.tip);
  out.push_back('}');
  return out;
}

void handleWallet(const Node& node, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return httpError(res, 405, "GET only");
  const std::string address = req.queryValue("address");
  if (!validOwner(address)) return httpError(res, 400, "invalid address");
  const WalletView view = node.walletView(address);   // the read lock is released here
  writeJSON(res, encodeWalletView(address, view));
}

// The heights of the confirmed transactions, for the blocks of one chain: extended when
// the chain grew on the blocks it indexed, rebuilt when the chain was replaced. Built
// from a copy of the block list, outside the node's lock. Thread-safe: one lookup at a
// time.
class TxIndex {
 public:
  struct Found {
    int64_t height = 0;   // 0: not in the chain
    int64_t chainHeight = 0;
    std::string blockHash;
  };

  Found find(const Node& node, const std::string& id) {
    const std::vector<BlockPtr> blocks = node.currentBlocks();
    std::lock_guard<std::mutex> lock(mu_);
    update(blocks);
    Found f;
    f.chainHeight = static_cast<int64_t>(blocks.size());
    auto it = heights_.find(id);
    if (it == heights_.end()) return f;
    f.height = it->second;
    f.blockHash = blockHash(*blocks[static_cast<size_t>(f.height - 1)]);
    return f;
  }

 private:
  void update(const std::vector<BlockPtr>& blocks) {
    // Blocks are shared and never modified: the same pointer at the last indexed height
    // means the chain still holds every indexed block.
    const bool extends = indexed_.size() <= blocks.size() &&
                         (indexed_.empty() || indexed_.back() == blocks[indexed_.size() - 1]);
    if (!extends) {
      indexed_.clear();
      heights_.clear();
    }
    for (size_t h = indexed_.size(); h < blocks.size(); ++h) {
      if (blocks[h] && blocks[h]->Transactions) {
        for (const Transaction& tx : *blocks[h]->Transactions) heights_[transactionID(tx)] = static_cast<int64_t>(h) + 1;
      }
      indexed_.push_back(blocks[h]);
    }
  }

  std::mutex mu_;
  std::vector<BlockPtr> indexed_;
  std::unordered_map<std::string, int64_t> heights_;   // transaction ID -> block height
};

void handleTx(const Node& node, TxIndex& index, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return httpError(res, 405, "GET only");
  const std::string id = asciiLower(req.queryValue("id"));
  if (!validHash(id)) return httpError(res, 400, "invalid transaction id");
  std::string out;
  // The mempool first: a transfer confirmed meanwhile is in the blocks read after it.
  if (node.hasPending(id)) {
    out = "{\"state\":\"pending\",\"txid\":";
    json::appendString(out, id);
    out.push_back('}');
    return writeJSON(res, out);
  }
  const TxIndex::Found f = index.find(node, id);
  if (f.height == 0) {
    out = "{\"state\":\"unknown\",\"txid\":";
  } else {
    out = "{\"block\":";
    json::appendString(out, f.blockHash);
    out += ",\"confirmations\":";
    json::appendInt(out, f.chainHeight - f.height + 1);
    out += ",\"height\":";
    json::appendInt(out, f.height);
    out += ",\"state\":\"confirmed\",\"txid\":";
  }
  json::appendString(out, id);
  out.push_back('}');
  writeJSON(res, out);
}

}  // namespace

void walletRoutes(Node& node, Router& router) {
  router.handle("GET", "/wallet", [&node](const HTTPRequest& q, HTTPResponse& r) { handleWallet(node, q, r); });
  auto index = std::make_shared<TxIndex>();
  router.handle("GET", "/tx", [&node, index](const HTTPRequest& q, HTTPResponse& r) { handleTx(node, *index, q, r); });
}

}  // namespace kestrel
