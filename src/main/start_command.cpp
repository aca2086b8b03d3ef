// The "start" command: opens the node and runs its listener, diallers, control API and
// miner until an interrupt or terminate signal, or until a server task fails.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/process.h"
#include "base/strings.h"
#include "main/browser.h"
#include "main/commands.h"
#include "main/rpc_server.h"
#include "main/settings.h"
#include "main/version.h"
#include "network/netbase/host_port.h"
#include "network/node/init.h"
#include "network/node/miner.h"
#include "network/node/pending_store.h"
#include "network/p2p/dialers.h"
#include "network/p2p/listen.h"
#include "pgp/identity.h"
#include "store/data_dir.h"
#include "store/data_dir_lock.h"

extern char** environ;

namespace kestrel {

namespace {

const char* const kReadyLine =
    "Kestrel TESTNET ready. 1:1 PoW engine alternation, 15s intended cadence. Ctrl+C to exit.";
const char* const kDashboardURL = "http://127.0.0.1:18445/";

// What the command waits for: the first signal, or the first result of a server task.
// Results never block their sender. Thread-safe.
class Outcome {
 public:
  void signalled(int sig) {
    MutexLock lock(mu_);
    signalled_ = true;
    signal_ = sig;
    cv_.notifyAll();
  }
  // The signal that arrived first; 0 before one did.
  int signal() const {
    MutexLock lock(mu_);
    return signal_;
  }
  void result(Error err) {
    MutexLock lock(mu_);
    results_.push_back(std::move(err));
    cv_.notifyAll();
  }
  // Waits for either; true with no error for a signal, false with the server's result.
  bool wait(Error& out) {
    MutexLock lock(mu_);
    while (!signalled_ && results_.empty()) cv_.wait(lock);
    if (signalled_) return true;
    out = results_.front();
    return false;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool signalled_ GUARDED_BY(mu_) = false;
  int signal_ GUARDED_BY(mu_) = 0;
  std::deque<Error> results_ GUARDED_BY(mu_);
};

// A bootstrap endpoint must be HOST:PORT with a port from 1 to 65535, like the listen
// endpoint: the dialler would otherwise fail on it every round for as long as the node runs.
Error checkPeerEndpoint(const std::string& endpoint) {
  std::string host, port;
  if (!splitHostPort(endpoint, host, port) && portNumber(port) >= 1) return Error();
  return Error(ErrorCode::kInvalid,
               "invalid --peer endpoint " + quote(endpoint) + ": want HOST:PORT with a port from 1 to 65535");
}

// The replay of the chain file on one carriage-return line of the console's error stream,
// "Loading chain:  42%", wiped when the replay ends; drawn only when standard error is a
// terminal (in a log file the line would be noise).
LoadProgress loadingBar(const Console& console) {
  if (::isatty(2) != 1) return {};
  return [&err = console.err](int percent) {
    if (percent == kReplayEnded) {
      err << "\r" << std::string(24, ' ') << "\r";
    } else {
      err << strprintf("\rLoading chain: %3d%%", percent);
    }
    err.flush();
  };
}

// Settings from the environment and the configuration file for "start" and "config".
Error resolveSettings(FlagSet& flags, StartOptions& o) {
  Result<ResolvedSettings> settings = resolveStartSettings(flags, o, processEnvironment());
  if (settings.err) return settings.err;
  o.settings = std::make_shared<const ResolvedSettings>(std::move(settings.value));
  return Error();
}

}  // namespace

Error cmdStart(const Console& console, const StartOptions& options) {
  if (options.interval < std::chrono::seconds(1)) return Error("mining interval must be >=1 second");
  if (Error err = checkListenPort(options.listen)) return err;
  Result<std::vector<std::string>> peerList = splitPeerList(options.peer);
  if (peerList.err) {
    return Error::wrap(ErrorCode::kInvalid, "invalid --peer " + quote(options.peer) + ": " + peerList.err.message(),
                       peerList.err);
  }
  const std::vector<std::string> peers = std::move(peerList.value);
  for (const std::string& endpoint : peers) {
    if (Error err = checkPeerEndpoint(endpoint)) return err;
  }
  raiseOpenFileLimit();
  if (options.perUserData) {
    logf("Data directory %s (per user: the program's own directory is not writable)", options.data.c_str());
  }
  // One writer per data directory, for as long as the node runs.
  Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(options.data));
  if (lock.err) return lock.err;
  logf("Starting %s: data %s, configuration %s", versionLine().c_str(), options.data.c_str(),
       options.configFile.empty() ? "none" : options.configFile.c_str());

  Result<std::shared_ptr<Node>> opened =
      initNode(options.data, options.listen, options.rpc, options.mine, options.interval, loadingBar(console));
  if (opened.err) return opened.err;
  std::shared_ptr<Node> node = opened.value;
  node->setWriteGuard([held = lock.value.get()] { return held->held(); });
  // The payments pending at the last stop are taken up once the API serves (a long list
  // must not keep it down); /readyz says so meanwhile.
  const std::string mempoolFile = DataDir(options.data).mempoolFile();
  node->impediments().set("pending_payments", "taking up the pending payments of the last run from " + mempoolFile);

  // Interrupt and terminate are taken by the watcher alone: blocked here before any task
  // exists, so every thread started below inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A program started with these signals ignored (a background job of a shell) would
  // never see them in sigwait; taking them over means they are no longer ignored.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);

  auto stop = std::make_shared<StopSignal>();
  auto outcome = std::make_shared<Outcome>();

  std::thread([signals, stop, outcome] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    // Told first, so that the servers ending on the stop are never taken for the cause.
    outcome->signalled(sig);
    stop->close();
  }).detach();

  // Every peer session enters this set, so that stopping can end them and wait until none
  // is left running gpg before the agent is stopped.
  NetConfig net;
  net.sessions = std::make_shared<SessionSet>();

  std::thread([node, stop, outcome, net] { outcome->result(listenLoop(node, *stop, net)); }).detach();
  ServiceOptions service;
  service.configuredPeers = peers.size();
  std::thread([node, stop, outcome, service] { outcome->result(rpcServer(*node, *stop, {}, service)); }).detach();
  // A few threads dial every bootstrap peer; a session takes a thread while it lasts.
  std::thread([node, stop, peers, net] { dialBootstrapPeers(node, *stop, peers, net); }).detach();
  if (options.mine) {
    std::thread([node, stop] { Miner(*node).run(*stop); }).detach();
  }
  // What a burst took (peers' long lines, large answers, chains sent) goes back to the
  // system within a second or so of being freed.
  std::thread([stop] {
    while (!stop->waitFor(std::chrono::seconds(1))) (void)releaseFreeMemory();
  }).detach();
  // Takes up the pending payments of the last run, then writes them soon after every
  // change and once more when stopping.
  std::optional<PendingSaver> saver;
  std::thread saving([&saver, node, stop, mempoolFile] {
    const PendingRestore restored = restorePending(*node, mempoolFile);
    node->impediments().clear("pending_payments");
    saver.emplace(node, mempoolFile, restored);
    saver->run(*stop);
  });

  logLine(kReadyLine);
  logf("Dashboard http://%s/%s", options.rpc.c_str(), options.defaultInvocation ? " (opening it in the browser)" : "");

  if (options.defaultInvocation) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      openBrowser(kDashboardURL);
    }).detach();
  }

  Error result;
  const bool signalled = outcome->wait(result);
  if (signalled) {
    logf("Stopping: signal %s", outcome->signal() == SIGINT ? "SIGINT" : "SIGTERM");
  } else {
    logAtf(LogLevel::kError, "Stopping: %s", result ? result.message().c_str() : "a server ended");
  }
  stop->close();
  saving.join();
  // A session may still be signing or verifying with gpg, which would start the agent
  // again after it was stopped: end every session and wait for them first. A session
  // whose connection is closed finishes its gpg call and returns.
  net.sessions->shutDown();
  net.budget->close();
  net.sessions->waitIdle();
  // No session admits payments any more: the pending ones as they are now.
  saver->saveAtStop();
  // The node's signing key stays in its home; the agent gpg started for it ends with the node.
  // A failure to stop it changes nothing about how the command ended, so it is not reported.
  if (node->pgp()) (void)stopAgent(node->pgp()->Home);
  logLine("Stopped");
  return signalled ? Error() : result;
}

Command startCommand() {
  return makeCommand<StartOptions>({
      .name = "start",
      .summary = "Runs a full node (peers over TLS, control API and dashboard, mining with --mine) until Ctrl-C.",
      .example = "Kestrel-Core start --data DataNode1 --listen 127.0.0.1:18444 --rpc 127.0.0.1:18445 --mine",
      .flags = startFlags(),
      .handler = [](const StartOptions& o, const Console& c) { return cmdStart(c, o); },
      .prepare =
          [](FlagSet& flags, StartOptions& o, const Invocation& how) {
            if (Error err = resolveSettings(flags, o)) return err;
            setLogLevel(o.settings->logLevel);
            o.defaultInvocation = how.defaultInvocation;
            o.perUserData = how.perUserData;
            return Error();
          },
  });
}

Command configCommand() {
  return makeCommand<StartOptions>({
      .name = "config",
      .summary = "Prints the settings start would use with the same flags, and where each comes from.",
      .example = "Kestrel-Core config --data /var/lib/kestrel-core/node1 --config /etc/kestrel-core/node1.conf",
      .flags = startFlags(),
      .handler =
          [](const StartOptions& o, const Console& c) {
            c.out << formatSettings(*o.settings);
            c.out.flush();
            return Error();
          },
      .prepare = [](FlagSet& flags, StartOptions& o, const Invocation&) { return resolveSettings(flags, o); },
  });
}

}  // namespace kestrel
