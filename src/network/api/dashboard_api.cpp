#include "network/api/dashboard_api.h"

#include <chrono>
#include <map>

#include "consensus/amount.h"
#include "consensus/json.h"

namespace kestrel {

namespace {

// The coinbase reward of a block: the outputs of its first transaction.
int64_t coinbaseAmount(const Block& b) {
  if (!b.Transactions || b.Transactions->empty()) return 0;
  const Transaction& cb = b.Transactions->front();
  int64_t sum = 0;
  if (cb.Outputs)
    for (const Output& o : *cb.Outputs) sum += o.Amount;
  return sum;
}

}  // namespace

NodeInfo nodeInfo(const Node& node, size_t blocks) {
  NodeInfo info;
  info.now = node.now();
  info.mining = node.mining();
  info.miningIntervalMs =
      node.mining() ? std::chrono::duration_cast<std::chrono::milliseconds>(node.mineInterval()).count() : 0;
  info.mempool = static_cast<int64_t>(node.pendingCount());
  for (auto& [fingerprint, address] : node.peerAddresses()) info.peers.emplace_back(fingerprint, address);
  info.blocks = node.recentBlocks(blocks);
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
    out += "{\"coinbase_KRL\":";
    json::appendString(out, formatAmount(coinbaseAmount(b)));
    out += ",\"engine\":";
    json::appendString(out, b.Engine);
    out += ",\"height\":";
    json::appendInt(out, b.Height);
    out += ",\"timestamp\":";
    json::appendInt(out, b.Timestamp);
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
  out += ",\"now\":";
  json::appendInt(out, info.now);
  out += ",\"peers\":[";
  for (size_t i = 0; i < info.peers.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"address\":";
    json::appendString(out, info.peers[i].second);
    out += ",\"fingerprint\":";
    json::appendString(out, info.peers[i].first);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

void dashboardAPIRoutes(const Node& node, Router& router) {
  router.handle("GET", "/node", [&node](const HTTPRequest&, HTTPResponse& res) {
    writeJSON(res, encodeNodeInfo(nodeInfo(node)));
  });
}

}  // namespace kestrel
