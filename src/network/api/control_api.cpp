#include "network/api/control_api.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/state_log.h"
#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "network/api/wallet_api.h"

namespace kestrel {

std::string encodeStatus(const NodeStatus& s) {
  std::string out = "{\"authenticated_peers\":[";
  for (size_t i = 0; i < s.authenticatedPeers.size(); ++i) {
    if (i) out.push_back(',');
    json::appendString(out, s.authenticatedPeers[i]);
  }
  out += "],\"block_height\":";
  json::appendInt(out, s.blockHeight);
  out += ",\"chain_tip\":";
  json::appendString(out, s.chainTip);
  out += ",\"local_locked_height_experimental\":";
  json::appendInt(out, s.lockedHeight);
  out += ",\"mempool\":";
  json::appendInt(out, s.mempool);
  out += ",\"mining\":";
  out += s.mining ? "true" : "false";
  if (!s.miningStopped.empty()) {
    out += ",\"mining_stopped\":";
    json::appendString(out, s.miningStopped);
  }
  out += ",\"minted_bitcoin_engine_KRL\":";
  json::appendString(out, formatAmount(s.mintedBitcoin));
  out += ",\"minted_digibyte_engine_KRL\":";
  json::appendString(out, formatAmount(s.mintedDigibyte));
  out += ",\"network\":";
  json::appendString(out, kNetworkID);
  out += ",\"next_engine\":";
  json::appendString(out, s.nextEngine);
  out += ",\"pgp_node_fingerprint\":";
  json::appendString(out, s.pgpFingerprint);
  out += ",\"pgp_peer_count\":";
  json::appendInt(out, s.pgpPeerCount);
  out += ",\"total_supply_limit_KRL\":\"42000000\",\"version\":\"0.2.0-testnet\",\"wallet\":";
  json::appendString(out, s.wallet);
  out += ",\"wallet_balance_KRL\":";
  json::appendString(out, formatAmount(s.walletBalance));
  out += ",\"wallet_spendable_KRL\":";
  json::appendString(out, formatAmount(s.walletSpendable));
  out += ",\"warning\":\"NOT MAINNET; NOT BITCOIN/DIGIBYTE CORE; NOT SECURE FOR REAL VALUE\"}";
  return out;
}

namespace {

constexpr const char* kBodyTooLarge = "http: request body too large";
constexpr const char* kNotJSON = "http: content type must be application/json";

void handleStatus(const Node& node, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return getOnly(res);
  writeJSON(res, encodeStatus(node.status()));
}

// The latest unspent-output listings, each for the chain tip it was built at. A listing
// of a long chain runs to megabytes: requests for the same one share it, and one is built
// at a time, so that many requests at once cost one listing, not one each. Thread-safe.
class UTXOListings {
 public:
  std::shared_ptr<const std::string> get(const Node& node, const std::string& address) {
    MutexLock lock(mu_);
    // The tip is read first, so a listing is never older than the tip it is filed under.
    const std::string tip = node.tip();
    for (const Entry& e : entries_)
      if (e.address == address && e.tip == tip) return e.body;
    const std::vector<AvailableUTXO> outputs = node.spendable(address);
    auto out = std::make_shared<std::string>("[");
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (i) out->push_back(',');
      appendJSON(*out, outputs[i]);
    }
    out->append("]\n");
    entries_.push_front(Entry{tip, address, out});
    if (entries_.size() > kKept) entries_.pop_back();
    return out;
  }

 private:
  static constexpr size_t kKept = 4;
  struct Entry {
    std::string tip, address;
    std::shared_ptr<const std::string> body;
  };
  Mutex mu_;                                   // held while the node's read lock is taken for a listing
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // newest first
};

void handleUTXOs(const Node& node, UTXOListings& listings, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return getOnly(res);
  const std::string address = req.queryValue("address");
  if (!validOwner(address)) return httpError(res, 400, "invalid address");
  writeJSON(res, listings.get(node, address));
}

void handlePeers(const Node& node, const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET") return getOnly(res);
  const std::map<std::string, std::string> listing = node.peerAddresses();
  std::string out = "{";
  for (const auto& [fingerprint, addr] : listing) {
    if (out.size() > 1) out.push_back(',');
    json::appendString(out, fingerprint);
    out.push_back(':');
    json::appendString(out, addr);
  }
  out.push_back('}');
  writeJSON(res, out);
}

// True for "application/json", in any case, with or without parameters.
bool isJSONType(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return asciiLower(trimAsciiSpace(media)) == "application/json";
}

void handleTransaction(Node& node, StateLog& isolated, const HTTPRequest& req, HTTPResponse& res) {
  // A browser sends a cross-site form or text/plain POST without asking first; a JSON
  // body is what every client of this route sends, and no page can send one unasked.
  if (!isJSONType(req.contentType)) return httpError(res, 415, kNotJSON);
  std::string body;
  bool exceeded = false;
  if (req.readBody) {
    if (Error err = req.readBody(kTransactionBodyLimit, &body, &exceeded)) return httpError(res, 400, err.message());
  }
  size_t consumed = 0;
  Result<json::Value> parsed = json::parseFirst(body, &consumed);
  if (parsed.err) {
    // The value did not end within the limit: the limit's error, as a capped reader gives.
    if (exceeded && parsed.err.is(ErrorCode::kTruncated)) return httpError(res, 400, kBodyTooLarge);
    return httpError(res, 400, parsed.err.message());
  }
  Transaction tx;
  if (Error err = decodeValue(parsed.value, tx)) return httpError(res, 400, err.message());
  if (Error err = node.submitTransaction(tx, "")) return httpError(res, 400, err.message());
  // Said for the first payment of a stretch without peers, not for each one.
  if (node.peerCount() == 0 && !node.mining()) {
    isolated.log("isolated", LogLevel::kWarn,
                 "Payment " + transactionID(tx) +
                     " admitted, but this node has no peer and does not mine: it and later payments stay pending "
                     "until a peer connects or the node mines");
  } else {
    isolated.clear();
  }

  std::string out = "{\"status\":\"accepted to testnet mempool\",\"transaction_id\":";
  json::appendString(out, transactionID(tx));
  out.push_back('}');
  writeJSON(res, out);
}

}  // namespace

void controlRoutes(Node& node, Router& router) {
  router.handle("GET", "/status", [&node](const HTTPRequest& q, HTTPResponse& r) { handleStatus(node, q, r); });
  auto listings = std::make_shared<UTXOListings>();
  router.handle("GET", "/utxos",
                [&node, listings](const HTTPRequest& q, HTTPResponse& r) { handleUTXOs(node, *listings, q, r); });
  router.handle("GET", "/peers", [&node](const HTTPRequest& q, HTTPResponse& r) { handlePeers(node, q, r); });
  router.handle("POST", "/transaction",
                [&node, isolated = std::make_shared<StateLog>()](const HTTPRequest& q, HTTPResponse& r) {
                  handleTransaction(node, *isolated, q, r);
                });
}

void rpcRoutes(Node& node, Router& router, std::shared_ptr<TxIndex> index) {
  controlRoutes(node, router);
  walletRoutes(node, router, std::move(index));
}

}  // namespace kestrel
