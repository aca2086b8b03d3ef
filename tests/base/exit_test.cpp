// Objects left for the exit: released at once until main says the process ends without
// freeing, kept from then on.
#include "base/exit.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrel {
namespace {

TEST(LeaveForExit, ReleasedAtOnceUntilTheProgramExitsWithoutFreeing) {
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> firstSeen = first;
  { LeaveForExit<int> keep(first); }
  EXPECT_EQ(first, nullptr);
  EXPECT_TRUE(firstSeen.expired());

  exitWithoutFreeing();  // for the rest of this process
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> secondSeen = second;
  { LeaveForExit<int> keep(second); }
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(secondSeen.expired());
  leaveForExit(nullptr);  // nothing to keep
}

}  // namespace
}  // namespace kestrel
