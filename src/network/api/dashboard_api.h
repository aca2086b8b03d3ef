// The dashboard's view of the node, beyond the status object: "GET /node" (mempool with
// its transfers, mining setting, peers with their direction and the chain each last sent,
// the newest blocks with their times, fees and coinbase amounts) and "GET /block?height=H"
// (one block with its transactions), their encodings and their routes.
//
// Thread-safety: nodeInfo takes the node's read lock for each of its queries and releases
// it before returning; the encoding and the reply are made without any lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "consensus/records.h"
#include "network/api/tx_index.h"
#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

// Blocks in the body of "GET /node": enough for the page's charts.
inline constexpr size_t kNodeInfoBlocks = 120;

// A copy of what "GET /node" reports; owns everything it holds (blocks are shared and
// never modified).
struct NodeInfo {
  int64_t now = 0;      // the node's clock, seconds since the epoch
  int64_t mempool = 0;  // pending transfers
  bool mining = false;
  std::string miningStopped;     // why a node started with mining mines no more (Node::miningStopped)
  int64_t miningIntervalMs = 0;  // the mining period; 0 when the node does not mine
  int64_t height = 0;            // the chain's height and tip, for the peers' sync state
  std::string tip;
  std::vector<PeerView> peers;          // by fingerprint
  std::vector<PendingSummary> pending;  // oldest admission first
  std::vector<BlockPtr> blocks;         // the newest blocks, oldest first
  std::vector<std::string> hashes;      // their hashes; empty: computed when encoded
};

// Takes the node's view: mempool, peers and newest `blocks` blocks, each under the read
// lock once (so each is consistent, though taken one after another).
NodeInfo nodeInfo(const Node& node, size_t blocks = kNodeInfoBlocks);

// How this node's chain stands to what a peer last sent: "waiting for its chain" before
// it sent any; "in sync" when it sent this node's tip, or a block of this node's chain
// while this node's tip was the last one queued for it; "behind by N" when it sent a
// chain N blocks higher; "ahead by N" when one N blocks lower; "other tip at this height"
// when one as high with another tip.
std::string syncState(const PeerView& peer, int64_t height, const std::string& tip);

// The fees a block's miner took: its coinbase reward beyond the subsidy at its height.
int64_t blockFees(const Block& b);

// The canonical JSON body, keys in ascending order:
//   "block_height"          height of the newest block (0 for an empty chain)
//   "blocks"                oldest first: {"coinbase_KRL", "engine", "fees_KRL", "hash",
//                           "height", "timestamp", "transaction_count"}; the coinbase
//                           amount is the sum of the first transaction's outputs, amounts
//                           in the amount display form
//   "last_block_timestamp"  timestamp of the newest block, null for an empty chain
//   "mempool", "mining", "mining_interval_ms", "mining_stopped" (only when
//   it stopped), "now"
//   "peers"                 by fingerprint: {"address", "connected_s", "direction"
//                           ("inbound" or "outbound"), "fingerprint", "heard_s" (seconds
//                           since it last sent a chain or block), "height",
//                           "last_received_s" and "last_sent_s" (seconds since the last
//                           line each way), "started" (when the session authenticated it,
//                           seconds since the epoch by the node's clock), "sync"
//                           (syncState), "tip", "traffic": {"received", "sent"}, each
//                           {KIND: {"bytes", "messages"}} for the kinds with traffic
//                           (kMessageKinds or "other"; line feeds and the handshake
//                           counted)}; heard_s, height and tip null before it sent any, the
//                           last_* null before any line
//   "pending"               oldest admission first: {"admitted", "amount_KRL", "fee_KRL"
//                           (null when unknown), "inputs", "recipients", "senders", "txid"}
//   "tip"                   the chain's tip
std::string encodeNodeInfo(const NodeInfo& info);

// Registers "GET /node" and "GET /block?height=H". The node must outlive the router.
// "/block" answers the block at that height: {"coinbase_KRL", "engine", "fees_KRL",
// "hash", "height", "timestamp", "transactions": [{"fee", "inputs", "kind", "outputs",
// "txid"}]} (a transaction's members as appendTxMembers writes them); 400 "invalid
// height" for anything but a height from 1, 404 "no block at that height" past the tip.
// `index` is shared with the transaction route when given.
void dashboardAPIRoutes(const Node& node, Router& router, std::shared_ptr<TxIndex> index = nullptr);

}  // namespace kestrel
