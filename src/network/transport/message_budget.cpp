#include "network/transport/message_budget.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "network/transport/long_line.h"

namespace kestrel {

MessageBudget::MessageBudget(const Options& options) : options_(options) {}

bool MessageBudget::fitsLocked(Claim claim, size_t n) const {
  if (closed_) return true;
  if (held_ > options_.limit || n > options_.limit - held_) return false;
  if (claim == Claim::kReserved) return true;
  const size_t sharedLimit = options_.limit - std::min(options_.reserved, options_.limit);
  return sharedHeld_ <= sharedLimit && n <= sharedLimit - sharedHeld_;
}

void MessageBudget::askToGiveWayLocked(size_t n) {
  if (n > options_.limit || held_ + n <= options_.limit) return;
  const size_t shortfall = held_ + n - options_.limit;
  size_t coming = 0;  // held by shares already asked, which give it back soon
  std::vector<Share*> candidates;
  for (Share* s : shares_) {
    if (s->gaveWay_) {
      coming += s->held_;
    } else if (s->claim_ == Claim::kShared && s->reading_ && s->held_ > 0) {
      candidates.push_back(s);
    }
  }
  size_t available = coming;
  for (Share* s : candidates) available += s->held_;
  if (coming >= shortfall || available < shortfall) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Share* a, const Share* b) NO_THREAD_SAFETY_ANALYSIS { return a->held_ > b->held_; });
  for (Share* s : candidates) {
    if (coming >= shortfall) break;
    s->gaveWay_ = true;
    coming += s->held_;
    if (s->giveWay_) s->giveWay_();
  }
  room_.notifyAll();  // a share asked while it waits for room itself stops waiting
}

Error MessageBudget::noRoomLocked(Claim claim, size_t n) const {
  const std::string waited = secondsText(options_.wait);
  const size_t sharedLimit = options_.limit - std::min(options_.reserved, options_.limit);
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

// ------------------------------------------------------------------ Share

MessageBudget::Share::Share(MessageBudget& budget, Claim claim, std::function<void()> giveWay)
    : budget_(budget), claim_(claim), giveWay_(std::move(giveWay)) {
  MutexLock lock(budget_.mu_);
  waitLeft_ = budget_.options_.wait;
  budget_.shares_.insert(this);
}

MessageBudget::Share::~Share() {
  releaseAll();
  MutexLock lock(budget_.mu_);
  budget_.shares_.erase(this);
}

Error MessageBudget::Share::gaveWayError() {
  return Error(ErrorCode::kBusy,
               "gave way to a dialled or pinned peer: the room its long line held in the node's budget for peers' "
               "messages was needed");
}

Error MessageBudget::Share::grow(size_t n) {
  MutexLock lock(budget_.mu_);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + waitLeft_;
  reading_ = true;
  for (bool timedOut = false;; timedOut = !budget_.room_.waitUntil(lock, deadline)) {
    if (budget_.closed_) return Error(ErrorCode::kClosed, "closed by this node");
    if (gaveWay_) return gaveWayError();
    if (budget_.fitsLocked(claim_, n)) break;
    if (timedOut) {
      waitLeft_ = std::chrono::steady_clock::duration::zero();
      return budget_.noRoomLocked(claim_, n);
    }
    if (claim_ == Claim::kReserved) budget_.askToGiveWayLocked(n);
  }
  waitLeft_ -= std::min(waitLeft_, std::chrono::steady_clock::now() - start);
  held_ += n;
  budget_.held_ += n;
  if (claim_ == Claim::kShared) budget_.sharedHeld_ += n;
  return Error();
}

void MessageBudget::Share::lineStarted() {
  MutexLock lock(budget_.mu_);
  reading_ = true;
}

void MessageBudget::Share::lineTaken() {
  MutexLock lock(budget_.mu_);
  reading_ = false;
  waitLeft_ = budget_.options_.wait;
}

void MessageBudget::Share::releaseAll() {
  {
    MutexLock lock(budget_.mu_);
    if (held_ == 0 && !reading_) return;
    budget_.held_ -= held_;
    if (claim_ == Claim::kShared) budget_.sharedHeld_ -= held_;
    held_ = 0;
    reading_ = false;
    waitLeft_ = budget_.options_.wait;
  }
  budget_.room_.notifyAll();
}

size_t MessageBudget::Share::held() const {
  MutexLock lock(budget_.mu_);
  return held_;
}

bool MessageBudget::Share::gaveWay() const {
  MutexLock lock(budget_.mu_);
  return gaveWay_;
}

}  // namespace kestrel
