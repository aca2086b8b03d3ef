// The "start" command: opens the node and runs its listener, diallers, control API and
// miner until an interrupt or terminate signal, or until a server task fails.

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "main/browser.h"
#include "main/commands.h"
#include "network/node/init.h"
#include "main/rpc_server.h"
#include "network/p2p/listen.h"
#include "pgp/pgp.h"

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
  void signalled() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  void result(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(std::move(err));
    cv_.notify_all();
  }
  // Waits for either; true with no error for a signal, false with the server's result.
  bool wait(Error& out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return signalled_ || !results_.empty(); });
    if (signalled_) return true;
    out = results_.front();
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::deque<Error> results_;
};

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> bootstrapPeers(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = trimSpace(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

void openBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // The browser must not inherit the node's sockets or its blocked signals.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = opener, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, opener, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Error cmdStart(const StartOptions& options) {
  if (options.interval < std::chrono::seconds(1)) return Error("mining interval must be >=1 second");

  Result<std::shared_ptr<Node>> opened =
      initNode(options.data, options.listen, options.rpc, options.mine, options.interval);
  if (opened.err) return opened.err;
  std::shared_ptr<Node> node = opened.value;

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
    stop->close();
    outcome->signalled();
  }).detach();

  // Every peer session enters this set, so that stopping can end them and wait until none
  // is left running gpg before the agent is stopped.
  NetConfig net;
  net.sessions = std::make_shared<SessionSet>();

  std::thread([node, stop, outcome, net] { outcome->result(listenLoop(node, *stop, net)); }).detach();
  std::thread([node, stop, outcome] { outcome->result(rpcServer(*node, *stop)); }).detach();
  for (const std::string& endpoint : bootstrapPeers(options.peer)) {
    std::thread([node, stop, endpoint, net] { connectLoop(node, *stop, endpoint, net); }).detach();
  }
  if (options.mine) {
    std::thread([node, stop] { node->mineLoop(*stop); }).detach();
  }

  logLine(kReadyLine);

  if (options.defaultInvocation) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      openBrowser(kDashboardURL);
    }).detach();
  }

  Error result;
  const bool signalled = outcome->wait(result);
  stop->close();
  // A session may still be signing or verifying with gpg, which would start the agent
  // again after it was stopped: end every session and wait for them first. A session
  // whose connection is closed finishes its gpg call and returns.
  net.sessions->shutDown();
  net.sessions->waitIdle();
  // The node's signing key stays in its home; the agent gpg started for it ends with the node.
  // A failure to stop it changes nothing about how the command ended, so it is not reported.
  if (node->pgp()) (void)stopAgent(node->pgp()->Home);
  return signalled ? Error() : result;
}

}  // namespace kestrel
