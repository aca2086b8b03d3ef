/*
 * Answers the monitoring routes: metrics as text, a liveness reply and a readiness verdict. Both
 * renderMetrics and readiness read the node afresh on each request and return a finished body,
 * which the handlers in serviceRoutes put into the response. Counters and histograms take another
 * path: they gather in the process-wide registry, which httpMetricsObserver feeds after each
 * observed request and renderMetrics writes out behind the gauges.
 */
#include "network/api/service_api.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "consensus/chain.h"
#include "consensus/json.h"
#include "network/node/node_metrics.h"

namespace kestrel {

namespace {

// Seconds since the epoch of a steady-clock moment, by the system clock now.
double epochSeconds(std::chrono::steady_clock::time_point at) {
  // The steady clock has no fixed relation to the epoch, so the age of the moment is taken off the
  // system clock: with system time 1000 and a moment 30 seconds ago, the result is 970. A change
  // of the system clock therefore shifts the results of later calls.
  const auto since = std::chrono::steady_clock::now() - at;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch() - since).count();
}

// The traffic of each registered peer: the current peers only (a peer's series end with
// its session), by the fixed set of kinds, each kind once it has a line.
void appendPeerTraffic(MetricsText& text, const std::vector<PeerView>& peers) {
  // Each row picks one of the four counts: `sent` chooses the direction, `bytes` chooses bytes or
  // lines.
  const struct {
    const char* name;
    const char* help;
    bool sent;
    bool bytes;
  } families[] = {
      {"kestrel_peer_sent_bytes_total", "Bytes written to the peer (line feeds and handshake included), by kind.", true,
       true},
      {"kestrel_peer_sent_messages_total", "Lines written to the peer, by kind.", true, false},
      {"kestrel_peer_received_bytes_total", "Bytes read from the peer (line feeds and handshake included), by kind.",
       false, true},
      {"kestrel_peer_received_messages_total", "Lines read from the peer, by kind.", false, false},
  };
  // Families form the outer loop because the text format wants all samples of a metric together
  // under its header; looping over peers first would scatter them.
  for (const auto& f : families) {
    text.family(f.name, "counter", f.help);
    for (const PeerView& p : peers) {
      const auto& counts = f.sent ? p.traffic.sent : p.traffic.received;
      for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i].messages == 0) continue;
        text.sample(f.name, {{"peer", p.fingerprint}, {"kind", messageKindName(i)}},
                    static_cast<double>(f.bytes ? counts[i].bytes : counts[i].messages));
      }
    }
  }
  text.family("kestrel_peer_last_message_timestamp_seconds", "gauge",
              "When the last line went to (sent) or came from (received) the peer, in seconds since the epoch.");
  for (const PeerView& p : peers) {
    // A default time point means no line has gone that way yet. The sample is then left out, since
    // converting it would give a meaningless time.
    const std::chrono::steady_clock::time_point never{};
    if (p.traffic.lastSent != never)
      text.sample("kestrel_peer_last_message_timestamp_seconds", {{"peer", p.fingerprint}, {"direction", "sent"}},
                  epochSeconds(p.traffic.lastSent));
    if (p.traffic.lastReceived != never)
      text.sample("kestrel_peer_last_message_timestamp_seconds", {{"peer", p.fingerprint}, {"direction", "received"}},
                  epochSeconds(p.traffic.lastReceived));
  }
  text.family("kestrel_peer_session_start_timestamp_seconds", "gauge",
              "When the peer's session authenticated it, in seconds since the epoch.");
  for (const PeerView& p : peers) {
    text.sample("kestrel_peer_session_start_timestamp_seconds", {{"peer", p.fingerprint}},
                epochSeconds(std::chrono::steady_clock::now() - p.connectedFor));
  }
}

}  // namespace

std::string renderMetrics(const Node& node, const ServiceOptions& options) {
  // Height, tip time, peer counts and mempool sizes come from this single call. The mining gauge
  // and the peer traffic are read by later calls and may show a slightly later state.
  const NodeGauges g = node.gauges();
  MetricsText text;
  text.family("kestrel_build_info", "gauge", "Always 1; the version label tells the program's version.");
  text.sample("kestrel_build_info", {{"version", options.version}}, 1);
  text.gauge("kestrel_block_height", "Height of the newest block of the node's chain (0 for an empty chain).",
             static_cast<double>(g.height));
  text.gauge("kestrel_tip_timestamp_seconds",
             "Timestamp of the newest block, in seconds since the epoch (0 for an empty chain).",
             static_cast<double>(g.tipTimestamp));
  text.family("kestrel_peers", "gauge", "Authenticated peers, by who dialled: outbound this node, inbound the peer.");
  text.sample("kestrel_peers", {{"direction", "inbound"}}, static_cast<double>(g.inboundPeers));
  text.sample("kestrel_peers", {{"direction", "outbound"}}, static_cast<double>(g.outboundPeers));
  text.gauge("kestrel_configured_peers", "Bootstrap peers the node was started with.",
             static_cast<double>(options.configuredPeers));
  text.gauge("kestrel_mempool_transactions", "Transfers pending in the mempool.", static_cast<double>(g.mempoolCount));
  text.gauge("kestrel_mempool_bytes", "Canonical JSON bytes of the pending transfers, added up.",
             static_cast<double>(g.mempoolBytes));
  text.gauge("kestrel_mining", "1 when the node mines now, 0 when it was not started with mining or mining stopped.",
             node.mining() ? 1 : 0);
  text.gauge("kestrel_chain_full", "1 when the chain holds the most blocks it may (30,000) and takes no more.",
             g.height >= kMaxReplayBlocks ? 1 : 0);
  appendPeerTraffic(text, node.peerViews());
  (void)nodeMetrics();  // the node's families, also before its first event
  // Comes after nodeMetrics(), so that the node's families are already registered when the
  // registry is written.
  metrics().writeTo(text);
  appendProcessMetrics(text);
  return text.str();
}

// Collects every reason against readiness into one text, joined with "; ". An empty text means
// ready with 200; any text means 503 and is sent as "reason".
Readiness readiness(const Node& node, const ServiceOptions& options) {
  const size_t peers = node.peerCount();
  const bool mining = node.mining();
  // The chain is loaded before the server starts; what remains is being connected.
  // What keeps the node from its work (a lost lock, payments still being taken up), then
  // whether it is connected.
  std::string reason = node.impediments().summary();
  // A node started to mine that cannot does not do its work. A data directory that can no
  // longer be written is an impediment already, and says so itself.
  if (const std::string stopped = node.miningStopped(); !stopped.empty() && node.mayWrite().ok()) {
    // The separator goes in only when a reason is already there, so two reasons read "A; mining
    // stopped: B" and a single one has no leading "; ".
    if (!reason.empty()) reason += "; ";
    reason += "mining stopped: " + stopped;
  }
  // All three conditions must hold. With 3 configured peers, none authenticated and no mining, the
  // node is not ready; with 0 configured peers, or while mining, having no peer is accepted.
  if (options.configuredPeers > 0 && peers == 0 && !mining) {
    if (!reason.empty()) reason += "; ";
    reason += "no authenticated peer yet (" + std::to_string(options.configuredPeers) +
              " configured) and the node does not mine";
  }
  Readiness r;
  r.body = "{\"authenticated_peers\":";
  json::appendInt(r.body, static_cast<int64_t>(peers));
  r.body += ",\"configured_peers\":";
  json::appendInt(r.body, static_cast<int64_t>(options.configuredPeers));
  r.body += ",\"mining\":";
  r.body += mining ? "true" : "false";
  r.body += ",\"ready\":";
  r.body += reason.empty() ? "true" : "false";
  if (!reason.empty()) {
    r.body += ",\"reason\":";
    json::appendString(r.body, reason);
    // Set together with the reason, so the status and the "ready" member cannot disagree; without
    // a reason the default of 200 stays.
    r.status = 503;
  }
  r.body += "}";
  return r;
}

// The handlers keep their own copy of the options but only a reference to the node. "/healthz"
// reads nothing from the node, so it answers 200 even while "/readyz" answers 503.
void serviceRoutes(const Node& node, Router& router, ServiceOptions options) {
  router.handle("GET", "/metrics", [&node, options](const HTTPRequest&, HTTPResponse& res) {
    res.status = 200;
    res.setHeader("Content-Type", kMetricsContentType);
    res.setHeader("Cache-Control", "no-store");
    res.body = renderMetrics(node, options);
  });
  router.handle("GET", "/healthz",
                [](const HTTPRequest&, HTTPResponse& res) { writeJSON(res, "{\"status\":\"ok\"}"); });
  router.handle("GET", "/readyz", [&node, options](const HTTPRequest&, HTTPResponse& res) {
    Readiness r = readiness(node, options);
    writeJSON(res, r.body);
    // Set after writeJSON, so that the readiness status is the one that stands whatever that call
    // leaves in the response.
    res.status = r.status;
  });
}

Router::Observer httpMetricsObserver() {
  // The families are looked up once here, and the returned function keeps references to them, so
  // they must stay in place for as long as the observer is used.
  CounterFamily& requests =
      metrics().counters("kestrel_http_requests_total", "Control API requests answered, by route and status.",
                         {"route", "status"});
  // The bounds are upper limits in seconds, in ascending order. A request of 0.003 seconds falls
  // in the bucket up to 0.005; one slower than 2.5 counts only in the implicit last bucket.
  HistogramFamily& durations =
      metrics().histograms("kestrel_http_request_duration_seconds",
                           "Time the control API took to answer a request (before writing it), by route.", {"route"},
                           {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});
  return [&requests, &durations](const std::string& route, int status, double seconds) {
    // An empty route gets a label of its own, which keeps such requests apart from the registered
    // routes.
    const std::string label = route.empty() ? "none" : route;
    requests.with({label, std::to_string(status)}).inc();
    durations.with({label}).observe(seconds);
  };
}

}  // namespace kestrel
