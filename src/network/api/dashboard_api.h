// The dashboard's view of the node, "GET /node": what the page shows beyond the status
// object (mempool size, mining setting, peers with their addresses, the newest blocks
// with their times and coinbase amounts), its encoding and its route.
//
// Thread-safety: nodeInfo takes the node's read lock for each of its queries and releases
// it before returning; the encoding and the reply are made without any lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "consensus/records.h"
#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

// Blocks in the body of "GET /node": enough for the page's charts.
inline constexpr size_t kNodeInfoBlocks = 120;

// A copy of what "GET /node" reports; owns everything it holds (blocks are shared and
// never modified).
struct NodeInfo {
  int64_t now = 0;                 // the node's clock, seconds since the epoch
  int64_t mempool = 0;             // pending transfers
  bool mining = false;
  int64_t miningIntervalMs = 0;    // the mining period; 0 when the node does not mine
  std::vector<std::pair<std::string, std::string>> peers;   // (fingerprint, address), by fingerprint
  std::vector<BlockPtr> blocks;    // the newest blocks, oldest first
};

// Takes the node's view: mempool, peers and newest `blocks` blocks, each under the read
// lock once (so the three are each consistent, though taken one after another).
NodeInfo nodeInfo(const Node& node, size_t blocks = kNodeInfoBlocks);

// The canonical JSON body, keys in ascending order:
//   "block_height"          height of the newest block (0 for an empty chain)
//   "blocks"                oldest first: {"coinbase_KRL", "engine", "height", "timestamp",
//                           "transaction_count"}; the coinbase amount is the sum of the
//                           first transaction's outputs, in the amount display form
//   "last_block_timestamp"  timestamp of the newest block, null for an empty chain
//   "mempool", "mining", "mining_interval_ms", "now"
//   "peers"                 [{"address", "fingerprint"}], by fingerprint
std::string encodeNodeInfo(const NodeInfo& info);

// Registers "GET /node". The node must outlive the router.
void dashboardAPIRoutes(const Node& node, Router& router);

}  // namespace kestrel
