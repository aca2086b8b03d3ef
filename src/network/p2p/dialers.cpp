#include "network/p2p/dialers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/state_log.h"
#include "base/thread_annotations.h"
#include "network/transport/dial.h"

namespace kestrel {

namespace {

using Clock = std::chrono::steady_clock;

// The endpoints waiting for their next dial, by when it is due; shared by the dial
// threads and the sessions, which hand their endpoint back when they end.
struct DialQueue {
  DialQueue(size_t endpoints, Clock::duration redialPause) : said(endpoints), pause(endpoints, redialPause) {}

  void add(size_t index, Clock::time_point when) {
    MutexLock lock(mu);
    due.emplace(when, index);
    cv.notifyOne();
  }

  // The next endpoint due, waiting for it; nothing once stop is closed.
  std::optional<size_t> next(const StopSignal& stop) {
    MutexLock lock(mu);
    for (;;) {
      if (stop.closed()) return std::nullopt;
      // Woken by add(); the stop is looked at every so often.
      Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
      if (!due.empty()) {
        if (due.begin()->first <= Clock::now()) break;
        until = std::min(until, due.begin()->first);
      }
      (void)cv.waitUntil(lock, until);
    }
    const size_t index = due.begin()->second;
    due.erase(due.begin());
    return index;
  }

  Mutex mu;
  CondVar cv;
  std::multimap<Clock::time_point, size_t> due GUARDED_BY(mu);
  std::vector<StateLog> said;  // per endpoint: whether its unreachability was said
  // Per endpoint: the pause after its last session (nextRedialPause). Each endpoint is
  // handled by one thread at a time, handed on through the queue's lock.
  std::vector<Clock::duration> pause;
};

}  // namespace

std::string dialFailure(const std::string& endpoint, const Error& err) {
  // An endpoint that accepts but gives no TLS answer (silence, or a close) is most often
  // another kind of port, such as a node's HTTP control API.
  const bool noTLS = err.is(ErrorCode::kTimeout) || err.is(ErrorCode::kEndOfStream);
  return "waiting for bootstrap peer " + endpoint + ": " + err.message() +
         (noTLS ? " (no TLS answer from " + endpoint +
                      ": is it a node's P2P --listen endpoint, not its HTTP --rpc endpoint?)"
                : "");
}

void dialBootstrapPeers(std::shared_ptr<Node> node, const StopSignal& stop, const std::vector<std::string>& endpoints,
                        const NetConfig& config, size_t dialers) {
  if (endpoints.empty()) return;
  auto queue = std::make_shared<DialQueue>(endpoints.size(), config.redialPause);
  for (size_t i = 0; i < endpoints.size(); ++i) queue->add(i, Clock::now());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(std::max<size_t>(dialers, 1), endpoints.size()); ++t) {
    threads.emplace_back([&, queue] {
      while (std::optional<size_t> index = queue->next(stop)) {
        const std::string& endpoint = endpoints[*index];
        // The identity pinned here is connected already: a second session would only be
        // closed as a duplicate after a whole handshake.
        if (std::optional<std::string> pinned = node->pin(endpoint); pinned && node->hasPeer(*pinned)) {
          queue->add(*index, Clock::now() + config.redialPause);
          continue;
        }
        auto conn = dialTLS(endpoint, node->tlsConfig()->client, config.dialTimeout);
        if (!conn.ok()) {
          // Said when the peer becomes unreachable, with the reason then; not at every
          // attempt (a closing port alone flaps between a reset and an end of stream).
          queue->said[*index].log("unreachable", LogLevel::kWarn, dialFailure(endpoint, conn.err));
          queue->pause[*index] = config.redialPause;
          queue->add(*index, Clock::now() + config.redialPause);
          continue;
        }
        queue->said[*index].clear();
        std::thread([node, queue, conn = std::move(conn.value), endpoint, index = *index, config] {
          const SessionOutcome outcome = authenticatedSession(node, conn, true, endpoint, config);
          // A session that could not exchange the chains will not the next time either,
          // most likely: the pause doubles.
          queue->pause[index] = nextRedialPause(queue->pause[index], outcome, config);
          queue->add(index, Clock::now() + queue->pause[index]);
        }).detach();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace kestrel
