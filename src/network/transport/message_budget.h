// The memory that peers' long messages may hold at once, across all sessions of a node,
// and which peers may use which part of it.
//
// A reader whose line outgrows its first buffer takes room here as the buffer grows, so a
// peer that trickles a line holds about what it has sent (at most twice that), and gives
// all of it back once the line is handled. It takes room through a Share, whose claim
// says which part of the budget it may use:
//  - kShared, an inbound peer this node has not pinned: all such shares together stay
//    within the limit less the reserved room.
//  - kReserved, a peer this node dialled or pinned: may use the whole limit. When it finds
//    no room, shared shares still reading a line give theirs up, the largest first, as far
//    as needed: each is told through its give-way action (its reader closes its
//    connection, and the session ends saying why). Lines already read are not taken.
// A share that finds no room waits for it, at most the configured wait per line; when
// that passes without room, growing fails with kBusy. The default wait (3 s) ends before
// a sender's own time for handing over a chunk (6 s), so a peer is never left to fail its
// send while this node waits.
//
//   MessageBudget budget(MessageBudget::Options{});   // 64 MiB, 24 MiB reserved, 3 s
//   MessageBudget::Share share(budget, MessageBudget::Claim::kReserved, [&conn] { conn.close(); });
//   if (Error err = share.grow(size_t{256} << 10)) ...;   // kBusy: no room; kClosed: stopping
//   share.lineTaken();    // the line is read: no longer asked to give way
//   share.releaseAll();   // the line is handled: its room goes back
//
// Thread-safe. The budget outlives every share made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>

#include "base/error.h"
#include "base/mutex.h"

namespace kestrel {

class MessageBudget {
 public:
  struct Options {
    // Bytes all shares may hold at once.
    size_t limit = size_t{64} << 20;
    // Of these, bytes only kReserved shares may use.
    size_t reserved = size_t{24} << 20;
    // The longest a line waits for room, all its waits together.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(3);
  };
  enum class Claim {
    kShared,    // an inbound peer that is not pinned
    kReserved,  // a peer this node dialled or pinned
  };
  class Share;

  explicit MessageBudget(const Options& options);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Wakes every waiting share and fails it and every later growth with kClosed (the node
  // is shutting down).
  void close();

  // Bytes held by all shares, and by kShared ones.
  size_t held() const;
  size_t sharedHeld() const;
  const Options& options() const { return options_; }

 private:
  friend class Share;
  // What one share holds and where its line stands.
  struct Holding {
    Claim claim;
    std::function<void()> giveWay;
    size_t held = 0;
    bool reading = false;  // a line not yet read whole
    bool gaveWay = false;
    std::chrono::steady_clock::duration waitLeft{};  // for the line being read
  };

  void join(const Share* share, Claim claim, std::function<void()> giveWay);
  void leave(const Share* share);
  Error grow(const Share* share, size_t n);
  void setReading(const Share* share, bool reading);
  void releaseAll(const Share* share);
  size_t heldBy(const Share* share) const;
  bool gaveWay(const Share* share) const;

  // Whether n more bytes fit for a share of this claim (or the budget is closed, which
  // ends every wait).
  bool fitsLocked(Claim claim, size_t n) const REQUIRES(mu_);
  // Asks kShared shares still reading to give way until what they hold covers what a
  // kReserved share of n bytes lacks; asks none when all of them together could not.
  void askToGiveWayLocked(size_t n) REQUIRES(mu_);
  // Why n more bytes do not fit for a share of this claim.
  Error noRoomLocked(Claim claim, size_t n) const REQUIRES(mu_);

  const Options options_;
  mutable Mutex mu_;
  CondVar room_;
  size_t held_ GUARDED_BY(mu_) = 0;
  size_t sharedHeld_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<const Share*, Holding> holdings_ GUARDED_BY(mu_);
};

// What one reader holds of a budget. Made and used by one reader thread; the budget may
// call its give-way action from another thread, with the budget's lock held, so the
// action must be quick and take no lock that is held while growing a share (closing a
// connection is). Destroying the share gives everything back.
class MessageBudget::Share {
 public:
  Share(MessageBudget& budget, Claim claim, std::function<void()> giveWay);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Takes n more bytes for the line being read, waiting for room as long as this line's
  // wait allows. Fails with kBusy when there is no room in time or this share was asked
  // to give way, kClosed once the budget is closed.
  Error grow(size_t n);
  // A line starts in a buffer this share already holds.
  void lineStarted();
  // The line is read whole: it is not asked to give way any more, and the next line may
  // wait again in full.
  void lineTaken();
  // Gives back everything held.
  void releaseAll();

  size_t held() const;
  // True once the budget asked this share to give way; its lines fail from then on.
  bool gaveWay() const;
  Claim claim() const { return claim_; }

  // The error of a share that gave way.
  static Error gaveWayError();

 private:
  MessageBudget& budget_;
  const Claim claim_;
};

}  // namespace kestrel
