#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/invariant.h"
#include "control/blocking_engine_pool.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(BlockingEnginePool, SizeIsFixedAndZeroIsABrokenInvariant) {
  EXPECT_EQ(new_blocking_pool(512)->available_permits(), 512U);
  try {
    (void)new_blocking_pool(0);
    FAIL() << "a zero-size pool was built";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "blocking pool must have active capacity");
  }
}

TEST(BlockingEnginePool, BoundsPermitsAndAnInterruptedWaitHoldsNone) {
  auto pool = new_blocking_pool(2);
  Result<BlockingPermit> first = acquire_blocking_permit(*pool);
  Result<BlockingPermit> second = acquire_blocking_permit(*pool);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(pool->available_permits(), 0U);

  CancellationToken request;
  CancellationToken engine;
  RequestControl control(Deadline::never());
  std::thread canceller([&request] {
    std::this_thread::sleep_for(5ms);
    request.cancel();
  });
  Result<BlockingPermit> third = acquire_blocking_permit(*pool, control, RequestWatch{Deadline::never(), request, engine});
  canceller.join();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), ErrorKind::Cancelled);

  first->release();
  second->release();
  EXPECT_EQ(pool->available_permits(), 2U);
}

TEST(BlockingEnginePool, ClosedSemaphoreIsAnInternalError) {
  auto pool = new_blocking_pool(1);
  pool->semaphore()->close();
  Result<BlockingPermit> permit = acquire_blocking_permit(*pool);
  ASSERT_FALSE(permit.ok());
  EXPECT_EQ(permit.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(permit.error().diagnostic(), "blocking engine pool closed unexpectedly");
  ASSERT_NE(permit.error().source(), nullptr);
  EXPECT_EQ(permit.error().source()->display(), "semaphore closed");
}

}  // namespace
}  // namespace quorvel
