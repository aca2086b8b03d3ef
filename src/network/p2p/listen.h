// The peer listener with its admission tokens, and the bootstrap dialler. Each keeps the
// node alive through its shared pointer for as long as it runs.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "network/netbase/stop.h"
#include "network/node/node.h"
#include "network/p2p/session.h"

namespace kestrel {

// Listens on node->listen until stop is closed (then returns no error) or accepting fails
// (returns the error). Runs each admitted connection's session on a thread of its own. A
// connection that finds all authSem tokens taken gets the token of the authenticated
// inbound peer silent longest, if silent for at least config.evictAfterSilence, whose
// connection is closed ("peer %s evicted: ..." logged); otherwise it is closed before any
// TLS byte.
Error listenLoop(std::shared_ptr<Node> node, const StopSignal& stop, const NetConfig& config = {});

// Dials endpoint, runs the session, pauses, and again; returns only between rounds, once
// stop is closed. The pause is config.redialPause, doubled after each session in a row
// that could not exchange the chains (SessionOutcome::unsynced) up to
// config.maxRedialPause. While the identity pinned for the endpoint is connected through
// another session, it waits instead of dialling. A failed dial is logged as a warning
// ("waiting for bootstrap peer %s: %s") when the peer becomes unreachable (first, or after
// a session), not at every attempt.
void connectLoop(std::shared_ptr<Node> node, const StopSignal& stop, const std::string& endpoint,
                 const NetConfig& config = {});

}  // namespace kestrel
