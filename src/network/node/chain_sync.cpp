// What a node offers sessions that start from the tips (its locator, the blocks a peer
// lacks, a base to receive a peer's blocks on), and the chain sent to a peer of the plain
// protocol when one "chain" line cannot carry it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread_pool.h"
#include "consensus/hash.h"
#include "network/node/node.h"

namespace kestrel {

namespace {

// The identities whose "cannot send" was said are forgotten past this many.
constexpr size_t kUnsendableRemembered = 1024;
// Counts identities, not claims: a new identity meeting a full map empties it whole, while one
// already in it only has its entry replaced.
constexpr size_t kRefusedClaimsRemembered = 1024;

// The block list as a transfer, from `from` on.
ChainTransfer transferOf(std::vector<BlockPtr> blocks, const std::string& tip, int64_t from, bool asBlocks) {
  ChainTransfer t;
  t.height = static_cast<int64_t>(blocks.size());
  // `from` counts the blocks the receiver already has, so it is also the index of the first one to
  // send: 7 of 10 blocks gives index 7, the block at height 8. The clamp keeps a negative or too
  // large value inside the list.
  t.from = static_cast<size_t>(std::clamp<int64_t>(from, 0, t.height));
  t.tip = tip;
  t.blocks = std::make_shared<const std::vector<BlockPtr>>(std::move(blocks));
  t.asBlocks = asBlocks;
  return t;
}

// The highest height of `theirs` (tip or locator entry) at which `hashes` holds the same hash.
int64_t commonIn(const std::vector<std::string>& hashes, const ChainTips& theirs) {
  const auto holds = [&](int64_t height, const std::string& hash) {
    return height >= 1 && height <= static_cast<int64_t>(hashes.size()) &&
           hashes[static_cast<size_t>(height - 1)] == hash;
  };
  // The tip is tried first because the locator starts one below it. Heights then fall, so the
  // first match is the highest one tested, though the real fork may lie higher: for a peer at 100
  // that forked after 90, the entries 99, 98, 96 and 92 fail and 84 is returned, so blocks 85 to
  // 90 are sent although the peer has them.
  if (holds(theirs.height, theirs.tip)) return theirs.height;
  const std::vector<int64_t> heights = locatorHeights(theirs.height);
  for (size_t i = 0; i < heights.size() && i < theirs.locator.size(); ++i)
    if (holds(heights[i], theirs.locator[i])) return heights[i];
  return 0;
}

}  // namespace

std::vector<int64_t> locatorHeights(int64_t height) {
  std::vector<int64_t> heights;
  // Height 10 gives 9, 8, 6, 2 and then the added 1; height 9 gives 8, 7, 5, 1 and needs no
  // addition. From height 2 on this loop pushes at least one entry, which is what makes back()
  // valid below.
  for (int64_t step = 1; step < height; step *= 2) heights.push_back(height - step);
  if (height >= 2 && heights.back() != 1) heights.push_back(1);
  return heights;
}

WireMessage tipsMessage(std::string kind, const ChainTips& tips) {
  WireMessage m;
  m.Kind = std::move(kind);
  m.Height = tips.height;
  m.Tip = tips.tip;
  m.Locator = tips.locator;
  return m;
}

Result<ChainTips> readTips(const WireMessage& m) {
  if (!m.Height || *m.Height < 0 || *m.Height > kMaxReplayBlocks)
    return Error(ErrorCode::kInvalid, strprintf("a \"%s\" message without a height from 0 to %lld", m.Kind.c_str(),
                                                static_cast<long long>(kMaxReplayBlocks)));
  ChainTips t{*m.Height, m.Tip, m.Locator};
  if (t.tip.empty() || (t.height == 0 && t.tip != genesisHash()))
    return Error(ErrorCode::kInvalid, strprintf("a \"%s\" message without its tip", m.Kind.c_str()));
  // Locator hashes carry no heights and are paired with locatorHeights by index, so the count must
  // match exactly: 5 hashes for height 10. Whether the hashes are true is not checked here.
  if (t.locator.size() != locatorHeights(t.height).size())
    return Error(ErrorCode::kInvalid, strprintf("a \"%s\" message whose locator holds %zu hashes for height %lld",
                                                m.Kind.c_str(), t.locator.size(), static_cast<long long>(t.height)));
  return t;
}

bool claimPrefers(int64_t height, const std::string& tip, int64_t ownHeight, const std::string& ownTip) {
  if (height != ownHeight) return height > ownHeight;
  // Strict comparisons mean a chain is never preferred to itself, so two nodes with the same tip
  // do not each want the other's chain.
  return height > 0 && tip < ownTip;
}

ChainTips Node::chainTips() const {
  ChainTips t;
  // One lock covers height, tip and locator, so all three describe the same chain even if another
  // is adopted right after.
  ReaderLock lock(mu_);
  t.height = chain_.height();
  t.tip = chain_.tip();
  for (int64_t h : locatorHeights(t.height)) t.locator.push_back(chain_.hashes()[static_cast<size_t>(h - 1)]);
  return t;
}

bool Node::claimPrefers(int64_t height, const std::string& tip) const {
  ReaderLock lock(mu_);
  return kestrel::claimPrefers(height, tip, chain_.height(), chain_.tip());
}

bool Node::claimPrefers(const ChainTips& theirs) const {
  ReaderLock lock(mu_);
  if (!kestrel::claimPrefers(theirs.height, theirs.tip, chain_.height(), chain_.tip())) return false;
  // Beyond the fork choice, a claim is turned down when its locator already shows a fork at or
  // below the blocks that must be kept. With 60 blocks to keep, a differing hash at height 84 is
  // ignored but one at 36 refuses. True is not final: a fork between two entries goes unseen here,
  // and IncomingChain checks the block at keptHeight itself.
  const int64_t kept = keptHeight(chain_.height(), theirs.height);
  const std::vector<int64_t> heights = locatorHeights(theirs.height);
  // Chains linked by hashes that differ at one height differ above it too.
  for (size_t i = 0; i < heights.size() && i < theirs.locator.size(); ++i)
    if (heights[i] <= kept && theirs.locator[i] != chain_.hashes()[static_cast<size_t>(heights[i] - 1)]) return false;
  return true;
}

void Node::noteRefusedClaim(const std::string& fingerprint, int64_t height, const std::string& tip) {
  // The own tip is stored with the claim because the refusal holds only against the chain the node
  // had then. It is read before refusedMu_ is taken, so that call does not run under this mutex.
  RefusedClaim claim{height, tip, this->tip()};
  MutexLock lock(refusedMu_);
  if (refused_.size() >= kRefusedClaimsRemembered && !refused_.count(fingerprint)) refused_.clear();
  refused_[fingerprint] = std::move(claim);
}

bool Node::claimRefused(const std::string& fingerprint, int64_t height, const std::string& tip) const {
  const std::string own = this->tip();
  MutexLock lock(refusedMu_);
  auto it = refused_.find(fingerprint);
  // Once the node's own tip has changed, the same claim no longer counts as refused, as it may be
  // acceptable to the new chain.
  return it != refused_.end() && it->second.height == height && it->second.tip == tip && it->second.ownTip == own;
}

int64_t Node::commonHeight(const ChainTips& theirs) const {
  ReaderLock lock(mu_);
  return commonIn(chain_.hashes(), theirs);
}

std::optional<ChainTransfer> Node::transferFor(const ChainTips& theirs) const {
  std::vector<BlockPtr> blocks;
  std::string tip;
  int64_t common = 0;
  {
    ReaderLock lock(mu_);
    // The arguments are swapped on purpose: the node's chain must win from the peer's side,
    // otherwise there is nothing worth sending.
    if (!kestrel::claimPrefers(chain_.height(), chain_.tip(), theirs.height, theirs.tip)) return std::nullopt;
    common = commonIn(chain_.hashes(), theirs);
    if (common == chain_.height()) return std::nullopt;
    // Copied under the same lock that found `common`, which is an index into exactly this list.
    blocks = chain_.blocks();
    tip = chain_.tip();
  }
  return transferOf(std::move(blocks), tip, common, false);
}

ChainTransfer Node::transferFrom(int64_t from, bool asBlocks) const {
  std::vector<BlockPtr> blocks;
  std::string tip;
  {
    ReaderLock lock(mu_);
    blocks = chain_.blocks();
    tip = chain_.tip();
  }
  return transferOf(std::move(blocks), tip, from, asBlocks);
}

Result<ChainBase> Node::chainBase(int64_t height, int64_t candidateHeight) const {
  ChainBase base;
  {
    ReaderLock lock(mu_);
    base.chain = chain_;
    base.ownHeight = chain_.height();
    base.keptHeight = keptHeight(base.ownHeight, candidateHeight);
    const int64_t from = std::clamp<int64_t>(height, 0, base.ownHeight);
    const std::vector<BlockPtr>& blocks = chain_.blocks();
    // The node's own blocks from above the fork up to keptHeight, for comparing with the
    // candidate's: a fork at 50 with 90 to keep takes indices 50 to 89, heights 51 to 90. It stays
    // empty when the fork is at keptHeight or higher.
    if (base.keptHeight > from) base.kept.assign(blocks.begin() + from, blocks.begin() + base.keptHeight);
  }
  if (height >= base.chain.height()) return base;
  // A fork below the tip: the state at the fork comes from a replay of the blocks below it
  // (checked when they were taken, so their work and signatures are not checked again).
  const std::vector<BlockPtr> below(base.chain.blocks().begin(),
                                    base.chain.blocks().begin() + std::max<int64_t>(height, 0));
  ReplayOptions options;
  options.pool = &ThreadPool::shared();
  options.verifier = base.chain.sharedVerifier();
  // Works on the copy with mu_ released, so a long replay does not hold up writers. The node's
  // chain may move on meanwhile, which is why adoptChain makes the fork choice again at the end.
  Result<Chain> replayed = replayOver(&base.chain, below, now(), options);
  if (replayed.err) return replayed.err;
  base.chain = std::move(replayed.value);
  return base;
}

Error Node::sendChainTo(const std::shared_ptr<Peer>& peer) {
  const ChainLine chain = chainLine();
  if (chain.line) return peer->sendChain(chain.line, chain.tip, chain.height);
  // One line cannot carry the chain. A peer whose tip is one of this chain's blocks can
  // take the blocks above it one by one.
  const Peer::ChainClaim theirs = peer->received();
  std::optional<ChainTransfer> transfer;
  {
    ReaderLock lock(mu_);
    const std::vector<std::string>& hashes = chain_.hashes();
    const int64_t h = theirs.height;
    // A height below 0 means no chain was received yet and fails both tests. An empty peer at the
    // genesis gets every block; one at height 100 with a matching hash gets those from 101 up.
    const bool inChain = (h == 0 && theirs.tip == genesisHash()) ||
                         (h > 0 && h <= chain_.height() && hashes[static_cast<size_t>(h - 1)] == theirs.tip);
    if (inChain) transfer = transferOf(chain_.blocks(), chain_.tip(), h, true);
  }
  if (transfer) return peer->sendTransfer(std::move(*transfer));
  peer->markUnsynced();
  const std::string why = theirs.height < 0 ? "the peer has not sent its chain"
                                            : strprintf("the peer's tip (height %lld) is not a block of this chain",
                                                        static_cast<long long>(theirs.height));
  Error err(ErrorCode::kUnsupported,
            strprintf("its \"chain\" line of %zu bytes is over the %zu-byte line limit, and %s: a peer without the "
                      "\"tips\" capability can be sent only the blocks above its own tip",
                      chain.bytes, kMaxWireLine, why.c_str()));
  // Only the log line is limited to once per identity; the error is returned each time.
  if (firstUnsendable(peer->fingerprint))
    logf("chain not sent to peer %s identity %s: %s", peer->addr.c_str(), peer->fingerprint.c_str(),
         err.message().c_str());
  return err;
}

bool Node::firstUnsendable(const std::string& fingerprint) {
  MutexLock lock(unsendableMu_);
  if (unsendable_.count(fingerprint)) return false;
  // Emptying the set bounds its memory at the price of logging a forgotten identity once more.
  if (unsendable_.size() >= kUnsendableRemembered) unsendable_.clear();
  unsendable_.insert(fingerprint);
  return true;
}

}  // namespace kestrel
