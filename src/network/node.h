// The node record: chain, wallet, mempool, peers and pins under one reader/writer lock,
// and the operations on them. Operations whose names end in "Locked" expect the caller to
// hold the write lock; no operation holds the lock while sending or running gpg.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ledger.h"
#include "core/records.h"
#include "core/wallet.h"
#include "network/stop.h"
#include "network/wire.h"
#include "pgp/pgp.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrel {

// A counting semaphore whose tokens are taken without waiting.
class TokenPool {
 public:
  explicit TokenPool(int capacity) : free_(capacity) {}
  bool tryTake();
  void give();
  int available() const;

 private:
  mutable std::mutex mu_;
  int free_;
};

// Server and client TLS contexts made by ephemeralTLS (owned; freed on destruction).
struct TLSConfig {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;   // verification off
  ~TLSConfig();
};

class Node {
 public:
  mutable std::shared_mutex mu;   // guards chain content, pending, peers, pins

  Chain chain;
  WalletFile wallet;
  std::shared_ptr<const PGPIdentity> pgp;   // null offline
  std::string dataDir;
  std::string chainFile;
  std::string listen;
  std::string rpc;
  bool mining = false;
  std::chrono::nanoseconds mineInterval{0};
  std::map<std::string, std::shared_ptr<Peer>> peers;    // by fingerprint
  std::map<std::string, Transaction> pending;            // by ID, ascending
  std::map<std::string, std::string> pins;               // endpoint -> fingerprint
  std::shared_ptr<TokenPool> authSem;                    // null offline
  std::shared_ptr<TLSConfig> tlsConfig;                  // null offline

  // The clock (whole seconds since the epoch); tests may replace it.
  std::function<int64_t()> now;

  Node();

  Error persistLocked();
  Error admitTx(const Transaction& tx);
  void pruneMempoolLocked();
  Error receiveBlock(const BlockPtr& block);
  Result<bool> receiveChain(const std::vector<BlockPtr>& blocks);
  std::vector<BlockPtr> currentBlocks() const;
  Error mineOne();
  void mineLoop(const StopSignal& stop);
  void gossip(const std::string& excludedFingerprint, const WireMessage& m);
};

// Opens a data directory for the offline commands ("Created TESTNET wallet %s" on stdout).
Result<std::shared_ptr<Node>> offlineNode(const std::string& dataDir);

}  // namespace kestrel
