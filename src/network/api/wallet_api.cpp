/*
 * Answers wallet and transaction queries as JSON whose members are written by hand in ascending
 * key order, so a new member has to go in at its sorted place. A wallet request goes through
 * WalletAnswers, which either reuses a body built at the same view stamp or takes a new view from
 * the node and encodes it. A transaction request tries the mempool, then the index of confirmed
 * transactions, and uses that index again to resolve the outputs the inputs spend. The handlers
 * share the cache and the index through shared pointers.
 */
#include "network/api/wallet_api.h"

#include <memory>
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
#include "network/api/tx_index.h"
#include "network/node/mempool.h"

namespace kestrel {

namespace {

std::string encodeWalletView(const std::string& address, const WalletView& v) {
  // "outputs", "spendable", "pending_in" and "pending_out" are all taken from this one result,
  // computed from a single view, so they describe the same moment.
  const Funds funds = availableFunds(v.spendable, v.pending);
  std::string out = "{\"address\":";
  json::appendString(out, address);
  out += ",\"balance\":";
  json::appendInt(out, v.balance);
  out += ",\"height\":";
  json::appendInt(out, v.height);
  // Owned but not spendable at the next height: coinbase outputs that have not matured.
  int64_t spendableSum = 0;
  // Sums the view's spendable outputs rather than funds.free: an output taken by a pending
  // transfer is mature and must not count as immature. With a balance of 100 and spendable outputs
  // of 50 and 20, "immature" is 30, whatever is pending.
  for (const AvailableUTXO& o : v.spendable) spendableSum += o.Amount;
  out += ",\"immature\":";
  json::appendInt(out, v.balance - spendableSum);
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
    out += "{\"admitted\":";
    json::appendInt(out, a.admitted);
    out += ",\"counterparties\":";
    json::appendStrings(out, a.counterparties);
    out += ",\"fee\":";
    json::appendInt(out, a.fee);
    out += ",\"received\":";
    json::appendInt(out, a.received);
    out += ",\"self\":";
    out += a.self ? "true" : "false";
    out += ",\"spent\":";
    json::appendInt(out, a.spent);
    out += ",\"spent_outputs\":";
    json::appendStrings(out, a.spentOutpoints);
    out += ",\"txid\":";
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

void handleWallet(const Node& node, WalletAnswers& answers, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return getOnly(res);
  const std::string address = req.queryValue("address");
  // Checked before the cache is asked, because WalletAnswers::get requires a valid address.
  if (!validOwner(address)) return httpError(res, 400, "invalid address");
  writeJSON(res, answers.get(node, address));
}

void handleTx(const Node& node, TxIndex& index, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return getOnly(res);
  // Lower-cased before the check and both lookups, so an ID sent in capitals is looked up, and
  // echoed, in lower case.
  const std::string id = asciiLower(req.queryValue("id"));
  if (!validHash(id)) return httpError(res, 400, "invalid transaction id");
  std::string out = "{";
  // The mempool first: a transfer confirmed meanwhile is in the blocks read after it.
  if (std::optional<Transaction> pending = node.pendingTransaction(id)) {
    // One copy of the chain serves the lookups of all the inputs.
    const std::vector<BlockPtr> blocks = node.currentBlocks();
    appendTxMembers(out, *pending, [&](const Input& in) { return index.output(node, blocks, in.TxID, in.Index); });
    // Each branch stops right after the "txid" key; the shared lines below add its value and the
    // closing brace.
    out += ",\"state\":\"pending\",\"txid\":";
  } else if (TxIndex::Found f = index.find(node, id); f.height == 0 || !f.tx) {
    out += "\"state\":\"unknown\",\"txid\":";
  } else {
    out += "\"block\":";
    json::appendString(out, f.blockHash);
    out += ",\"confirmations\":";
    // The block holding the transaction counts as one: at chain height 120, a transaction in block
    // 118 has 3 confirmations.
    json::appendInt(out, f.chainHeight - f.height + 1);
    out += ",";
    appendTxMembers(
        out, *f.tx, [&](const Input& in) { return index.output(node, f.blocks, in.TxID, in.Index); }, f.height);
    out += ",\"state\":\"confirmed\",\"txid\":";
  }
  json::appendString(out, id);
  out.push_back('}');
  writeJSON(res, out);
}

}  // namespace

// The mutex stays held while an answer is built, so a second request for the same address and
// stamp waits and then finds the entry.
std::shared_ptr<const std::string> WalletAnswers::get(const Node& node, const std::string& address) {
  MutexLock lock(mu_);
  // The stamp is read first, so an answer is never older than the stamp it is found by.
  const ViewStamp now = node.viewStamp();
  for (const Entry& e : entries_)
    if (e.address == address && e.stamp == now) return e.body;
  const WalletView view = node.walletView(address);  // the node's read lock is released here
  auto body = std::make_shared<std::string>(encodeWalletView(address, view));
  // Appended before the body is filed, since it is shared as const afterwards.
  body->push_back('\n');
  ++built_;
  // Filed under the stamp the view was taken at, which may be newer than `now`.
  entries_.push_front(Entry{address, ViewStamp{view.tip, view.mempoolVersion}, body});
  // Drops the entry built longest ago; a hit does not move an entry forward. Requests still
  // holding the dropped body keep it alive through their own pointer.
  if (entries_.size() > kKept) entries_.pop_back();
  return body;
}

size_t WalletAnswers::built() const {
  MutexLock lock(mu_);
  return built_;
}

// The handlers hold the node by reference but own their share of the cache and the index.
void walletRoutes(Node& node, Router& router, std::shared_ptr<TxIndex> index) {
  auto answers = std::make_shared<WalletAnswers>();
  router.handle("GET", "/wallet",
                [&node, answers](const HTTPRequest& q, HTTPResponse& r) { handleWallet(node, *answers, q, r); });
  if (!index) index = std::make_shared<TxIndex>();
  router.handle("GET", "/tx", [&node, index](const HTTPRequest& q, HTTPResponse& r) { handleTx(node, *index, q, r); });
}

}  // namespace kestrel
