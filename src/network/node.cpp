/*
 * Implements the token pool, the default clock, saving the chain, and opening a data directory
 * without networking. offlineNode loads the wallet and the chain into locals and fills in the node
 * only when both have succeeded; the networking fields keep their defaults.
 */
#include "network/node.h"

#include <chrono>
#include <cstdio>

#include "store/chain_file.h"
#include "store/data_dir.h"
#include "store/file.h"
#include "store/wallet_file.h"

namespace kestrel {

namespace {

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool TokenPool::tryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void TokenPool::give() {
  std::lock_guard<std::mutex> lock(mu_);
  // The test keeps a surplus give from raising the limit: with 8 of 8 free, the count stays 8.
  if (free_ < capacity_) ++free_;
}

int TokenPool::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

Node::Node() : now(systemSeconds) {}

Error Node::persistLocked() { return saveChainFile(chainFile, chain.Blocks()); }

Result<std::shared_ptr<Node>> offlineNode(const std::string& dataDir) {
  if (Error err = makeDirs(dataDir)) return err;

  const DataDir dir(dataDir);
  const std::string walletPath = dir.walletFile();
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(walletPath, created);
  if (wallet.err) return wallet.err;
  if (created) {
    std::printf("Created TESTNET wallet %s\n", wallet.value.Address.c_str());
    // Standard output may be buffered; the flush puts the line out before the chain is loaded,
    // which may fail.
    std::fflush(stdout);
  }

  auto node = std::make_shared<Node>();
  const std::string chainPath = dir.chainFile();
  Result<Chain> chain = loadChain(chainPath, node->now());
  if (chain.err) return chain.err;

  node->chain = std::move(chain.value);
  node->wallet = std::move(wallet.value);
  node->dataDir = dataDir;
  node->chainFile = chainPath;
  return node;
}

}  // namespace kestrel
