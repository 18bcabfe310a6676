/*
 * Tests the queueing primitives built on Parker waits. FairSemaphore::Acquire and AsyncMutex::Lock
 * are steps: each is created against a shared semaphore or mutex with a Parker, polled until
 * ready, and then take() hands over the result, while acquire() and lock() block the calling
 * thread. A released permit goes straight to the oldest waiter instead of back to the pool. A
 * permit or guard may be released on a thread other than the one that got it. Notify wakes only
 * the waiters registered at the time of the call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "runtime/async_mutex.h"
#include "runtime/fair_semaphore.h"
#include "runtime/notify.h"
#include "support/eventually.h"

namespace quorvel {
namespace {

using test_support::eventually;

TEST(FairSemaphore, HandsPermitsToWaitersInArrivalOrder) {
  auto semaphore = FairSemaphore::create(1);
  // Taking the only permit forces the three Acquires below to queue in construction order.
  std::optional<FairSemaphore::Permit> held = semaphore->try_acquire().permit;
  ASSERT_TRUE(held);
  Parker pa, pb, pc;
  FairSemaphore::Acquire a(semaphore, pa), b(semaphore, pb), c(semaphore, pc);
  EXPECT_FALSE(a.poll());
  EXPECT_FALSE(semaphore->try_acquire().permit) << "no barging past the queue";

  held->release();
  EXPECT_TRUE(a.poll());
  EXPECT_FALSE(b.poll());
  // The released permit was handed to a, which is why the free count stays 0.
  EXPECT_EQ(semaphore->available_permits(), 0U) << "handed over, not returned to the pool";
  std::optional<FairSemaphore::Permit> from_a = a.take();
  ASSERT_TRUE(from_a);

  from_a->release();
  EXPECT_TRUE(b.poll());
  EXPECT_FALSE(c.poll());
}

TEST(FairSemaphore, AbandonedAcquirePassesItsPermitOnOrLeavesTheQueue) {
  auto semaphore = FairSemaphore::create(1);
  std::optional<FairSemaphore::Permit> held = semaphore->try_acquire().permit;
  Parker pb, pc, pd;
  // Held in optionals so the test can destroy these waits while they are queued or granted.
  auto granted_then_abandoned = std::make_optional<FairSemaphore::Acquire>(semaphore, pb);
  auto abandoned_in_queue = std::make_optional<FairSemaphore::Acquire>(semaphore, pc);
  FairSemaphore::Acquire last(semaphore, pd);

  // Dropping the middle waiter first means the release goes to the first waiter; destroying that
  // waiter after it was granted must pass the permit on to last, and the final count of 1 shows no
  // permit was lost.
  abandoned_in_queue.reset();
  held->release();
  ASSERT_TRUE(granted_then_abandoned->poll());
  granted_then_abandoned.reset();  // an interrupted wait that never took its permit
  EXPECT_TRUE(last.poll());
  last.take()->release();
  EXPECT_EQ(semaphore->available_permits(), 1U);
}

TEST(FairSemaphore, ClosedRefusesWaitersAndNewAcquires) {
  auto semaphore = FairSemaphore::create(0);
  Parker parker;
  FairSemaphore::Acquire waiting(semaphore, parker);
  semaphore->close();
  // Closing completes a queued wait, but with no permit.
  ASSERT_TRUE(waiting.poll());
  EXPECT_FALSE(waiting.take());
  FairSemaphore::TryAcquire attempt = semaphore->try_acquire();
  EXPECT_FALSE(attempt.permit);
  EXPECT_TRUE(attempt.closed);
  // The blocking acquire returns empty on a closed semaphore instead of waiting.
  EXPECT_FALSE(semaphore->acquire());
  EXPECT_EQ(semaphore_closed_error()->display(), "semaphore closed");
}

TEST(FairSemaphore, PermitReleasedOnAnotherThreadWakesABlockedAcquire) {
  auto semaphore = FairSemaphore::create(1);
  FairSemaphore::Permit held = *semaphore->acquire();
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    std::optional<FairSemaphore::Permit> permit = semaphore->acquire();
    acquired = permit.has_value();
  });
  // The permit is released on another thread while the waiter may already be blocked; the free
  // count of 1 afterwards means dropping the waiter's permit at the end of its thread returned it.
  std::thread releaser([permit = std::move(held)]() mutable { permit.release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(semaphore->available_permits(), 1U);
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadLetsTheNextLockerIn) {
  auto mutex = AsyncMutex<int>::create(7);
  AsyncMutex<int>::Guard guard = mutex->lock();
  EXPECT_EQ(*guard, 7);
  // A second lock attempt fails while the guard is held.
  EXPECT_FALSE(mutex->try_lock());

  std::atomic<int> seen = 0;
  std::thread locker([&] {
    AsyncMutex<int>::Guard second = mutex->lock();
    seen = *second;
  });
  *guard = 8;
  std::thread releaser([g = std::move(guard)]() mutable { g.release(); });
  releaser.join();
  locker.join();
  EXPECT_EQ(seen.load(), 8);
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, QueuedLockIsAStep) {
  auto mutex = AsyncMutex<int>::create(1);
  std::optional<AsyncMutex<int>::Guard> first = mutex->try_lock();
  Parker parker;
  AsyncMutex<int>::Lock queued(mutex, parker);
  EXPECT_FALSE(queued.poll());
  // Destroying the first guard unlocks the mutex, which lets the queued Lock become ready.
  first.reset();
  ASSERT_TRUE(queued.poll());
  EXPECT_TRUE(queued.take().holds());
}

TEST(Notify, WakesRegisteredWaitersAndKeepsNoPermit) {
  Notify notify;
  Parker early_parker;
  // Registered before the notify, so the notify must mark it ready even though it never parks.
  Notify::Waiter early(notify, early_parker);
  std::atomic<bool> woken = false;
  std::atomic<bool> registered = false;
  std::thread blocked([&] {
    Parker parker;
    Notify::Waiter waiter(notify, parker);
    registered = true;
    park_until_ready(parker, waiter);
    woken = true;
  });
  ASSERT_TRUE(eventually([&] { return registered.load(); }));
  notify.notify_waiters();
  blocked.join();
  EXPECT_TRUE(woken.load());
  EXPECT_TRUE(early.poll());

  Parker late_parker;
  Notify::Waiter late(notify, late_parker);
  // Registering after notify_waiters finds nothing: a notify with no waiters leaves nothing
  // behind.
  EXPECT_FALSE(late.poll());
}

}  // namespace
}  // namespace quorvel
