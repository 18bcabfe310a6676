/*
 * Tests the fixed-size permit pool that bounds blocking engine work. A pool built with N permits
 * hands out at most N. acquire_blocking_permit is called three ways: plain, under a request
 * context, or under an explicit RequestControl and RequestWatch with a HeldBeneath set. Permits go
 * back through release, and the tests confirm this by reading available_permits. The cases cover a
 * zero size, a wait ended by cancellation, refusal beside a suspended holder, and a closed
 * semaphore.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "common/invariant.h"
#include "control/blocking_engine_pool.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(BlockingEnginePool, SizeIsFixedAndZeroIsABrokenInvariant) {
  EXPECT_EQ(new_blocking_pool(512)->available_permits(), 512U);
  // A zero capacity throws InvariantFailure instead of returning an error Result, so control must
  // leave the try block before FAIL.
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
  // Both permits are held, so this wait can end only through the request token, which the other
  // thread cancels after about 5 ms.
  Result<BlockingPermit> third =
      acquire_blocking_permit(*pool, control, RequestWatch{Deadline::never(), request, engine}, HeldBeneath());
  canceller.join();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), ErrorKind::Cancelled);

  // Releasing the two held permits brings the count back to 2, which shows the interrupted third
  // wait kept no permit.
  first->release();
  second->release();
  EXPECT_EQ(pool->available_permits(), 2U);
}

// A handler's request beside a suspended request of this thread that holds a permit: with
// none free it is refused at once instead of queueing; a free one it takes.
TEST(BlockingEnginePool, BesideASuspendedHolderOnlyAFreePermitIsTaken) {
  auto pool = new_blocking_pool(2);
  auto lifecycle = std::make_shared<Lifecycle>();
  const CancellationToken engine_token;
  const RequestSetup setup{lifecycle, engine_token, 10, 20, std::nullopt};
  Result<RequestContext> suspended = begin_engine_request(setup, default_request_options());
  ASSERT_TRUE(suspended.ok());
  Result<BlockingPermit> held = acquire_blocking_permit(*pool, *suspended);
  ASSERT_TRUE(held.ok());
  // Taking the second permit outside any request leaves none free, so the handler's request below
  // could only be served by queueing.
  std::optional<BlockingPermit> other(*acquire_blocking_permit(*pool));

  SuspendRequestsOnThread handler;
  Result<RequestContext> own = begin_engine_request(setup, default_request_options());
  ASSERT_TRUE(own.ok());
  Result<BlockingPermit> refused = acquire_blocking_permit(*pool, *own);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(refused.error().diagnostic(), kWouldWaitForSuspended);
  EXPECT_EQ(request_outcome(*own->control()), RequestOutcome::None) << "a refusal, not an interruption";
  // Freeing one permit lets the same request succeed, because it then takes a free permit without
  // queueing.
  other.reset();
  EXPECT_TRUE(acquire_blocking_permit(*pool, *own).ok());
}

TEST(BlockingEnginePool, ClosedSemaphoreIsAnInternalError) {
  auto pool = new_blocking_pool(1);
  // Closing the pool's semaphore turns the next acquire into an Internal error that keeps the
  // semaphore's error as its source.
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
