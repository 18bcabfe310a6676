/*
 * Tests that a PoisonableMutex is poisoned for good when an exception unwinds past a held guard.
 * It also checks that the mutex stays clean when a lock is only taken and released during some
 * other unwind.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/poisonable_mutex.h"

namespace quorvel {
namespace {

TEST(PoisonableMutex, GuardReleasedWhileUnwindingPoisonsForGood) {
  PoisonableMutex mutex("root schema coordination registry");
  { auto guard = mutex.lock(); }
  EXPECT_FALSE(mutex.is_poisoned()) << "a normal release leaves it clean";

  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    // Each later lock fails the same way, and the mutex's own name leads the diagnostic.
    Result<PoisonableMutex::Guard> again = mutex.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(again.error().diagnostic(),
              "root schema coordination registry is poisoned: poisoned lock: another task failed inside");
  }
}

TEST(PoisonableMutex, LockTakenDuringAnUnrelatedUnwindStaysClean) {
  PoisonableMutex mutex("shard 3 idle connection pool");
  struct LocksWhileUnwinding {
    PoisonableMutex& mutex;
    ~LocksWhileUnwinding() { auto guard = mutex.lock(); }
  };
  try {
    // The lock is taken inside a destructor that runs during unwinding, so being released during
    // an unwind is not enough to poison the mutex.
    LocksWhileUnwinding cleanup{mutex};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

}  // namespace
}  // namespace quorvel
