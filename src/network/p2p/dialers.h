// The bootstrap peers of a running node, dialled by a few threads however many there are:
// a peer that cannot be reached costs a place in a queue, not a thread of its own.
//
//   std::thread([node, stop, peers, net] { dialBootstrapPeers(node, *stop, peers, net); }).detach();
//
// Each endpoint is dialled in turn by one of at most `dialers` threads (the dial is bounded
// by config.dialTimeout). A failed dial is logged as a warning ("waiting for bootstrap peer
// %s: %s") when the peer becomes unreachable (first, or after a session), not at every
// attempt, and the endpoint is dialled again config.redialPause later. A connection runs its session on a thread of its own
// while it lasts, and the endpoint is dialled again config.redialPause after it ends; so
// at most one session per endpoint runs at a time, as with connectLoop (listen.h). While the
// identity pinned for an endpoint is connected through another session, the endpoint
// waits instead of being dialled.
//
// Ownership and thread-safety: the call keeps the node alive through its shared pointer;
// it blocks until `stop` is closed and its dial threads have returned. Sessions end with
// their connections.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "network/netbase/stop.h"
#include "network/node/node.h"
#include "network/p2p/session.h"

namespace kestrel {

// The most dials that run at once.
inline constexpr size_t kBootstrapDialers = 4;

// The warning for a failed dial of a bootstrap peer: "waiting for bootstrap peer %s: %s",
// with a hint when the endpoint gave no TLS answer (most often a node's HTTP port).
std::string dialFailure(const std::string& endpoint, const Error& err);

void dialBootstrapPeers(std::shared_ptr<Node> node, const StopSignal& stop, const std::vector<std::string>& endpoints,
                        const NetConfig& config, size_t dialers = kBootstrapDialers);

}  // namespace kestrel
