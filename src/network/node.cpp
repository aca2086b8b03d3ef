#include "network/node.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "store/chain_file.h"
#include "store/wallet_file.h"
#include "consensus/hash.h"

namespace kestrel {

namespace {

std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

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
  if (free_ < capacity_) ++free_;
}

int TokenPool::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

Node::Node() : now(systemSeconds) {}

Error Node::persistLocked() { return savePrivateJSON(chainFile, encodeChainFile(chain.Blocks())); }

Result<std::shared_ptr<Node>> offlineNode(const std::string& dataDir) {
  if (Error err = makeDirs(dataDir)) return err;

  const std::string walletPath = joinPath(dataDir, "wallet.TESTNET.json");
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(walletPath, created);
  if (wallet.err) return wallet.err;
  if (created) {
    std::printf("Created TESTNET wallet %s\n", wallet.value.Address.c_str());
    std::fflush(stdout);
  }

  auto node = std::make_shared<Node>();
  const std::string chainPath = joinPath(dataDir, "chain.TESTNET.json");
  Result<Chain> chain = loadChain(chainPath, node->now());
  if (chain.err) return chain.err;

  node->chain = std::move(chain.value);
  node->wallet = std::move(wallet.value);
  node->dataDir = dataDir;
  node->chainFile = chainPath;
  return node;
}

}  // namespace kestrel
