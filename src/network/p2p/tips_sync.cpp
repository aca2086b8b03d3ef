/*
 * Turns a peer's sync messages into requests or transfers on its send queue, and reports through
 * Outcome when the session must end. A better claim leads to a request, which permits one incoming
 * transfer. Each direction remembers the last claim with this node's tip at that time, so a repeat
 * does no new work until either changes.
 */
#include "network/p2p/tips_sync.h"

#include "base/strings.h"
#include "network/p2p/session.h"

namespace kestrel {

Error TipsSync::start() { return peer_->send(tipsMessage("tips", node_.chainTips())); }

TipsSync::Outcome TipsSync::handle(const WireMessage& m) {
  Outcome out;
  if (m.Kind == "part") {
    Result<IncomingChain::Step> step = incoming_.take(m);
    if (step.err) {
      out.endReason = "protocol rule: " + step.err.message();
    } else if (step.value.refused) {
      out.rejected = step.value.refused.message();
      // Recorded per fingerprint and claim, which lets ask() skip this chain if the peer announces
      // it again.
      if (m.Height) node_.noteRefusedClaim(peer_->fingerprint, *m.Height, m.Tip);
    } else {
      out.adopted = step.value.adopted;
    }
    return out;
  }
  Result<ChainTips> claim = readTips(m);
  if (claim.err) {
    out.endReason = "protocol rule: " + claim.err.message();
    return out;
  }
  if (m.Kind == "getblocks") return answer(claim.value);
  // "tips": the peer's chain as it is now.
  peer_->noteReceived(claim.value.height, claim.value.tip);
  if (node_.claimPrefers(claim.value)) ask(claim.value);
  return out;
}

void TipsSync::blockRefused() {
  const Peer::ChainClaim last = peer_->received();
  // The locator stays empty because ask() reads only the claim's height and tip.
  ask(ChainTips{last.height, last.tip, {}});
}

void TipsSync::ask(const ChainTips& claim) {
  const ChainTips ours = node_.chainTips();
  if (claim.height == askedFor_.height && claim.tip == askedFor_.tip && ours.tip == askedAt_) return;
  if (node_.claimRefused(peer_->fingerprint, claim.height, claim.tip)) return;
  if (peer_->send(tipsMessage("getblocks", ours))) return;  // the peer failed; its session ends
  // Set only after the send succeeded, so a failed request is not remembered as made.
  askedFor_ = ChainTips{claim.height, claim.tip, {}};
  askedAt_ = ours.tip;
  incoming_.allowOne();
}

TipsSync::Outcome TipsSync::answer(const ChainTips& theirs) {
  Outcome out;
  const std::string tip = node_.tip();
  // The same request while this chain stayed the same has had its answer.
  if (theirs == answered_ && tip == answeredAt_) {
    // Repeats 1 to 3 return an empty outcome; the fourth makes 4 > 3 and sets endReason.
    if (++ignored_ > kMaxIgnoredGetchains)
      out.endReason = strprintf("protocol rule: asked %d more times for blocks it was sent", ignored_);
    return out;
  }
  // Stored before the lookup, so a request that yields no transfer also counts as answered.
  answered_ = theirs;
  answeredAt_ = tip;
  ignored_ = 0;
  if (std::optional<ChainTransfer> transfer = node_.transferFor(theirs)) {
    if (Error err = peer_->sendTransfer(std::move(*transfer))) {
      out.endReason = "send failure: " + err.message();
      out.sendFailed = true;
    }
  }
  return out;
}

}  // namespace kestrel
