/*
 * Builds the JSON bodies for "GET /node" and "GET /block". A "/node" request runs in two stages:
 * nodeInfo copies the node's state into a NodeInfo, then encodeNodeInfo turns that copy into text
 * without asking the node again. A "/block" request goes through handleBlock, which takes one list
 * of blocks and resolves the spent outputs through the shared TxIndex against that same list. The
 * append helpers write onto the caller's string with keys in ascending order by hand, so a new
 * member has to go in at its sorted place.
 */
#include "network/api/dashboard_api.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/pow.h"

namespace kestrel {

namespace {

// The coinbase reward of a block: the outputs of its first transaction.
int64_t coinbaseAmount(const Block& b) {
  // A block without transactions counts as a reward of 0, so blockFees and the encoders need no
  // check of their own.
  if (!b.Transactions || b.Transactions->empty()) return 0;
  const Transaction& cb = b.Transactions->front();
  int64_t sum = 0;
  if (cb.Outputs)
    for (const Output& o : *cb.Outputs) sum += o.Amount;
  return sum;
}

// Truncates toward zero: 1.9 seconds gives 1.
int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whole seconds since `at`, or null when it never happened (the clock's epoch).
void appendSecondsSince(std::string& out, std::chrono::steady_clock::time_point at,
                        std::chrono::steady_clock::time_point now) {
  if (at == std::chrono::steady_clock::time_point{}) {
    out += "null";
  } else {
    // A moment later than `now` gives 0 rather than a negative age.
    json::appendInt(out, std::max<int64_t>(0, wholeSeconds(now - at)));
  }
}

// {"block":{"bytes":B,"messages":M},...}: the kinds with traffic, by name.
void appendTrafficWay(std::string& out, const std::array<PeerTraffic::Count, kOtherKind + 1>& counts) {
  // The array is ordered by kind index, while the JSON needs its keys ascending by name; the map
  // does that sorting.
  std::map<std::string, PeerTraffic::Count> byName;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i].messages > 0) byName[messageKindName(i)] = counts[i];
  out.push_back('{');
  bool first = true;
  for (const auto& [name, c] : byName) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, name);
    out += ":{\"bytes\":";
    json::appendInt(out, static_cast<int64_t>(c.bytes));
    out += ",\"messages\":";
    json::appendInt(out, static_cast<int64_t>(c.messages));
    out.push_back('}');
  }
  out.push_back('}');
}

void appendPeer(std::string& out, const PeerView& p, const NodeInfo& info, std::chrono::steady_clock::time_point now) {
  // A negative height marks a peer that has sent no chain yet. heard_s, height and tip then all
  // become null together, and syncState makes the same test.
  const bool heard = p.received.height >= 0;
  out += "{\"address\":";
  json::appendString(out, p.addr);
  out += ",\"connected_s\":";
  json::appendInt(out, wholeSeconds(p.connectedFor));
  out += ",\"direction\":";
  json::appendString(out, p.dialled ? "outbound" : "inbound");
  out += ",\"fingerprint\":";
  json::appendString(out, p.fingerprint);
  out += ",\"heard_s\":";
  if (heard) {
    json::appendInt(out, std::max<int64_t>(0, wholeSeconds(now - p.received.at)));
  } else {
    out += "null";
  }
  out += ",\"height\":";
  if (heard) {
    json::appendInt(out, p.received.height);
  } else {
    out += "null";
  }
  out += ",\"last_received_s\":";
  appendSecondsSince(out, p.traffic.lastReceived, now);
  out += ",\"last_sent_s\":";
  appendSecondsSince(out, p.traffic.lastSent, now);
  out += ",\"started\":";
  // connectedFor is an elapsed time, so it can be taken off the node's clock: with now at 1000 and
  // 40 seconds connected, the session started at 960.
  json::appendInt(out, info.now - wholeSeconds(p.connectedFor));
  out += ",\"sync\":";
  json::appendString(out, syncState(p, info.height, info.tip));
  out += ",\"tip\":";
  if (heard) {
    json::appendString(out, p.received.tip);
  } else {
    out += "null";
  }
  out += ",\"traffic\":{\"received\":";
  appendTrafficWay(out, p.traffic.received);
  out += ",\"sent\":";
  appendTrafficWay(out, p.traffic.sent);
  out += "}}";
}

void appendPending(std::string& out, const PendingSummary& p) {
  out += "{\"admitted\":";
  json::appendInt(out, p.admitted);
  out += ",\"amount_KRL\":";
  json::appendString(out, formatAmount(p.amount));
  out += ",\"fee_KRL\":";
  // A negative fee stands for unknown and becomes null; 0 is a real fee and is written as an
  // amount.
  if (p.fee >= 0) {
    json::appendString(out, formatAmount(p.fee));
  } else {
    out += "null";
  }
  out += ",\"inputs\":";
  json::appendInt(out, p.inputs);
  out += ",\"recipients\":";
  json::appendStrings(out, p.recipients);
  out += ",\"senders\":";
  json::appendStrings(out, p.senders);
  out += ",\"txid\":";
  json::appendString(out, p.txid);
  out.push_back('}');
}

// "coinbase_KRL", "engine", "fees_KRL", "hash", "height", "timestamp", without braces.
void appendBlockHead(std::string& out, const Block& b, const std::string& hash) {
  // The hash is passed in because nodeInfo already holds the hashes of its blocks. Every key here
  // sorts before "transaction_count" and "transactions", so callers append those afterwards.
  out += "\"coinbase_KRL\":";
  json::appendString(out, formatAmount(coinbaseAmount(b)));
  out += ",\"engine\":";
  json::appendString(out, b.Engine);
  out += ",\"fees_KRL\":";
  json::appendString(out, formatAmount(blockFees(b)));
  out += ",\"hash\":";
  json::appendString(out, hash);
  out += ",\"height\":";
  json::appendInt(out, b.Height);
  out += ",\"timestamp\":";
  json::appendInt(out, b.Timestamp);
}

void handleBlock(const Node& node, TxIndex& index, const HTTPRequest& req, HTTPResponse& res) {
  const std::string text = req.queryValue("height");
  int64_t height = 0;
  for (char c : text) {
    // The limit is tested before each multiplication, which keeps a long run of digits from
    // overflowing. With a limit of 30,000, "99999" passes the loop and can still get the 404
    // below, while a sixth digit after it gets 400.
    if (c < '0' || c > '9' || height > kMaxReplayBlocks) return httpError(res, 400, "invalid height");
    height = height * 10 + (c - '0');
  }
  if (text.empty() || height < 1) return httpError(res, 400, "invalid height");
  // This one list serves both the block and the lookup of its inputs, so a chain that changes
  // during the request cannot mix two states in one answer.
  const std::vector<BlockPtr> blocks = node.currentBlocks();
  if (height > static_cast<int64_t>(blocks.size())) return httpError(res, 404, "no block at that height");
  // Heights start at 1 and the list at 0: height 1 is blocks[0]. The checks above keep the index
  // in range.
  const Block& b = *blocks[static_cast<size_t>(height - 1)];
  std::string out = "{";
  appendBlockHead(out, b, blockHash(b));
  out += ",\"transactions\":[";
  if (b.Transactions) {
    for (size_t i = 0; i < b.Transactions->size(); ++i) {
      const Transaction& tx = (*b.Transactions)[i];
      if (i) out.push_back(',');
      out.push_back('{');
      appendTxMembers(out, tx, [&](const Input& in) { return index.output(node, blocks, in.TxID, in.Index); });
      out += ",\"txid\":";
      json::appendString(out, transactionID(tx));
      out.push_back('}');
    }
  }
  out += "]}";
  writeJSON(res, out);
}

}  // namespace

// A reward of 52 with a subsidy of 50 gives 2; a reward below the subsidy gives 0, not a negative
// fee.
int64_t blockFees(const Block& b) { return std::max<int64_t>(0, coinbaseAmount(b) - blockSubsidy(b.Height)); }

// Tips are compared before heights, since equal heights alone do not mean the same chain. With
// this node at height 10, a peer's claim of 12 gives "behind by 2", and a claim of 7 gives "ahead
// by 3" unless the lagging case below applies.
std::string syncState(const PeerView& peer, int64_t height, const std::string& tip) {
  const Peer::ChainClaim& got = peer.received;
  if (got.height < 0) return "waiting for its chain";
  if (got.tip == tip) return "in sync";
  if (got.height > height) return strprintf("behind by %lld", static_cast<long long>(got.height - height));
  if (got.height == height) return "other tip at this height";
  // Lower: a peer passes on no block it had from this node, so what it sent last lags
  // behind whenever this node's newer blocks went to it.
  if (peer.receivedTipInChain && peer.sent.tip == tip) return "in sync";
  return strprintf("ahead by %lld", static_cast<long long>(height - got.height));
}

NodeInfo nodeInfo(const Node& node, size_t blocks) {
  NodeInfo info;
  info.now = node.now();
  info.miningStopped = node.miningStopped();
  // Needs both: mining was asked for and no reason for a stop is recorded.
  info.mining = node.miningAsked() && info.miningStopped.empty();
  info.miningIntervalMs =
      node.mining() ? std::chrono::duration_cast<std::chrono::milliseconds>(node.mineInterval()).count() : 0;
  info.pending = node.pendingSummaries();
  // Counted from the copied list, so "mempool" and the length of "pending" agree in one body.
  info.mempool = static_cast<int64_t>(info.pending.size());
  // The peers before the chain: a peer's claim is then never newer than the tip it is
  // compared with, unless a block arrived in between.
  info.peers = node.peerViews();
  info.blocks = node.recentBlocks(blocks, &info.hashes);
  info.height = info.blocks.empty() ? 0 : info.blocks.back()->Height;
  // An empty chain reports the genesis hash as its tip, at height 0.
  info.tip = info.hashes.empty() ? genesisHash() : info.hashes.back();
  return info;
}

std::string encodeNodeInfo(const NodeInfo& info) {
  const Block* last = info.blocks.empty() ? nullptr : info.blocks.back().get();
  std::string out = "{\"block_height\":";
  json::appendInt(out, last ? last->Height : 0);
  out += ",\"blocks\":[";
  for (size_t i = 0; i < info.blocks.size(); ++i) {
    const Block& b = *info.blocks[i];
    if (i) out.push_back(',');
    out.push_back('{');
    // The given hashes are used only when there is one for each block; otherwise each hash is
    // computed here.
    appendBlockHead(out, b, info.hashes.size() == info.blocks.size() ? info.hashes[i] : blockHash(b));
    out += ",\"transaction_count\":";
    json::appendInt(out, b.Transactions ? static_cast<int64_t>(b.Transactions->size()) : 0);
    out.push_back('}');
  }
  out += "],\"last_block_timestamp\":";
  if (last)
    json::appendInt(out, last->Timestamp);
  else
    out += "null";
  out += ",\"mempool\":";
  json::appendInt(out, info.mempool);
  out += ",\"mining\":";
  out += info.mining ? "true" : "false";
  out += ",\"mining_interval_ms\":";
  json::appendInt(out, info.miningIntervalMs);
  if (!info.miningStopped.empty()) {
    out += ",\"mining_stopped\":";
    json::appendString(out, info.miningStopped);
  }
  out += ",\"now\":";
  json::appendInt(out, info.now);
  out += ",\"peers\":[";
  // Read once, so the ages of all peers in the body are measured from the same moment.
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < info.peers.size(); ++i) {
    if (i) out.push_back(',');
    appendPeer(out, info.peers[i], info, now);
  }
  out += "],\"pending\":[";
  for (size_t i = 0; i < info.pending.size(); ++i) {
    if (i) out.push_back(',');
    appendPending(out, info.pending[i]);
  }
  out += "],\"tip\":";
  json::appendString(out, info.tip);
  out.push_back('}');
  return out;
}

void dashboardAPIRoutes(const Node& node, Router& router, std::shared_ptr<TxIndex> index) {
  // Without a shared index the block route gets its own. The handler holds a shared pointer to it,
  // so the index lives as long as the handler, whereas the node is held only by reference.
  if (!index) index = std::make_shared<TxIndex>();
  router.handle("GET", "/node",
                [&node](const HTTPRequest&, HTTPResponse& res) { writeJSON(res, encodeNodeInfo(nodeInfo(node))); });
  router.handle("GET", "/block",
                [&node, index](const HTTPRequest& req, HTTPResponse& res) { handleBlock(node, *index, req, res); });
}

}  // namespace kestrel
