/*
 * Runs the steps that can fail first, each into a local, and fills in the node only after the last
 * one has succeeded, so the caller gets a filled-in node or an error. The directory is made before
 * anything else because the wallet, the chain and the pins are looked up under it.
 */
#include "network/init.h"

#include "base/log.h"
#include "store/chain_file.h"
#include "store/data_dir.h"
#include "store/file.h"
#include "store/pins_file.h"
#include "store/wallet_file.h"
#include "network/tls.h"
#include "pgp/identity.h"

namespace kestrel {

Result<std::shared_ptr<Node>> initNode(const std::string& dataDir, const std::string& listen,
                                       const std::string& rpc, bool mining,
                                       std::chrono::nanoseconds interval) {
  if (Error err = makeDirs(dataDir)) return err;

  // Made this early for its clock, which loadChain is given below.
  auto node = std::make_shared<Node>();
  const DataDir dir(dataDir);
  const std::string walletPath = dir.walletFile();
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(walletPath, created);
  if (wallet.err) return wallet.err;
  if (created) logf("Created TESTNET wallet address: %s", wallet.value.Address.c_str());

  const std::string chainPath = dir.chainFile();
  Result<Chain> chain = loadChain(chainPath, node->now());
  if (chain.err) return chain.err;

  Result<PGPIdentity> identity = setupPGP(dataDir);
  if (identity.err) return identity.err;

  Result<std::shared_ptr<TLSConfig>> tls = ephemeralTLS();
  if (tls.err) return tls.err;

  Result<PinTable> pins = loadPins(dir.pinsFile());
  if (pins.err) return pins.err;

  // No lock is taken here: until the return no other thread can reach the node.
  node->chain = std::move(chain.value);
  node->wallet = std::move(wallet.value);
  node->pgp = std::make_shared<const PGPIdentity>(std::move(identity.value));
  node->dataDir = dataDir;
  node->chainFile = chainPath;
  node->listen = listen;
  node->rpc = rpc;
  node->mining = mining;
  node->mineInterval = interval;
  node->pins = std::move(pins.value);
  // Eight tokens: a ninth tryTake fails until one is given back.
  node->authSem = std::make_shared<TokenPool>(8);
  node->tlsConfig = std::move(tls.value);
  return node;
}

}  // namespace kestrel
