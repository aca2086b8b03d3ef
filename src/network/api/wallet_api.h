// The wallet routes of the loopback HTTP API, beside the control routes:
//
// "GET /wallet?address=ADDR" - one address as its wallet sees the node, members in
// ascending key order, amounts in base units:
//   {"address", "balance" (every output it owns), "height", "max_inputs" (the most inputs
//    one posted payment may carry), "mempool" (pending transfers in all), "mempool_limit",
//    "outputs" (the spendable outputs no pending transfer spends, as in "GET /utxos"),
//    "pending" (the pending transfers touching it: {"received", "spent", "spent_outputs",
//    "txid"}), "pending_in", "pending_out", "spendable" (the sum of "outputs"), "tip"}
// "GET /tx?id=TXID" - a transaction's state:
//   {"state":"pending","txid"}, {"block","confirmations","height","state":"confirmed","txid"}
//   or {"state":"unknown","txid"}.
//
// Both answer a HEAD request with 405 "GET only"; a malformed address gets 400 "invalid
// address", a malformed ID 400 "invalid transaction id".
#pragma once

#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

// Registers "GET /wallet" and "GET /tx". The node must outlive the router. The routes
// take the node's read lock only (never the write lock); the index of confirmed
// transactions is built outside it, once per chain and then extended block by block.
void walletRoutes(Node& node, Router& router);

}  // namespace kestrel
