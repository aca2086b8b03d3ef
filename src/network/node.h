// The node record: chain, wallet, mempool, peers and pins under one reader/writer lock,
// and the operations on them. Operations whose names end in "Locked" expect the caller to
// hold the write lock; no operation holds the lock while sending or running gpg.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/chain.h"
#include "consensus/records.h"
#include "consensus/wallet.h"
#include "store/file.h"
#include "network/stop.h"
#include "network/wire.h"
#include "pgp/identity.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrel {

// A counting semaphore whose tokens are taken without waiting. Thread-safe.
class TokenPool {
 public:
  explicit TokenPool(int capacity) : capacity_(capacity), free_(capacity) {}
  // Takes a token when one is free; false otherwise.
  bool tryTake();
  // Returns a token taken earlier (never more than the capacity).
  void give();
  int available() const;

 private:
  mutable std::mutex mu_;
  const int capacity_;
  int free_;
};

// Server and client TLS contexts made by ephemeralTLS (owned; freed on destruction).
// The destructor is defined with the TLS transport (tls.cpp).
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

  // The clock (whole seconds since the epoch, the system clock by default); tests may
  // replace it before the node is shared.
  std::function<int64_t()> now;
  // Tests only: called by mineOne after the candidate is built, without any lock held.
  std::function<void()> beforeNonceSearch;

  Node();

  // Writes the chain file ("network" and all blocks) through savePrivateJSON. Caller
  // holds the write lock.
  Error persistLocked();
  // Admits a transfer to the mempool after re-validating every pending transfer, in ID
  // order, over the chain state at the next height. Takes the write lock; sends nothing.
  Error admitTx(const Transaction& tx);
  // Keeps the pending transfers that are unconfirmed and still apply in ID order. Caller
  // holds the write lock.
  void pruneMempoolLocked();
  // Appends the next block (file write and prune under the write lock, "Accepted" logged
  // after it), or refuses it: "stale block", "conflicting tip: request peer chain", or the
  // ledger's refusal. A file error is returned although the block was added.
  Error receiveBlock(const BlockPtr& block);
  // Replaces the chain with a stronger one (true), logging the adoption under the lock.
  // A file error gives false and the error, with the new chain kept in memory.
  Result<bool> receiveChain(const std::vector<BlockPtr>& blocks);
  // A copy of the block list (blocks shared, never modified). Takes the read lock.
  std::vector<BlockPtr> currentBlocks() const;
  // Builds a candidate under the read lock, searches a nonce without any lock, hands the
  // block to receiveBlock and gossips it to every peer.
  Error mineOne();
  // Calls mineOne every mineInterval (first one period after the start; missed ticks do
  // not pile up), logging "mining aborted: %v"; returns once stop is closed.
  void mineLoop(const StopSignal& stop);
  // Sends m to every registered peer but the one under excludedFingerprint (empty: none
  // excluded). The peer list is copied under the read lock; sends happen after it.
  void gossip(const std::string& excludedFingerprint, const WireMessage& m);
};

// Opens a data directory for the offline commands: creates it (0700) when missing, loads
// or creates the wallet ("Created TESTNET wallet %s" on standard output; a damaged wallet
// is an error and is never replaced) and loads the chain file. For one thread only.
Result<std::shared_ptr<Node>> offlineNode(const std::string& dataDir);

}  // namespace kestrel
