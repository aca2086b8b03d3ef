// The control routes of the loopback HTTP API: "GET /status", "GET /utxos", "GET /peers"
// and "POST /transaction", and the status object's encoding.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "network/api/tx_index.h"
#include "network/http/router.h"
#include "network/node/node.h"

namespace kestrel {

// The most bytes of a "POST /transaction" body that are read.
inline constexpr size_t kTransactionBodyLimit = 65536;

// The status object: the 18 members of s and the fixed texts, in ascending key order.
std::string encodeStatus(const NodeStatus& s);

// Registers the four control routes "GET /status", "GET /utxos", "GET /peers" and
// "POST /transaction" (after the dashboard's, when both are served). The node must
// outlive the router.
void controlRoutes(Node& node, Router& router);
// controlRoutes, then the wallet routes (walletRoutes, wallet_api.h) with `index`.
void rpcRoutes(Node& node, Router& router, std::shared_ptr<TxIndex> index = nullptr);

}  // namespace kestrel
