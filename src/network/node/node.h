// The node: its chain, wallet, mempool, peers and pin table, and the operations on them.
//
// Ownership and lifetime: a Node is made by initNode / offlineNode (or by tests through
// NodeSetup) and shared through std::shared_ptr by every task of a running node.
//
// Thread-safety: the chain, the mempool, the peer table and the pin table are private and
// guarded by one reader/writer lock that only the node's own methods take; every public
// method is safe to call from any thread. The configuration (wallet, identity, paths,
// endpoints, mining settings, TLS contexts, admission tokens) is fixed once the node is
// shared and read without the lock. No method holds the lock while sending, running gpg,
// writing the chain or pin file or replaying a chain.
//
// What the node takes in it also decides to relay: submitTransaction and acceptBlock admit
// and then send the transfer or block to every authenticated peer but `from`: a fresh
// message for the control API and the Miner of miner.h, the message as it was decoded for
// a peer session.
//
// The methods are defined by topic: node.cpp (queries, peers and pins), intake.cpp
// (receiveBlock, receiveChain, blockTemplate), relay.cpp (submitTransaction, acceptBlock,
// gossip), wallet_view.cpp and node_views.cpp (what the dashboard lists).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/state_log.h"
#include "base/thread_annotations.h"
#include "consensus/chain.h"
#include "consensus/payment.h"
#include "consensus/records.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "consensus/wallet.h"
#include "network/node/chain_persister.h"
#include "network/node/chain_tips.h"
#include "network/node/impediments.h"
#include "network/node/mempool.h"
#include "network/node/node_metrics.h"
#include "network/node/signature_cache.h"
#include "network/node/token_pool.h"
#include "network/transport/tls_config.h"
#include "network/transport/peer.h"
#include "network/transport/wire.h"
#include "pgp/identity.h"

namespace kestrel {

// Everything a node is made of. initNode and offlineNode fill it; tests may fill it by hand.
struct NodeSetup {
  Chain chain;
  WalletFile wallet;
  std::shared_ptr<const PGPIdentity> pgp;  // null offline
  std::string dataDir;
  std::string chainFile;
  std::string listen;
  std::string rpc;
  bool mining = false;
  std::chrono::nanoseconds mineInterval{0};
  std::map<std::string, std::string> pins;  // endpoint -> fingerprint
  std::shared_ptr<TokenPool> authSem;       // null offline
  std::shared_ptr<TLSConfig> tlsConfig;     // null offline
};

// What the status route and the dashboard show of a node, taken under one read lock.
struct NodeStatus {
  std::vector<std::string> authenticatedPeers;  // sorted fingerprints
  int64_t blockHeight = 0;
  std::string chainTip;
  int64_t lockedHeight = 0;
  int64_t mempool = 0;
  bool mining = false;        // Node::mining
  std::string miningStopped;  // Node::miningStopped
  int64_t mintedBitcoin = 0;
  int64_t mintedDigibyte = 0;
  std::string nextEngine;
  std::string pgpFingerprint;
  int64_t pgpPeerCount = 0;
  std::string wallet;
  int64_t walletBalance = 0;
  int64_t walletSpendable = 0;
};

// The part of the status that depends on the chain tip only (the wallet's sums walk every
// unspent output): built once per tip, on the first status asked for at that tip, and
// shared by the requests that follow. Immutable once built.
struct TipSummary {
  std::string chainTip;
  std::string wallet;  // whose sums these are
  int64_t blockHeight = 0;
  int64_t lockedHeight = 0;
  int64_t mintedBitcoin = 0;
  int64_t mintedDigibyte = 0;
  int64_t walletBalance = 0;
  int64_t walletSpendable = 0;
};

// One address as its wallet sees the node, taken under one read lock: the chain's view of
// it and the pending transfers that touch it.
struct WalletView {
  int64_t height = 0;
  std::string tip;
  int64_t balance = 0;                   // every output it owns, immature coinbase included
  std::vector<AvailableUTXO> spendable;  // Chain::spendable
  std::vector<PendingActivity> pending;  // pendingActivity over the mempool, in admission order
  int64_t mempool = 0;                   // pending transfers in all
  uint64_t mempoolVersion = 0;           // Mempool::version at that moment
};

// What a view of the chain and mempool was taken at: equal stamps, equal views.
struct ViewStamp {
  std::string tip;
  uint64_t mempoolVersion = 0;
  bool operator==(const ViewStamp&) const = default;
};

// One pending transfer as the dashboard lists it, taken under one read lock.
struct PendingSummary {
  std::string txid;
  int64_t admitted = 0;                 // the node's clock when it was admitted
  int64_t inputs = 0;                   // number of inputs
  int64_t amount = 0;                   // its outputs to others than the owners of its inputs (all of
                                        // them for a payment to itself)
  int64_t fee = 0;                      // inputs less outputs; -1 when an input is not found
  std::vector<std::string> senders;     // owners of its inputs, each once
  std::vector<std::string> recipients;  // owners of its outputs that are not senders, each once
};

// One registered peer with what the node knows of its chain, taken under one read lock.
struct PeerView {
  std::string fingerprint;
  std::string addr;
  bool dialled = false;  // outbound
  std::chrono::steady_clock::duration connectedFor{};
  Peer::ChainClaim received;        // the last chain or block it sent
  Peer::ChainClaim sent;            // the last chain or block queued for it
  bool receivedTipInChain = false;  // its tip is one of this node's blocks
  PeerTraffic traffic;              // lines and bytes each way, by kind
};

// What the metrics route reads of a node at a scrape, each part under one read lock.
struct NodeGauges {
  int64_t height = 0;
  int64_t tipTimestamp = 0;   // of the newest block; 0 for an empty chain
  int64_t inboundPeers = 0;   // registered peers that dialled this node
  int64_t outboundPeers = 0;  // registered peers this node dialled
  int64_t mempoolCount = 0;
  int64_t mempoolBytes = 0;  // canonical encodings of the pending transfers, added up
};

// The pending transfers as of one moment, and the mempool's version then
// (Mempool::version): a later snapshot with the same version holds the same transfers.
struct PendingSnapshot {
  uint64_t version = 0;
  std::map<std::string, Transaction> transactions;
};

// The node's chain as one "chain" line, and the tip it was made at.
struct ChainLine {
  SharedLine line;  // line feed included; null when it would pass kMaxWireLine
  std::string tip;
  int64_t height = 0;
  size_t bytes = 0;  // the line's length
};

// The node's first blocks as a chain of their own, to receive a peer's blocks on top of,
// and what the fork choice asks of a candidate built on it: the blocks of the node's chain
// (as it was then) that the candidate must keep (keptHeight, consensus/chain.h).
struct ChainBase {
  Chain chain;
  int64_t ownHeight = 0;   // of the node's chain then
  int64_t keptHeight = 0;  // the candidate must hold the node's block there (0: none)
  // The node's blocks above chain.height() up to keptHeight (none when the base holds them).
  std::vector<BlockPtr> kept;
};

// Whole seconds since the epoch by the system clock: the default clock of a node.
int64_t systemClockSeconds();

class Node {
 public:
  // An empty node: no blocks, no wallet, offline, the system clock.
  Node();
  explicit Node(NodeSetup setup);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---------------------------------------------------------------- configuration
  const WalletFile& wallet() const { return wallet_; }
  const std::shared_ptr<const PGPIdentity>& pgp() const { return pgp_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& chainFile() const { return chainFile_; }
  const std::string& listenEndpoint() const { return listen_; }
  const std::string& rpcEndpoint() const { return rpc_; }
  // Whether the node mines now: it was started with mining and nothing stops it
  // (miningStopped). What status, metrics, readiness and the dashboard say.
  bool mining() const { return mining_ && miningStopped().empty(); }
  // The setting the node was started with.
  bool miningAsked() const { return mining_; }
  // Why a node started with mining mines no block now ("the chain is full (30,000
  // blocks)", "the data directory cannot be written"); empty while it mines, and when it
  // was not started with mining.
  std::string miningStopped() const;
  std::chrono::nanoseconds mineInterval() const { return mineInterval_; }
  // The listener's admission tokens and the TLS contexts; null offline.
  const std::shared_ptr<TokenPool>& authTokens() const { return authSem_; }
  const std::shared_ptr<TLSConfig>& tlsConfig() const { return tlsConfig_; }

  // The node's clock: whole seconds since the epoch.
  int64_t now() const { return now_(); }
  // Replaces the clock; only before the node is shared.
  void setClock(std::function<int64_t()> clock) { now_ = std::move(clock); }
  // Asked before every write of the chain or pin file: an error (the data directory's lock
  // was taken away, DataDirLock::held) stops that write and every later one, and is logged
  // once. Only before the node is shared; none by default.
  void setWriteGuard(std::function<Error()> guard) { writeGuard_ = std::move(guard); }
  // The write guard's answer, asked by whatever writes into the node's data directory
  // (and by the miner before each block): its first refusal is logged and set among the
  // impediments (cause "data_directory"), and every later call refuses with it.
  // Thread-safe.
  Error mayWrite() const;
  // Why the node cannot do all of its work now (impediments.h); "GET /readyz" shows them.
  Impediments& impediments() const { return impediments_; }
  // The limiter of every log line a remote party can cause (a refused handshake, a
  // session's end, a refused block or transfer): ten a minute per kind (state_log.h).
  LogLimiter& remoteLog() const { return remoteLog_; }
  // Tests only: called by receiveChain on its own thread after each stretch of the
  // candidate's replay (blocks replayed, of total), without any lock held. Set only while
  // no adoption runs.
  void setAdoptionProgress(std::function<void(size_t, size_t)> hook) { adoptionProgress_ = std::move(hook); }

  // ---------------------------------------------------------------- locked queries
  // Each takes the read lock once.
  // The peers and the mempool size as they are now; the chain part from the TipSummary of
  // the current tip (tipSummary), so a request walks no ledger unless the tip is new.
  NodeStatus status() const;
  // The summary of the current tip, built now if the tip changed since the last one.
  std::shared_ptr<const TipSummary> tipSummary() const;
  // A copy of the block list (blocks shared, never modified).
  std::vector<BlockPtr> currentBlocks() const;
  // The chain as one "chain" line (currentBlocks, encoded). Encoded once per tip while any
  // queue still holds it, and shared by every peer it goes to; encoded without the node
  // lock. A line over kMaxWireLine is not kept: `line` is null, `bytes` says its length
  // (measured once per tip).
  ChainLine chainLine() const;
  // The newest `count` blocks (fewer when the chain is shorter), oldest first; their
  // hashes into *hashes when given, taken under the same lock.
  std::vector<BlockPtr> recentBlocks(size_t count, std::vector<std::string>* hashes = nullptr) const;
  int64_t height() const;
  std::string tip() const;
  // Spendable outputs of owner at the next height (Chain::spendable).
  std::vector<AvailableUTXO> spendable(const std::string& owner) const;
  // The chain and mempool as the wallet of `address` sees them (wallet_view.cpp). The
  // mempool walk is bounded by its size limit.
  WalletView walletView(const std::string& address) const;
  // The tip and the mempool's version, under one read lock.
  ViewStamp viewStamp() const;
  // The registered peers: fingerprint -> address.
  std::map<std::string, std::string> peerAddresses() const;
  size_t peerCount() const;
  // True when a peer with this fingerprint is registered.
  bool hasPeer(const std::string& fingerprint) const;
  size_t pendingCount() const;
  bool hasPending(const std::string& id) const;
  // A copy of the pending transfers by ID.
  std::map<std::string, Transaction> pendingTransactions() const;
  // One pending transfer, if it is pending.
  std::optional<Transaction> pendingTransaction(const std::string& id) const;
  // The pending transfers summed up, oldest admission first (node_views.cpp).
  std::vector<PendingSummary> pendingSummaries() const;
  // The registered peers by fingerprint, with their chains as last heard (node_views.cpp).
  std::vector<PeerView> peerViews() const;
  // The same with the mempool's version.
  PendingSnapshot pendingSnapshot() const;
  // Height, tip time, peers by direction and the mempool's size, for the metrics route.
  NodeGauges gauges() const;
  // The fingerprint pinned for a dialled endpoint, if any.
  std::optional<std::string> pin(const std::string& endpoint) const;
  // True when some dialled endpoint is pinned to this fingerprint.
  bool pinnedIdentity(const std::string& fingerprint) const;

  // ---------------------------------------------------------------- peers
  enum class PeerAdmission {
    kRegistered,   // the peer is registered
    kPinMismatch,  // a dialled endpoint answered with another key than its pin
    kDuplicate,    // a peer with this fingerprint is already registered
  };
  // Registers an authenticated peer. For a dialled endpoint first checks the pin table:
  // an unknown endpoint is pinned to the peer's fingerprint and the table written to
  // "peer-pins.json" (a failed write keeps the pin in memory; the next new pin rewrites
  // the table), a different pinned fingerprint refuses the peer. Then refuses a second
  // peer with the same fingerprint. Pin-file writes are ordered by their own mutex and
  // happen outside the node lock.
  PeerAdmission registerPeer(const std::shared_ptr<Peer>& peer, bool dialled);
  // Removes the registration of this peer object (not of a later one with its fingerprint).
  void unregisterPeer(const std::shared_ptr<Peer>& peer);

  // ---------------------------------------------------------------- chain and mempool
  // Admits a transfer to the mempool (Mempool::admit at the next height). Takes the write
  // lock; sends nothing. Counts the admission or the refusal's reason (node_metrics.h).
  Error admitTx(const Transaction& tx);
  // Appends the next block (prune under the write lock; the chain file written after it,
  // then "Accepted" logged), or refuses it: "stale block" (kStale), "conflicting tip:
  // request peer chain", or the ledger's refusal. A file error is returned although the
  // block was added; the write is retried in the background (ChainPersister).
  // The block is counted by engine and source, a refusal by its reason.
  Error receiveBlock(const BlockPtr& block, BlockSource source = BlockSource::kPeer);
  // Replaces the chain with a stronger one (true), logging the adoption once it is written.
  // The candidate is replayed without the lock (over the node's pool, reusing the blocks
  // it shares with the node's chain); the write lock is taken to check that the tip has
  // not moved meanwhile (else the choice is made again on the new chain) and to swap the
  // result in. Adoptions run one at a time. The transfers of the abandoned blocks return to the mempool where they still apply
  // (Mempool::restore) once the chain file is written (without the lock). A file error
  // gives false and the error, with the new chain kept in memory and the mempool left as
  // it was (re-validated in full until the next accepted block prunes it).
  Result<bool> receiveChain(const std::vector<BlockPtr>& blocks);
  // The next block to mine on the tip, nonce not searched: the pending transfers that
  // still apply, in ID order, paid to the node's wallet at the node's clock
  // (Chain::candidate), as many as keep the block within kMaxBlockJSON whatever nonce is
  // found (the others wait for a later block). Built under the read lock.
  Result<Block> blockTemplate() const;

  // ---------------------------------------------------------------- admission and relay
  // Admits a transfer (admitTx) and, when admitted, relays it as a "tx" message to every
  // registered peer but `from` (a fingerprint; empty: the transfer came from no peer).
  // Returns admitTx's refusal, relaying nothing.
  Error submitTransaction(const Transaction& tx, const std::string& from);
  // Appends a block (receiveBlock with `source`) and, when accepted, relays it as a
  // "block" message to every registered peer but `from` (empty: none excluded). Returns
  // receiveBlock's error, relaying nothing: a file error too, although the block was added.
  Error acceptBlock(const BlockPtr& block, const std::string& from, BlockSource source = BlockSource::kPeer);
  // The same for a "tx" or "block" message a peer sent (it carries its transfer or block):
  // what is relayed is the message as it was decoded, so fields this node does not know
  // travel on unchanged.
  Error submitTransaction(const WireMessage& received, const std::string& from);
  Error acceptBlock(const WireMessage& received, const std::string& from);
  // Sends m to every registered peer but the one under excludedFingerprint (empty: none
  // excluded). The peer list is copied under the read lock; the line is encoded once and
  // queued for each peer after it (Peer::send never waits on the network). A peer whose
  // queue refuses the line has already failed and logged why; it is skipped.
  void gossip(const std::string& excludedFingerprint, const WireMessage& m);
  // Tells every registered peer but the one under excludedFingerprint of the chain as it
  // is now: a peer that starts from the tips gets a "tips" message (it asks for what it
  // lacks), any other one the chain (sendChainTo).
  void gossipChain(const std::string& excludedFingerprint);
  // Queues the chain for a peer that does not start from the tips: the "chain" line while
  // it fits the line limit; otherwise, when the tip the peer last sent is one of this
  // chain's blocks, the blocks above it as "block" lines, in order. Else nothing can be
  // sent within that protocol: the reason is returned (kUnsupported), logged once per
  // identity, and the peer is marked (Peer::unsynced).
  Error sendChainTo(const std::shared_ptr<Peer>& peer);

  // ---------------------------------------------------------------- sessions from the tips
  // (chain_sync.cpp; the protocol in p2p/session.h)
  // The chain's height, tip and locator (chain_tips.h).
  ChainTips chainTips() const;
  // claimPrefers of a peer's claim over this node's chain.
  bool claimPrefers(int64_t height, const std::string& tip) const;
  // The same for a claim with its locator, false also when the locator shows that the
  // peer's chain leaves this one below the block the fork choice keeps (keptHeight in
  // consensus/chain.h): a chain that would be refused is not asked for.
  bool claimPrefers(const ChainTips& theirs) const;
  // A peer's chain refused after it was fetched, remembered per identity (a bounded set)
  // until the peer claims another tip or this node's tip changes: the same chain is not
  // fetched from the same peer again meanwhile.
  void noteRefusedClaim(const std::string& fingerprint, int64_t height, const std::string& tip);
  bool claimRefused(const std::string& fingerprint, int64_t height, const std::string& tip) const;
  // The highest height at which this chain holds the hash `theirs` names there (its tip,
  // or an entry of its locator); 0 when none.
  int64_t commonHeight(const ChainTips& theirs) const;
  // The blocks a peer that claims `theirs` lacks: those above the common height, up to
  // this tip. None when this chain would not replace the peer's (claimPrefers), or when
  // the peer has the tip.
  std::optional<ChainTransfer> transferFor(const ChainTips& theirs) const;
  // The whole chain as a transfer from block 1 (the answer to "getchain").
  ChainTransfer transferFrom(int64_t from, bool asBlocks) const;
  // This chain's first `height` blocks (all when it has fewer) with the state after them,
  // and what a candidate of `candidateHeight` blocks must keep of this chain. Costs a
  // replay of those blocks unless they are the whole chain (their work and signatures are
  // not checked again).
  Result<ChainBase> chainBase(int64_t height, int64_t candidateHeight) const;
  // Replaces the chain with `candidate`, a chain replayed in full by the caller, through
  // the adoption path of receiveChain: the fork choice on the chain as it is now
  // (Chain::prefers: false, or the refusal of a fork that is not allowed), then the
  // swap, the file write and the mempool's restore. `started`: when the candidate began
  // to arrive, for the adoption's duration.
  Result<bool> adoptChain(Chain candidate, std::chrono::steady_clock::time_point started);

 private:
  // The debug line of a block refused with err, counted under label.
  void logRefusedBlock(const Block& block, const char* label, const Error& err) const;
  friend struct NodeTestAccess;

  // Hands the chain as it is now to the chain file's writer; returns the version to
  // flush once the lock is released (persister_.flush). Caller holds the write lock.
  uint64_t offerChainLocked() REQUIRES(mu_);
  // Mempool::prune at the next height. Caller holds the write lock.
  void pruneMempoolLocked() REQUIRES(mu_);
  // What the swap of an adopted chain leaves to do once the lock is released.
  struct Swapped {
    uint64_t version = 0;  // of the chain file to write
    int64_t height = 0;
    std::vector<Transaction> dropped;  // the transfers of the blocks given up, in chain order
  };
  // Puts `replayed` in place of the chain (the fork choice was made on this very chain),
  // with `summary` (summaryOf(replayed, the wallet)) as the status summary.
  Swapped swapChainLocked(Chain replayed, std::shared_ptr<const TipSummary> summary) REQUIRES(mu_);
  // The status summary of `chain` for `wallet`: walks every unspent output, so a chain
  // about to be adopted gets its summary before the lock, not on the next status.
  static std::shared_ptr<const TipSummary> summaryOf(const Chain& chain, const std::string& wallet);
  // Writes the chain file, restores the dropped transfers, logs and times the adoption.
  Result<bool> finishAdoption(const Swapped& swapped, std::chrono::steady_clock::time_point started) EXCLUDES(mu_);
  // Notes that the chain could not be sent to `peer`; true the first time for its identity.
  bool firstUnsendable(const std::string& fingerprint);

  // tipSummary(); caller holds the lock (read or write). Walks every unspent output
  // when the summary is not at the tip.
  std::shared_ptr<const TipSummary> tipSummaryLocked() const REQUIRES_SHARED(mu_);
  // Keeps the summary at the tip when one block is appended, from the block alone:
  // begin before the block is applied, finish after it was (a failed append just drops
  // the step). Without a summary at the old tip nothing is done and the next status
  // walks the outputs. Caller holds the write lock.
  struct SummaryStep {
    std::shared_ptr<const TipSummary> prior;
    uint64_t spent = 0;  // the wallet's outputs the block's inputs spend
  };
  SummaryStep beginSummaryStepLocked(const Block& block) const REQUIRES(mu_);
  void finishSummaryStepLocked(const SummaryStep& step, const Block& block) const REQUIRES(mu_);

  // Configuration: fixed once shared.
  WalletFile wallet_;
  std::shared_ptr<const PGPIdentity> pgp_;
  std::string dataDir_;
  std::string chainFile_;
  std::string listen_;
  std::string rpc_;
  bool mining_ = false;
  std::chrono::nanoseconds mineInterval_{0};
  std::shared_ptr<TokenPool> authSem_;
  std::shared_ptr<TLSConfig> tlsConfig_;
  std::function<int64_t()> now_;
  std::function<Error()> writeGuard_;
  // The guard's first refusal; guarded by writeRefusedMu_.
  mutable Mutex writeRefusedMu_;
  mutable Error writeRefused_ GUARDED_BY(writeRefusedMu_);
  mutable Impediments impediments_;
  mutable LogLimiter remoteLog_;
  std::function<void(size_t, size_t)> adoptionProgress_;
  // The most bytes a block this node mines may take, encoded (blockTemplate).
  size_t maxBlockBytes_ = kMaxBlockJSON;
  // Writes the chain file off the lock, asking the write guard first (mayWrite).
  ChainPersister persister_{[this] { return mayWrite(); }};

  // Orders pin-file writes; taken before mu_, never while holding it.
  Mutex pinFileMu_ ACQUIRED_BEFORE(mu_);
  // One chain adoption at a time (receiveChain); taken before mu_, never while holding it.
  Mutex adoptMu_ ACQUIRED_BEFORE(mu_);
  mutable SharedMutex mu_;
  Chain chain_ GUARDED_BY(mu_);
  // precheck() needs no lock (it reads only the verifier, fixed at construction).
  Mempool mempool_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Peer>> peers_ GUARDED_BY(mu_);  // by fingerprint
  std::set<std::string> dialledPeers_ GUARDED_BY(mu_);                  // those of peers_ this node dialled
  std::map<std::string, std::string> pins_ GUARDED_BY(mu_);             // endpoint -> fingerprint
  // Verified signatures, shared by the chain (blocks, templates, replays of peer chains)
  // and the mempool. Thread-safe on its own.
  const std::shared_ptr<SignatureCache> signatures_;
  // The chain line of the latest tip asked for, while some queue still holds it; taken
  // before mu_ (chainLine reads the blocks under it), never while holding mu_.
  mutable Mutex chainLineMu_ ACQUIRED_BEFORE(mu_);
  mutable std::weak_ptr<const std::string> chainLine_ GUARDED_BY(chainLineMu_);
  mutable std::string chainLineTip_ GUARDED_BY(chainLineMu_);
  mutable size_t chainLineBytes_ GUARDED_BY(chainLineMu_) = 0;
  // The identities the chain could not be sent to, said once each (a bounded set).
  Mutex unsendableMu_;
  std::set<std::string> unsendable_ GUARDED_BY(unsendableMu_);
  // The claims refused by peer identity: the peer's height and tip, this node's tip then.
  struct RefusedClaim {
    int64_t height = 0;
    std::string tip;
    std::string ownTip;
  };
  mutable Mutex refusedMu_ ACQUIRED_AFTER(mu_);
  std::map<std::string, RefusedClaim> refused_ GUARDED_BY(refusedMu_);
  // The summary of the latest tip asked for; taken after mu_, never before it.
  mutable Mutex summaryMu_ ACQUIRED_AFTER(mu_);
  mutable std::shared_ptr<const TipSummary> summary_ GUARDED_BY(summaryMu_);
};

// Tests and benchmarks only: reach the private state of a node, for set-ups that no
// public operation makes (a peer without a session, a changed path or wallet) and for
// checks under the lock. Whoever reads or changes the guarded state holds mutex(node);
// configuration is changed only while no other thread uses the node.
struct NodeTestAccess {
  static SharedMutex& mutex(Node& n) RETURN_CAPABILITY(n.mu_) { return n.mu_; }
  // The guarded state itself; the analysis does not follow these references, so the
  // caller's lock is its own to keep.
  static Chain& chain(Node& n) NO_THREAD_SAFETY_ANALYSIS { return n.chain_; }
  static Mempool& mempool(Node& n) NO_THREAD_SAFETY_ANALYSIS { return n.mempool_; }
  static std::map<std::string, std::shared_ptr<Peer>>& peers(Node& n) NO_THREAD_SAFETY_ANALYSIS { return n.peers_; }
  static std::map<std::string, std::string>& pins(Node& n) NO_THREAD_SAFETY_ANALYSIS { return n.pins_; }
  static WalletFile& wallet(Node& n) { return n.wallet_; }
  static std::shared_ptr<const PGPIdentity>& pgp(Node& n) { return n.pgp_; }
  static std::string& chainFile(Node& n) { return n.chainFile_; }
  static std::string& rpcEndpoint(Node& n) { return n.rpc_; }
  static bool& mining(Node& n) { return n.mining_; }
  static std::chrono::nanoseconds& mineInterval(Node& n) { return n.mineInterval_; }
  static SignatureCache& signatures(Node& n) { return *n.signatures_; }
  static size_t& maxBlockBytes(Node& n) { return n.maxBlockBytes_; }
  static ChainPersister& persister(Node& n) { return n.persister_; }
  // The status summary as it is kept now (none before the first status).
  static std::shared_ptr<const TipSummary> summary(Node& n) {
    MutexLock lock(n.summaryMu_);
    return n.summary_;
  }
};

}  // namespace kestrel
