/*
 * Tests the engine lifecycle, which moves from Running to Draining to Stopped.
 * admit_engine_operation hands out an OperationLease while the engine runs, and refuses with
 * ShuttingDown once draining begins. Each live lease counts against wait_operations_drained. That
 * wait returns Drained when the count falls to the allowed remainder, or TimedOut when the grace
 * period runs out. finish_shutdown stops the engine and stores its outcome, and
 * mark_shutdown_forced records separately that the shutdown was forced.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "control/lifecycle.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr char kDraining[] = "the engine is draining and no longer accepts operations";

TEST(Lifecycle, RunningDrainingStoppedWithAdmissionRefusedOnceDraining) {
  auto lifecycle = std::make_shared<Lifecycle>();
  EXPECT_EQ(lifecycle->state(), LifecycleState::Running);
  Result<OperationLease> lease = admit_engine_operation(lifecycle);
  ASSERT_TRUE(lease.ok());

  EXPECT_EQ(lifecycle->begin_draining(), LifecycleState::Draining);
  // A second begin_draining changes nothing and returns the current state.
  EXPECT_EQ(lifecycle->begin_draining(), LifecycleState::Draining);
  // The second pass checks that admission is still refused after the engine has Stopped.
  for (int i = 0; i < 2; ++i) {
    Result<OperationLease> refused = admit_engine_operation(lifecycle);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::ShuttingDown);
    EXPECT_EQ(refused.error().diagnostic(), kDraining);
    EXPECT_EQ(refused.error().source(), nullptr);
    if (i == 0) {
      // Marking the shutdown as forced stores no outcome; only finish_shutdown does, after the
      // lease admitted while Running is released.
      lifecycle->mark_shutdown_forced();
      EXPECT_EQ(lifecycle->stored_shutdown_outcome(), std::nullopt) << "forced, but not yet stopped";
      lease->release();
      lifecycle->finish_shutdown(true);
    }
  }
  EXPECT_EQ(lifecycle->state(), LifecycleState::Stopped);
  EXPECT_EQ(lifecycle->begin_draining(), LifecycleState::Stopped);
  EXPECT_EQ(lifecycle->stored_shutdown_outcome(), std::optional<bool>(true));
  EXPECT_TRUE(lifecycle->shutdown_was_forced());
}

TEST(Lifecycle, DrainWaitFindingNoOperationsReportsDrainedEvenWithTheSmallestGrace) {
  Lifecycle lifecycle;
  // With no leases out, the wait reports Drained before it can time out, even with a 1 ns grace.
  EXPECT_EQ(lifecycle.wait_operations_drained(1ns), DrainResult::Drained);
}

TEST(Lifecycle, DrainWaitIsWokenByTheLastLease) {
  auto lifecycle = std::make_shared<Lifecycle>();
  std::vector<OperationLease> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(std::move(admit_engine_operation(lifecycle)).value());
  lifecycle->begin_draining();
  std::thread releaser([moved = std::move(leases)]() mutable {
    for (OperationLease& lease : moved) {
      std::this_thread::sleep_for(2ms);
      lease.release();
      // A repeated release of the same lease does nothing, so the count drops by three in all, not
      // six.
      lease.release();  // once only
    }
  });
  // The wait blocks until the third release, about 6 ms in, and returns Drained long before 60 s.
  EXPECT_EQ(lifecycle->wait_operations_drained(60s), DrainResult::Drained);
  releaser.join();
}

TEST(Lifecycle, DrainWaitTimesOutWhileALeaseIsHeld) {
  auto lifecycle = std::make_shared<Lifecycle>();
  OperationLease lease = std::move(admit_engine_operation(lifecycle)).value();
  EXPECT_EQ(lifecycle->wait_operations_drained(10ms), DrainResult::TimedOut);
  OperationLease moved = std::move(lease);
  EXPECT_FALSE(lease.holds());
  // Moving a lease hands its count to the new holder; the count is not released by the move.
  EXPECT_EQ(lifecycle->wait_operations_drained(1ns), DrainResult::TimedOut) << "a moved lease still counts";
  moved.release();
  EXPECT_EQ(lifecycle->wait_operations_drained(1ns), DrainResult::Drained);
}

// A close beneath suspended requests leaves their leases out: the drain ends once only those
// are left, woken by the release that reaches them, and their later release is harmless.
TEST(Lifecycle, DrainLeavingLeasesOutEndsWhenOnlyThoseAreLeft) {
  auto lifecycle = std::make_shared<Lifecycle>();
  OperationLease suspended = std::move(admit_engine_operation(lifecycle)).value();
  OperationLease running = std::move(admit_engine_operation(lifecycle)).value();
  lifecycle->begin_draining();
  // The second argument is how many leases may remain. With two out and one allowed, the wait
  // times out.
  EXPECT_EQ(lifecycle->wait_operations_drained(1ns, 1), DrainResult::TimedOut);
  std::thread releaser([moved = std::move(running)]() mutable {
    std::this_thread::sleep_for(2ms);
    moved.release();
  });
  EXPECT_EQ(lifecycle->wait_operations_drained(60s, 1), DrainResult::Drained);
  releaser.join();
  // Finishing while the suspended lease is still out is allowed, and releasing it later leaves the
  // stored outcome and Stopped state unchanged.
  lifecycle->finish_shutdown(true);
  suspended.release();
  EXPECT_EQ(lifecycle->state(), LifecycleState::Stopped);
  EXPECT_EQ(lifecycle->stored_shutdown_outcome(), std::optional<bool>(true));
  EXPECT_EQ(lifecycle->wait_operations_drained(1ns), DrainResult::Drained);
}

}  // namespace
}  // namespace quorvel
