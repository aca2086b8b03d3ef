/*
 * Keeps one ledger under mu_: a Holding per Share, the total held and the part held by kShared
 * shares, which are changed together so that the totals match the holdings. A Share is a thin
 * handle that registers itself by its address and passes its calls on. A growth that does not fit
 * waits on room_, which is signalled when room comes back, when shares are asked to give way and
 * when the budget closes.
 */
#include "network/transport/message_budget.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "network/transport/long_line.h"

namespace kestrel {

MessageBudget::MessageBudget(const Options& options) : options_(options) {}

// Compares by subtraction, after checking that it cannot wrap, so a huge n is refused instead of
// overflowing a sum. With the defaults kShared shares have 64 - 24 = 40 MiB: at 39 MiB held by
// them, 2 MiB more is refused to a kShared share but still fits a kReserved one.
bool MessageBudget::fitsLocked(Claim claim, size_t n) const {
  if (closed_) return true;
  if (held_ > options_.limit || n > options_.limit - held_) return false;
  if (claim == Claim::kReserved) return true;
  const size_t sharedLimit = options_.limit - std::min(options_.reserved, options_.limit);
  return sharedHeld_ <= sharedLimit && n <= sharedLimit - sharedHeld_;
}

void MessageBudget::askToGiveWayLocked(size_t n) {
  if (n > options_.limit || held_ + n <= options_.limit) return;
  // With a limit of 64 MiB, 60 held and 8 wanted, the shortfall is 4. If two reading shares hold 3
  // and 2, both are asked, since 3 alone does not cover it; if they held 2 and 1, neither would
  // be, as closing them would not make enough room.
  const size_t shortfall = held_ + n - options_.limit;
  // Counting this keeps a waiter that wakes and asks again from closing more connections for the
  // same shortfall.
  size_t coming = 0;  // held by shares already asked, which give it back soon
  std::vector<Holding*> candidates;
  for (auto& [share, h] : holdings_) {
    if (h.gaveWay) {
      coming += h.held;
    } else if (h.claim == Claim::kShared && h.reading && h.held > 0) {
      candidates.push_back(&h);
    }
  }
  size_t available = coming;
  for (const Holding* h : candidates) available += h->held;
  if (coming >= shortfall || available < shortfall) return;
  std::sort(candidates.begin(), candidates.end(), [](const Holding* a, const Holding* b) { return a->held > b->held; });
  for (Holding* h : candidates) {
    if (coming >= shortfall) break;
    h->gaveWay = true;
    coming += h->held;
    if (h->giveWay) h->giveWay();
  }
  room_.notifyAll();  // a share asked while it waits for room itself stops waiting
}

Error MessageBudget::noRoomLocked(Claim claim, size_t n) const {
  const std::string waited = secondsText(options_.wait);
  const size_t sharedLimit = options_.limit - std::min(options_.reserved, options_.limit);
  // Names the limit that was hit: the shared part if that is full, otherwise the whole budget.
  if (claim == Claim::kShared && (sharedHeld_ > sharedLimit || n > sharedLimit - sharedHeld_)) {
    return Error(ErrorCode::kBusy,
                 strprintf("no room for a long message within the node's budget for peers' messages "
                           "(%s held of the %s inbound peers share, waited %s)",
                           sizeText(sharedHeld_).c_str(), sizeText(sharedLimit).c_str(), waited.c_str()));
  }
  return Error(ErrorCode::kBusy, strprintf("no room for a long message within the node's budget for peers' messages "
                                           "(%s held of %s, waited %s)",
                                           sizeText(held_).c_str(), sizeText(options_.limit).c_str(), waited.c_str()));
}

void MessageBudget::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  room_.notifyAll();
}

size_t MessageBudget::held() const {
  MutexLock lock(mu_);
  return held_;
}

size_t MessageBudget::sharedHeld() const {
  MutexLock lock(mu_);
  return sharedHeld_;
}

void MessageBudget::join(const Share* share, Claim claim, std::function<void()> giveWay) {
  MutexLock lock(mu_);
  Holding& h = holdings_[share];
  h.claim = claim;
  h.giveWay = std::move(giveWay);
  h.waitLeft = options_.wait;
}

void MessageBudget::leave(const Share* share) {
  // Takes mu_ itself, so it runs before the lock below; it needs the entry that is erased
  // afterwards.
  releaseAll(share);
  MutexLock lock(mu_);
  holdings_.erase(share);
}

Error MessageBudget::grow(const Share* share, size_t n) {
  MutexLock lock(mu_);
  Holding& h = holdings_.at(share);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + h.waitLeft;
  h.reading = true;
  // Room is checked once more after the wait times out, so bytes given back at the last moment
  // still count.
  for (bool timedOut = false;; timedOut = !room_.waitUntil(lock, deadline)) {
    if (closed_) return Error(ErrorCode::kClosed, "closed by this node");
    if (h.gaveWay) return Share::gaveWayError();
    if (fitsLocked(h.claim, n)) break;
    if (timedOut) {
      h.waitLeft = std::chrono::steady_clock::duration::zero();
      return noRoomLocked(h.claim, n);
    }
    // Asked again on each wake-up, because another share may have taken the room that was freed.
    if (h.claim == Claim::kReserved) askToGiveWayLocked(n);
  }
  // The wait is charged to the line, not to this call: of 3 s, a growth that waited 1 s leaves 2 s
  // for the next. The min keeps it from going below zero.
  h.waitLeft -= std::min(h.waitLeft, std::chrono::steady_clock::now() - start);
  h.held += n;
  held_ += n;
  if (h.claim == Claim::kShared) sharedHeld_ += n;
  return Error();
}

void MessageBudget::setReading(const Share* share, bool reading) {
  MutexLock lock(mu_);
  Holding& h = holdings_.at(share);
  h.reading = reading;
  if (!reading) h.waitLeft = options_.wait;
}

void MessageBudget::releaseAll(const Share* share) {
  {
    MutexLock lock(mu_);
    Holding& h = holdings_.at(share);
    // Nothing is held and no line is open, so there is no room to announce and the waiters are
    // left asleep.
    if (h.held == 0 && !h.reading) return;
    held_ -= h.held;
    if (h.claim == Claim::kShared) sharedHeld_ -= h.held;
    // gaveWay is left set: a share that was asked once stays refused even after its bytes are
    // back.
    h.held = 0;
    h.reading = false;
    h.waitLeft = options_.wait;
  }
  room_.notifyAll();
}

size_t MessageBudget::heldBy(const Share* share) const {
  MutexLock lock(mu_);
  return holdings_.at(share).held;
}

bool MessageBudget::gaveWay(const Share* share) const {
  MutexLock lock(mu_);
  return holdings_.at(share).gaveWay;
}

// ------------------------------------------------------------------ Share

MessageBudget::Share::Share(MessageBudget& budget, Claim claim, std::function<void()> giveWay)
    : budget_(budget), claim_(claim) {
  budget_.join(this, claim, std::move(giveWay));
}

MessageBudget::Share::~Share() { budget_.leave(this); }

Error MessageBudget::Share::gaveWayError() {
  return Error(ErrorCode::kBusy,
               "gave way to a dialled or pinned peer: the room its long line held in the node's budget for peers' "
               "messages was needed");
}

Error MessageBudget::Share::grow(size_t n) { return budget_.grow(this, n); }
void MessageBudget::Share::lineStarted() { budget_.setReading(this, true); }
void MessageBudget::Share::lineTaken() { budget_.setReading(this, false); }
void MessageBudget::Share::releaseAll() { budget_.releaseAll(this); }
size_t MessageBudget::Share::held() const { return budget_.heldBy(this); }
bool MessageBudget::Share::gaveWay() const { return budget_.gaveWay(this); }

}  // namespace kestrel
