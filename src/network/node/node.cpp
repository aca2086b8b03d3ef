/*
 * Builds a node and answers questions about its chain, mempool and peers, registers and drops
 * peers, and admits single transfers. Queries copy what they need under a read hold of mu_ and do
 * slow work, such as encoding, after letting go. Wallet figures come from a cached summary that is
 * trusted only while its tip and wallet match the live ones. When a block is appended, that
 * summary is stepped forward in two halves, one before and one after the append. Locks nest in one
 * direction: pinFileMu_ or chainLineMu_ before mu_, and mu_ before summaryMu_.
 */
#include "network/node/node.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "store/data_dir.h"
#include "store/file.h"
#include "store/pins_file.h"

namespace kestrel {

// Whole seconds of wall-clock time, the default for now_ in both constructors. Unlike the steady
// clock used for durations, it can jump when the system time is set.
int64_t systemClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Chain and mempool share one signature cache, so a signature checked at a transfer's admission
// need not be checked afresh when a block brings the same transfer.
Node::Node() : now_(systemClockSeconds), signatures_(std::make_shared<SignatureCache>()) {
  chain_.setVerifier(signatures_);
  mempool_.setVerifier(signatures_);
}

Node::Node(NodeSetup setup)
    : wallet_(std::move(setup.wallet)),
      pgp_(std::move(setup.pgp)),
      dataDir_(std::move(setup.dataDir)),
      chainFile_(std::move(setup.chainFile)),
      listen_(std::move(setup.listen)),
      rpc_(std::move(setup.rpc)),
      mining_(setup.mining),
      mineInterval_(setup.mineInterval),
      authSem_(std::move(setup.authSem)),
      tlsConfig_(std::move(setup.tlsConfig)),
      now_(systemClockSeconds),
      chain_(std::move(setup.chain)),
      pins_(std::move(setup.pins)),
      signatures_(std::make_shared<SignatureCache>()) {
  // The chain arrives already built, so it is given this node's cache here. This has to happen
  // before other threads use the node: Mempool::precheck reads the verifier without a lock.
  chain_.setVerifier(signatures_);
  mempool_.setVerifier(signatures_);
}

// An empty Error means writing is allowed, so callers read !mayWrite() as "may write". Without a
// guard the answer is always yes. The first refusal is stored and returned from then on without
// asking the guard again, even if the guard would later agree.
Error Node::mayWrite() const {
  if (!writeGuard_) return Error();
  // Held across the guard call too, so that threads failing at the same moment produce one warning
  // and one impediment.
  MutexLock lock(writeRefusedMu_);
  if (writeRefused_) return writeRefused_;
  if (Error err = writeGuard_()) {
    writeRefused_ = err;
    logAtf(LogLevel::kWarn, "%s; this node writes no file and mines no block from now on", err.message().c_str());
    impediments_.set("data_directory", "cannot write the data directory: " + err.message());
    return err;
  }
  return Error();
}

// Called with mu_ held, so chains are offered in the order they changed. The caller keeps the
// returned version and passes it to persister_.flush after releasing the lock.
uint64_t Node::offerChainLocked() { return persister_.offer(chainFile_, chain_.blocks()); }

// Pending transfers are judged for the next block, hence height + 1: at height 10 they must apply
// at 11. admitTx passes the same state and height, as the mempool's contract demands.
void Node::pruneMempoolLocked() { mempool_.prune(chain_.state(), chain_.height() + 1); }

// ------------------------------------------------------------------ queries

namespace {

// The summary's fields that come from the chain's tip and counters, all but the wallet sums.
std::shared_ptr<TipSummary> summaryAtTip(const Chain& chain, const std::string& wallet) {
  auto built = std::make_shared<TipSummary>();
  built->chainTip = chain.tip();
  built->wallet = wallet;
  built->blockHeight = chain.height();
  built->lockedHeight = chain.lockedHeight();
  const auto& minted = chain.state().Minted;
  // An engine that has no entry in Minted leaves its field at the initial value.
  if (auto it = minted.find(kEngineBitcoin); it != minted.end()) built->mintedBitcoin = it->second;
  if (auto it = minted.find(kEngineDigibyte); it != minted.end()) built->mintedDigibyte = it->second;
  return built;
}

}  // namespace

// Callers may hold mu_ for reading only, so several can get here at once; summaryMu_ lets one of
// them rebuild while the others wait and reuse the result. The summary is never changed once
// published, so it can be read after both locks are gone.
std::shared_ptr<const TipSummary> Node::tipSummaryLocked() const {
  MutexLock summaryLock(summaryMu_);
  if (summary_ && summary_->chainTip == chain_.tip() && summary_->wallet == wallet_.Address) return summary_;
  summary_ = summaryOf(chain_, wallet_.Address);
  return summary_;
}

std::shared_ptr<const TipSummary> Node::summaryOf(const Chain& chain, const std::string& wallet) {
  std::shared_ptr<TipSummary> built = summaryAtTip(chain, wallet);
  const Chain::OwnerSums sums = chain.sums(wallet);
  built->walletBalance = sums.total;
  built->walletSpendable = sums.spendable;
  return built;
}

// First half of the step, to be called before the block is appended, while the outputs it spends
// are still in the state. If the cached summary is not current, the step comes back without a
// prior and the second half does nothing.
Node::SummaryStep Node::beginSummaryStepLocked(const Block& block) const {
  SummaryStep step;
  {
    MutexLock summaryLock(summaryMu_);
    if (!summary_ || summary_->chainTip != chain_.tip() || summary_->wallet != wallet_.Address) return step;
    step.prior = summary_;
  }
  // What the block's inputs take from the wallet, read before the block is applied. An
  // input spending an output of the same block is not found here, and that output is not
  // counted when the block is added either.
  const auto& utxos = chain_.state().UTXOs;
  if (block.Transactions) {
    for (const Transaction& tx : *block.Transactions) {
      if (!tx.Inputs) continue;
      for (const Input& in : *tx.Inputs) {
        auto it = utxos.find(outpointKey(in.TxID, in.Index));
        if (it != utxos.end() && it->second.Owner == wallet_.Address)
          step.spent += static_cast<uint64_t>(it->second.Amount);
      }
    }
  }
  return step;
}

void Node::finishSummaryStepLocked(const SummaryStep& step, const Block& block) const {
  // Giving up here is harmless: the old summary no longer matches the new tip, so the next
  // tipSummaryLocked computes it in full.
  if (!step.prior || block.Previous != step.prior->chainTip) return;
  // The wallet's outputs the block made that are still unspent after it; of those, the
  // coinbase's are immature until the next block (a coinbase output is spendable from
  // two heights after its own).
  const auto& utxos = chain_.state().UTXOs;
  uint64_t added = 0, immature = 0;
  if (block.Transactions) {
    for (const Transaction& tx : *block.Transactions) {
      if (!tx.Outputs) continue;
      std::string id;
      for (size_t i = 0; i < tx.Outputs->size(); ++i) {
        const Output& out = (*tx.Outputs)[i];
        if (out.Owner != wallet_.Address) continue;
        // The ID is hashed at most once per transaction, and only when one of its outputs pays the
        // wallet.
        if (id.empty()) id = transactionID(tx);
        auto it = utxos.find(outpointKey(id, static_cast<int64_t>(i)));
        if (it == utxos.end()) continue;
        added += static_cast<uint64_t>(it->second.Amount);
        if (it->second.Coinbase) immature += static_cast<uint64_t>(it->second.Amount);
      }
    }
  }
  std::shared_ptr<TipSummary> next = summaryAtTip(chain_, wallet_.Address);
  // Sums wrap like Chain::sums does.
  const uint64_t total = static_cast<uint64_t>(step.prior->walletBalance) - step.spent + added;
  // With a prior balance of 100, 30 spent and 70 added, 50 of it coinbase, the balance becomes 140
  // and the spendable part 90. The previous block's coinbase needs no subtraction, as it matures
  // with this block.
  next->walletBalance = static_cast<int64_t>(total);
  next->walletSpendable = static_cast<int64_t>(total - immature);
  MutexLock summaryLock(summaryMu_);
  summary_ = std::move(next);
}

std::shared_ptr<const TipSummary> Node::tipSummary() const {
  ReaderLock lock(mu_);
  return tipSummaryLocked();
}

NodeStatus Node::status() const {
  NodeStatus s;
  std::shared_ptr<const TipSummary> summary;
  {
    ReaderLock lock(mu_);
    summary = tipSummaryLocked();
    s.authenticatedPeers.reserve(peers_.size());
    for (const auto& [fingerprint, peer] : peers_) s.authenticatedPeers.push_back(fingerprint);  // sorted by the map
    s.mempool = static_cast<int64_t>(mempool_.size());
    s.pgpPeerCount = static_cast<int64_t>(peers_.size());
  }
  s.blockHeight = summary->blockHeight;
  s.chainTip = summary->chainTip;
  s.lockedHeight = summary->lockedHeight;
  s.mintedBitcoin = summary->mintedBitcoin;
  s.mintedDigibyte = summary->mintedDigibyte;
  s.walletBalance = summary->walletBalance;
  s.walletSpendable = summary->walletSpendable;
  // miningStopped takes mu_ itself through height(), so it must be called after the block above
  // has released it. It may therefore see a later chain than the summary does.
  s.miningStopped = miningStopped();
  s.mining = mining_ && s.miningStopped.empty();
  s.nextEngine = engineForHeight(s.blockHeight + 1);
  s.pgpFingerprint = pgp_ ? pgp_->Fingerprint : "";
  s.wallet = summary->wallet;
  return s;
}

std::vector<BlockPtr> Node::currentBlocks() const {
  ReaderLock lock(mu_);
  return chain_.blocks();
}

ChainLine Node::chainLine() const {
  // One encoding at a time: a second caller at the same tip waits for the first one's
  // line instead of encoding the chain again.
  MutexLock encoding(chainLineMu_);
  std::vector<BlockPtr> blocks;
  std::string tip;
  {
    ReaderLock lock(mu_);
    tip = chain_.tip();
    if (tip == chainLineTip_) {
      // The cache does not keep the line alive by itself: once the last holder drops it, lock()
      // yields null and the chain is encoded again, even at the same tip.
      SharedLine cached = chainLine_.lock();
      // A line over the limit is never kept: its length tells it apart.
      if (cached || chainLineBytes_ > kMaxWireLine)
        return ChainLine{std::move(cached), std::move(tip), chain_.height(), chainLineBytes_};
    }
    // Copied under the same hold as the tip, so the two belong together even if the chain moves
    // during the encoding. Only pointers are copied, not blocks.
    blocks = chain_.blocks();
  }
  WireMessage m;
  m.Kind = "chain";
  m.Blocks = std::move(blocks);
  SharedLine line = encodeLine(m);
  const size_t bytes = line->size();
  if (bytes > kMaxWireLine) line.reset();
  chainLine_ = line;
  chainLineTip_ = tip;
  chainLineBytes_ = bytes;
  // The height is the number of blocks encoded, not chain_.height(), which may have moved on since
  // the lock was released.
  return ChainLine{std::move(line), std::move(tip), static_cast<int64_t>(m.Blocks.size()), bytes};
}

std::vector<BlockPtr> Node::recentBlocks(size_t count, std::vector<std::string>* hashes) const {
  ReaderLock lock(mu_);
  const std::vector<BlockPtr>& blocks = chain_.blocks();
  // With 10 blocks and a count of 3, first is 7. The comparison keeps the unsigned subtraction
  // from wrapping when fewer blocks exist than were asked for; then all are returned.
  const size_t first = blocks.size() > count ? blocks.size() - count : 0;
  if (hashes) hashes->assign(chain_.hashes().begin() + static_cast<std::ptrdiff_t>(first), chain_.hashes().end());
  return std::vector<BlockPtr>(blocks.begin() + static_cast<std::ptrdiff_t>(first), blocks.end());
}

// Empty when the node is not set to mine or nothing stops it. A write refusal shows up only after
// some mayWrite call has met it, as the guard is not asked here.
std::string Node::miningStopped() const {
  if (!mining_) return "";
  if (height() >= kMaxReplayBlocks) return "the chain is full (30,000 blocks)";
  MutexLock lock(writeRefusedMu_);
  if (writeRefused_) return "the data directory cannot be written";
  return "";
}

int64_t Node::height() const {
  ReaderLock lock(mu_);
  return chain_.height();
}

std::string Node::tip() const {
  ReaderLock lock(mu_);
  return chain_.tip();
}

std::vector<AvailableUTXO> Node::spendable(const std::string& owner) const {
  ReaderLock lock(mu_);
  return chain_.spendable(owner);
}

std::map<std::string, std::string> Node::peerAddresses() const {
  std::map<std::string, std::string> listing;
  ReaderLock lock(mu_);
  for (const auto& [fingerprint, peer] : peers_) listing[fingerprint] = peer ? peer->addr : "";
  return listing;
}

size_t Node::peerCount() const {
  ReaderLock lock(mu_);
  return peers_.size();
}

bool Node::hasPeer(const std::string& fingerprint) const {
  ReaderLock lock(mu_);
  return peers_.count(fingerprint) == 1;
}

size_t Node::pendingCount() const {
  ReaderLock lock(mu_);
  return mempool_.size();
}

bool Node::hasPending(const std::string& id) const {
  ReaderLock lock(mu_);
  return mempool_.contains(id);
}

std::map<std::string, Transaction> Node::pendingTransactions() const {
  ReaderLock lock(mu_);
  return mempool_.transactions();
}

PendingSnapshot Node::pendingSnapshot() const {
  ReaderLock lock(mu_);
  // Version and set are read under one hold, so a caller can later compare versions to learn
  // whether its copy is still current.
  return PendingSnapshot{mempool_.version(), mempool_.transactions()};
}

NodeGauges Node::gauges() const {
  // Every figure is kept as things change: a scrape copies and encodes nothing.
  NodeGauges g;
  ReaderLock lock(mu_);
  g.height = chain_.height();
  if (!chain_.blocks().empty()) g.tipTimestamp = chain_.blocks().back()->Timestamp;
  g.outboundPeers = static_cast<int64_t>(dialledPeers_.size());
  // dialledPeers_ is kept a subset of peers_ by registerPeer and unregisterPeer, so this cannot go
  // negative: 5 peers with 2 dialled give 3 inbound.
  g.inboundPeers = static_cast<int64_t>(peers_.size()) - g.outboundPeers;
  g.mempoolCount = static_cast<int64_t>(mempool_.size());
  g.mempoolBytes = static_cast<int64_t>(mempool_.bytes());
  return g;
}

std::optional<std::string> Node::pin(const std::string& endpoint) const {
  ReaderLock lock(mu_);
  auto it = pins_.find(endpoint);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

bool Node::pinnedIdentity(const std::string& fingerprint) const {
  ReaderLock lock(mu_);
  // Pins are keyed by endpoint, so finding an identity means scanning the values.
  for (const auto& [endpoint, pinned] : pins_)
    if (pinned == fingerprint) return true;
  return false;
}

// ------------------------------------------------------------------ peers and pins

Node::PeerAdmission Node::registerPeer(const std::shared_ptr<Peer>& peer, bool dialled) {
  const std::string& fingerprint = peer->fingerprint;
  if (dialled) {
    // The pin check and the table change happen under the node lock; the file write that
    // follows a new pin happens after it, ordered with other pin writes by pinFileMu_.
    MutexLock fileLock(pinFileMu_);
    PinTable table;
    {
      MutexLock lock(mu_);
      auto pinned = pins_.find(peer->addr);
      if (pinned != pins_.end() && pinned->second != fingerprint) return PeerAdmission::kPinMismatch;
      // The first identity met at a dialled address becomes its pin. It stays even if the peer
      // then turns out to be a duplicate below. The table is copied only for a new pin, so an
      // empty copy means there is nothing to write.
      if (pinned == pins_.end()) {
        pins_.emplace(peer->addr, fingerprint);
        table = pins_;
      }
    }
    // A failed write keeps the pin in memory; the next new pin rewrites the table.
    if (!table.empty() && !mayWrite()) (void)savePins(DataDir(dataDir_).pinsFile(), table);
  }
  {
    MutexLock lock(mu_);
    // Tested and inserted under one hold, so of two simultaneous connections with the same
    // fingerprint only one is registered.
    if (peers_.count(fingerprint)) return PeerAdmission::kDuplicate;
    peers_.emplace(fingerprint, peer);
    if (dialled) dialledPeers_.insert(fingerprint);
  }
  if (peer->conn) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - peer->conn->openedAt();
    nodeMetrics().handshakes.with({}).observe(took.count());
  }
  return PeerAdmission::kRegistered;
}

void Node::unregisterPeer(const std::shared_ptr<Peer>& peer) {
  MutexLock lock(mu_);
  auto it = peers_.find(peer->fingerprint);
  // The pointer is compared as well as the fingerprint: a connection refused as a duplicate must
  // not remove the registered peer that shares its identity.
  if (it != peers_.end() && it->second == peer) {
    peers_.erase(it);
    dialledPeers_.erase(peer->fingerprint);
  }
}

// ------------------------------------------------------------------ mempool

namespace {

// The "reason" label of kestrel_transfers_refused_total.
const char* refusalLabel(Mempool::Refusal why) {
  switch (why) {
    case Mempool::Refusal::kConfirmed: return "confirmed";
    case Mempool::Refusal::kDuplicate: return "duplicate";
    case Mempool::Refusal::kMempoolInvalid: return "mempool_invalid";
    case Mempool::Refusal::kFull: return "full";
    case Mempool::Refusal::kInvalid:
    case Mempool::Refusal::kNone: break;
  }
  return "invalid";
}

}  // namespace

Error Node::admitTx(const Transaction& tx) {
  const std::string id = transactionID(tx);
  const int64_t now = now_();
  // The checks that need no ledger state, the signatures above all, before the lock.
  // Mempool::precheck reads only the verifier the mempool was made with: no lock.
  const TransferPrecheck pre = [&]() NO_THREAD_SAFETY_ANALYSIS { return mempool_.precheck(id, tx); }();
  Mempool::Refusal why = Mempool::Refusal::kNone;
  Error err;
  {
    MutexLock lock(mu_);
    // Another thread may have admitted or confirmed the same transfer since the precheck, so admit
    // looks for the ID again under the lock. The precheck stays valid because it depends on no
    // ledger state.
    err = mempool_.admit(chain_.state(), chain_.height() + 1, id, tx, pre, now, &why);
  }
  NodeMetrics& m = nodeMetrics();
  // admit sets why to the test it is about to run and to kNone once all have passed. With 200
  // transfers pending, a valid new one leaves kFull here.
  if (why == Mempool::Refusal::kNone) {
    m.transfersAdmitted.with({}).inc();
  } else {
    m.transfersRefused.with({refusalLabel(why)}).inc();
    if (logEnabled(LogLevel::kDebug))
      remoteLog_.log("transfer refused", LogLevel::kDebug,
                     "transfer " + id + " refused (" + refusalLabel(why) + "): " + err.message());
  }
  return err;
}

}  // namespace kestrel
