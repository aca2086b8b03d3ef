// The node's budget for long lines: which part of it each claim may use, who is asked to
// give way, and waiting for room.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/message_budget.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using Claim = MessageBudget::Claim;
using Share = MessageBudget::Share;

// 100 bytes, 40 of them kept for dialled and pinned peers: inbound peers share 60.
// No waiting: every case is decided at once.
MessageBudget::Options hundred() { return MessageBudget::Options{100, 40, 0s}; }

TEST(MessageBudget, WhoGetsRoomAndWhoIsAskedToGiveWay) {
  struct Holding {
    Claim claim;
    size_t bytes;
    bool reading;  // its line is still arriving (else read whole, being handled)
  };
  struct Case {
    const char* name;
    std::vector<Holding> held;
    Claim claim;  // of the share that asks
    size_t n;
    bool fits;
    std::vector<size_t> asked;  // indices into `held` asked to give way
  };
  const Case cases[] = {
      {"inbound peers share the unreserved room", {}, Claim::kShared, 60, true, {}},
      {"inbound peers never use the reserved room", {{Claim::kShared, 30, true}}, Claim::kShared, 31, false, {}},
      {"a dialled peer may use all of it", {}, Claim::kReserved, 100, true, {}},
      {"nobody gets more than all of it", {}, Claim::kReserved, 101, false, {}},
      {"dialled peers' room counts against everyone", {{Claim::kReserved, 70, true}}, Claim::kShared, 31, false, {}},
      {"the reserved room is there beside full inbound use",
       {{Claim::kShared, 60, true}},
       Claim::kReserved,
       40,
       true,
       {}},
      {"an inbound line still arriving gives way",
       {{Claim::kShared, 60, true}, {Claim::kReserved, 40, true}},
       Claim::kReserved,
       10,
       false,
       {0}},
      {"the largest inbound line gives way first, and no more than needed",
       {{Claim::kShared, 20, true}, {Claim::kShared, 40, true}, {Claim::kReserved, 40, true}},
       Claim::kReserved,
       30,
       false,
       {1}},
      {"several give way when one is not enough",
       {{Claim::kShared, 20, true}, {Claim::kShared, 40, true}, {Claim::kReserved, 40, true}},
       Claim::kReserved,
       50,
       false,
       {0, 1}},
      {"a line already read is not taken",
       {{Claim::kShared, 60, false}, {Claim::kReserved, 40, true}},
       Claim::kReserved,
       10,
       false,
       {}},
      {"nobody gives way for nothing: inbound lines cannot cover the need",
       {{Claim::kShared, 10, true}, {Claim::kReserved, 85, true}},
       Claim::kReserved,
       20,
       false,
       {}},
      {"dialled peers never give way, nor do inbound ones for each other",
       {{Claim::kReserved, 40, true}, {Claim::kShared, 60, true}},
       Claim::kShared,
       1,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget(hundred());
    std::vector<std::unique_ptr<Share>> shares;
    std::vector<size_t> asked;
    for (size_t i = 0; i < c.held.size(); ++i) {
      shares.push_back(std::make_unique<Share>(budget, c.held[i].claim, [&asked, i] { asked.push_back(i); }));
      ASSERT_FALSE(shares.back()->grow(c.held[i].bytes));
      if (!c.held[i].reading) shares.back()->lineTaken();
    }
    const size_t before = budget.held();
    Share asking(budget, c.claim, nullptr);
    Error err = asking.grow(c.n);
    EXPECT_EQ(!err, c.fits) << err.message();
    if (err) {
      EXPECT_TRUE(err.is(ErrorCode::kBusy)) << err.message();
      EXPECT_EQ(budget.held(), before);
    } else {
      EXPECT_EQ(budget.held(), before + c.n);
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked);
    for (size_t i = 0; i < shares.size(); ++i) {
      const bool wasAsked = std::find(c.asked.begin(), c.asked.end(), i) != c.asked.end();
      EXPECT_EQ(shares[i]->gaveWay(), wasAsked) << i;
      // A share that gave way takes no more room; the others go on.
      EXPECT_EQ(shares[i]->grow(0).is(ErrorCode::kBusy), wasAsked) << i;
    }
  }
}

// A refusal names the bound that was reached: the inbound peers' part, or the whole.
TEST(MessageBudget, RefusalsSayWhatWasHeldOfWhat) {
  MessageBudget budget(MessageBudget::Options{size_t{64} << 20, size_t{24} << 20, 100ms});
  Share inbound(budget, Claim::kShared, nullptr), dialled(budget, Claim::kReserved, nullptr);
  ASSERT_FALSE(inbound.grow(size_t{40} << 20));
  inbound.lineTaken();  // being handled: not asked to give way
  Share another(budget, Claim::kShared, nullptr);
  EXPECT_EQ(another.grow(1).message(),
            "no room for a long message within the node's budget for peers' messages (40 MiB held of the 40 MiB "
            "inbound peers share, waited 0.1 s)");
  inbound.releaseAll();
  ASSERT_FALSE(inbound.grow(size_t{30} << 20));
  inbound.lineTaken();
  ASSERT_FALSE(dialled.grow(size_t{30} << 20));
  dialled.lineTaken();
  // The inbound part has room, the whole has not.
  EXPECT_EQ(another.grow(size_t{5} << 20).message(),
            "no room for a long message within the node's budget for peers' messages (60 MiB held of 64 MiB, "
            "waited 0.1 s)");
}

// A share that finds no room waits for it: room given back, or given up by an inbound
// line that was asked to give way, reaches it; closing the budget ends every wait.
TEST(MessageBudget, WaitingForRoom) {
  {
    MessageBudget budget(MessageBudget::Options{100, 0, 60s});
    Share holder(budget, Claim::kShared, nullptr), waiter(budget, Claim::kShared, nullptr);
    ASSERT_FALSE(holder.grow(100));
    std::thread giver([&] {
      std::this_thread::sleep_for(50ms);
      holder.releaseAll();
    });
    EXPECT_FALSE(waiter.grow(100));
    giver.join();
    EXPECT_EQ(budget.held(), 100u);
  }
  {
    // The inbound share's give-way action stands for its reader: the connection closes,
    // the reader fails and gives everything back, from its own thread.
    MessageBudget budget(MessageBudget::Options{100, 0, 60s});
    std::thread reader;
    Share inbound(budget, Claim::kShared, [&] { reader = std::thread([&] { inbound.releaseAll(); }); });
    ASSERT_FALSE(inbound.grow(80));
    Share dialled(budget, Claim::kReserved, nullptr);
    EXPECT_FALSE(dialled.grow(50));
    reader.join();
    EXPECT_TRUE(inbound.gaveWay());
    EXPECT_EQ(inbound.grow(1).message(), Share::gaveWayError().message());
    EXPECT_EQ(budget.held(), 50u);
  }
  {
    MessageBudget budget(MessageBudget::Options{100, 0, 60s});
    Share holder(budget, Claim::kShared, nullptr), waiter(budget, Claim::kShared, nullptr);
    ASSERT_FALSE(holder.grow(100));
    std::atomic<pid_t> tid{0};
    Error waited;
    std::thread t([&] {
      tid = test::currentTid();
      waited = waiter.grow(1);
    });
    ASSERT_TRUE(test::waitUntilBlocked(tid));
    budget.close();
    t.join();
    EXPECT_TRUE(waited.is(ErrorCode::kClosed)) << waited.message();
    EXPECT_TRUE(holder.grow(1).is(ErrorCode::kClosed));
  }
}

TEST(MessageBudget, ASharesRoomGoesBackWhenItEnds) {
  MessageBudget budget(hundred());
  {
    Share inbound(budget, Claim::kShared, nullptr), dialled(budget, Claim::kReserved, nullptr);
    ASSERT_FALSE(inbound.grow(60));
    ASSERT_FALSE(dialled.grow(40));
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_EQ(budget.sharedHeld(), 60u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.sharedHeld(), 0u);
  Share again(budget, Claim::kShared, nullptr);
  EXPECT_FALSE(again.grow(60));
}

}  // namespace
}  // namespace kestrel
