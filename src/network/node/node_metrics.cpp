/*
 * Registers the node's metric families in the process's registry and hands out one shared set of
 * references to them. The first call of nodeMetrics runs build, which registers the families and
 * then creates the expected label combinations; later calls return the same object. Label texts
 * for block sources come from blockSourceName, so the series made here and updates that use it
 * agree.
 */
#include "network/node/node_metrics.h"

#include "consensus/records.h"

namespace kestrel {

namespace {

NodeMetrics* build() {
  MetricsRegistry& r = metrics();
  // These initializers fill NodeMetrics by position, so their order must match the struct's. Two
  // swapped counter families would still compile and count under each other's name.
  auto* m = new NodeMetrics{
      r.counters("kestrel_blocks_accepted_total", "Blocks appended to the chain, by engine and by source.",
                 {"engine", "source"}),
      r.counters("kestrel_blocks_refused_total", "Single blocks not appended, by reason.", {"reason"}),
      r.histograms("kestrel_chain_adoption_duration_seconds",
                   "Time from taking a stronger peer chain to adopting it (replay included).", {}, durationBuckets()),
      r.counters("kestrel_transfers_admitted_total", "Transfers admitted to the mempool."),
      r.counters("kestrel_transfers_refused_total", "Transfers the mempool refused, by reason.", {"reason"}),
      r.counters("kestrel_nonces_tried_total", "Nonces tried by the block search, by engine.", {"engine"}),
      r.histograms("kestrel_handshake_duration_seconds",
                   "Time from a peer connection's start to the peer's registration (TLS, hello and proof).", {},
                   durationBuckets()),
      r.counters("kestrel_sessions_ended_total",
                 "Peer connections ended, by reason and by stage: during the handshake (refused before the "
                 "peer proved its identity) or once authenticated.",
                 {"reason", "stage"}),
  };
  // The usual label values from the start, so a graph has a line before the first event.
  for (const char* engine : {kEngineBitcoin, kEngineDigibyte}) {
    for (BlockSource s : {BlockSource::kMined, BlockSource::kPeer})
      m->blocksAccepted.with({engine, blockSourceName(s)});
    m->noncesTried.with({engine});
  }
  for (const char* reason : {"stale", "conflicting_tip", "invalid"}) m->blocksRefused.with({reason});
  for (const char* reason : {"confirmed", "duplicate", "mempool_invalid", "invalid", "full"})
    m->transfersRefused.with({reason});
  // The 18 reasons times two stages make 36 series.
  for (const char* reason : kSessionEndLabels)
    for (const char* stage : {"handshake", "authenticated"}) m->sessionsEnded.with({reason, stage});
  m->adoptions.with({});
  m->handshakes.with({});
  return m;
}

}  // namespace

NodeMetrics& nodeMetrics() {
  // Initialization of a function-local static runs once even if threads race to the first call.
  // The object is never deleted, so references to it stay valid during shutdown.
  static NodeMetrics* m = build();
  return *m;
}

const char* blockSourceName(BlockSource source) { return source == BlockSource::kMined ? "mined" : "peer"; }

}  // namespace kestrel
