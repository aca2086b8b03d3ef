// The metric families a node updates as things happen (base/metrics.h): blocks accepted
// and refused, chain adoptions, transfers admitted and refused, nonces tried peer
// handshakes and sessions ended. What is read at scrape time (height, peers, mempool) comes from
// Node::gauges() instead. Families live in the process's registry: with one node per
// process they are that node's; tests that run several nodes in one process compare
// differences.
#pragma once

#include <string>

#include "base/metrics.h"

namespace kestrel {

// Where an accepted block came from.
enum class BlockSource { kPeer, kMined };

struct NodeMetrics {
  CounterFamily& blocksAccepted;     // engine, source ("mined", "peer")
  CounterFamily& blocksRefused;      // reason ("stale", "conflicting_tip", "invalid")
  HistogramFamily& adoptions;        // seconds from taking a stronger chain to adopting it
  CounterFamily& transfersAdmitted;  // no labels
  CounterFamily& transfersRefused;   // reason ("confirmed", "duplicate", "mempool_invalid", "invalid", "full")
  CounterFamily& noncesTried;        // engine
  HistogramFamily& handshakes;       // seconds from a connection's start to its peer's registration
  CounterFamily& sessionsEnded;      // reason (sessionEndLabels), stage ("handshake", "authenticated")
};

// The "reason" labels of kestrel_sessions_ended_total, each made at zero for both stages.
inline constexpr const char* kSessionEndLabels[] = {
    "peer_closed", "closed_by_node", "deadline",     "read_failed", "decode_error", "protocol",
    "network",     "own_identity",   "send_failure", "evicted",     "tls",          "pgp_key",
    "pgp_signing", "pgp_proof",      "pin_changed",  "duplicate",   "slots_full",   "internal",
};

// The families, registered (and their usual label values made at zero) on the first call.
NodeMetrics& nodeMetrics();

const char* blockSourceName(BlockSource source);

}  // namespace kestrel
