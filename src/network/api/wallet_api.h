// The wallet routes of the loopback HTTP API, beside the control routes:
//
// "GET /wallet?address=ADDR" - one address as its wallet sees the node, members in
// ascending key order, amounts in base units:
//   {"address", "balance" (every output it owns), "height", "immature" (its coinbase
//    outputs not yet spendable), "max_inputs" (the most inputs one posted payment may
//    carry), "mempool" (pending transfers in all), "mempool_limit", "outputs" (the
//    spendable outputs no pending transfer spends, as in "GET /utxos"), "pending" (the
//    pending transfers touching it, in the order admitted: {"admitted" (seconds since the
//    epoch), "counterparties", "fee", "received", "self" (a payment to itself alone),
//    "spent", "spent_outputs", "txid"}), "pending_in", "pending_out", "spendable" (the
//    sum of "outputs"), "tip"}
// "GET /tx?id=TXID" - a transaction's state and what it moves:
//   {"fee", "inputs", "kind", "outputs", "state":"pending", "txid"},
//   {"block", "confirmations", "fee", "height", "inputs", "kind", "outputs",
//    "state":"confirmed", "txid"} or {"state":"unknown","txid"}; the transaction's members
//   as appendTxMembers writes them (tx_index.h).
//
// Both answer a HEAD request with 405 "GET only"; a malformed address gets 400 "invalid
// address", a malformed ID 400 "invalid transaction id".
#pragma once

#include <memory>

#include "network/api/tx_index.h"
#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

// Registers "GET /wallet" and "GET /tx". The node must outlive the router. The routes
// take the node's read lock only (never the write lock); the index of confirmed
// transactions (shared with other routes when given, else one of their own) is built
// outside it, once per chain and then extended block by block.
void walletRoutes(Node& node, Router& router, std::shared_ptr<TxIndex> index = nullptr);

}  // namespace kestrel
