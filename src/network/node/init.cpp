#include "network/node/init.h"

#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_pool.h"
#include "consensus/chain.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "network/netbase/host_port.h"
#include "network/transport/tls_config.h"
#include "pgp/identity.h"
#include "store/chain_file.h"
#include "store/data_dir.h"
#include "store/file.h"
#include "store/pins_file.h"
#include "store/wallet_file.h"

namespace kestrel {

Error checkListenPort(const std::string& listen) {
  std::string host, port;
  if (splitHostPort(listen, host, port)) return Error();  // the listener reports it
  if (portNumber(port) < 1) return Error(ErrorCode::kInvalid, "listen tcp " + listen + ": invalid port");
  return Error();
}

namespace {

// Loads the chain file over the shared pool. A file with blocks is announced with
// "Loading chain: N blocks" once they are counted, and its replay reported to `progress`
// (LoadProgress).
Result<Chain> loadChainLogged(const std::string& path, const LoadProgress& progress) {
  ReplayOptions options;
  options.pool = &ThreadPool::shared();
  options.signaturesAhead = true;  // the node's own chain file
  int shown = -1;
  if (progress) {
    options.progress = [&](size_t done, size_t all) {
      if (all == 0) return;  // not counted yet
      const int percent = static_cast<int>(done * 100 / all);
      if (percent == shown) return;
      shown = percent;
      progress(percent);
    };
  }
  Result<Chain> chain = loadChain(path, systemClockSeconds(), options, DecodeErrors::kNamed,
                                  [](size_t total) { logf("Loading chain: %zu blocks", total); });
  if (shown >= 0) progress(kReplayEnded);
  return chain;
}

}  // namespace

Result<std::shared_ptr<Node>> initNode(const std::string& dataDir, const std::string& listen, const std::string& rpc,
                                       bool mining, std::chrono::nanoseconds interval, const LoadProgress& progress) {
  if (Error err = checkListenPort(listen)) return err;
  if (Error err = makeDirs(dataDir)) return err;

  const std::string walletPath = DataDir(dataDir).walletFile();
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(walletPath, created, DecodeErrors::kNamed);
  if (wallet.err) return wallet.err;
  if (created) logf("Created TESTNET wallet address: %s", wallet.value.Address.c_str());

  const std::string chainPath = DataDir(dataDir).chainFile();
  // The node's OpenPGP identity is set up while the chain replays: gpg runs in processes of
  // its own, mostly waiting. Should the chain not load, what that did is undone: its agent
  // is stopped and a home it created removed, so that the opening leaves the directory as
  // if the identity had never been asked for. The TLS contexts and the pin file have no
  // effect outside this process: they are made meanwhile too and dropped on an error.
  const std::string home = DataDir(dataDir).identityHome();
  std::error_code ignored;
  const bool hadHome = std::filesystem::exists(home, ignored);
  Result<PGPIdentity> identity;
  Result<std::shared_ptr<TLSConfig>> tls;
  Result<PinTable> pins;
  std::thread sideWork([&] {
    identity = setupPGP(dataDir);
    tls = ephemeralTLS();
    pins = loadPins(DataDir(dataDir).pinsFile(), DecodeErrors::kNamed);
  });
  Result<Chain> chain = loadChainLogged(chainPath, progress);
  sideWork.join();
  if (chain.err) {
    (void)stopAgent(home);  // the chain's error is the one reported
    if (!hadHome) std::filesystem::remove_all(home, ignored);
    return chain.err;
  }
  if (identity.err) return identity.err;
  // From here on, a failed opening stops the agent that setting up the identity started:
  // no node will ever stop it otherwise.
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<Node>> {
    (void)stopAgent(identity.value.Home);  // the opening's own error is the one reported
    return err;
  };

  if (tls.err) return fail(tls.err);
  if (pins.err) return fail(pins.err);

  NodeSetup setup;
  setup.chain = std::move(chain.value);
  setup.wallet = std::move(wallet.value);
  setup.pgp = std::make_shared<const PGPIdentity>(std::move(identity.value));
  setup.dataDir = dataDir;
  setup.chainFile = chainPath;
  setup.listen = listen;
  setup.rpc = rpc;
  setup.mining = mining;
  setup.mineInterval = interval;
  setup.pins = std::move(pins.value);
  setup.authSem = std::make_shared<TokenPool>(8);
  setup.tlsConfig = std::move(tls.value);
  return std::make_shared<Node>(std::move(setup));
}

Result<std::shared_ptr<Node>> offlineNode(const std::string& dataDir,
                                          const std::function<void(const WalletFile&)>& onWalletCreated) {
  if (Error err = makeDirs(dataDir)) return err;

  const std::string walletPath = DataDir(dataDir).walletFile();
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(walletPath, created, DecodeErrors::kNamed);
  if (wallet.err) return wallet.err;
  if (created && onWalletCreated) onWalletCreated(wallet.value);

  const std::string chainPath = DataDir(dataDir).chainFile();
  ReplayOptions options;
  options.pool = &ThreadPool::shared();
  options.signaturesAhead = true;  // the node's own chain file
  Result<Chain> chain = loadChain(chainPath, systemClockSeconds(), options, DecodeErrors::kNamed);
  if (chain.err) return chain.err;

  NodeSetup setup;
  setup.chain = std::move(chain.value);
  setup.wallet = std::move(wallet.value);
  setup.dataDir = dataDir;
  setup.chainFile = chainPath;
  return std::make_shared<Node>(std::move(setup));
}

}  // namespace kestrel
