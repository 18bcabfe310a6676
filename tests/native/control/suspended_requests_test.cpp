#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "common/invariant.h"
#include "control/request_context.h"
#include "control/suspended_requests.h"

namespace quorvel {
namespace {

class SuspendedRequestsTest : public ::testing::Test {
 protected:
  RequestContext begin(const std::shared_ptr<Lifecycle>& lifecycle) {
    Result<RequestContext> context =
        begin_engine_request(RequestSetup{lifecycle, engine_token_, 10, 20, std::nullopt}, default_request_options());
    if (!context.ok()) throw InvariantFailure(context.error().diagnostic());
    return std::move(context).value();
  }

  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  std::shared_ptr<Lifecycle> other_lifecycle_ = std::make_shared<Lifecycle>();
  CancellationToken engine_token_;
};

// Only requests that were in progress when the scope began count, and only within it; a
// request begun inside it (a handler's own) is suspended only by a nested scope.
TEST_F(SuspendedRequestsTest, RequestsCountAsSuspendedOnlyWithinTheScope) {
  RequestContext outer = begin(lifecycle_);
  note_request_session(*outer.control(), 7);
  EXPECT_FALSE(session_request_suspended(7));
  {
    SuspendRequestsOnThread handler;
    EXPECT_TRUE(session_request_suspended(7));
    EXPECT_FALSE(session_request_suspended(8));
    RequestContext inner = begin(lifecycle_);
    note_request_session(*inner.control(), 8);
    EXPECT_FALSE(session_request_suspended(8));
    {
      SuspendRequestsOnThread nested;
      EXPECT_TRUE(session_request_suspended(8));
    }
    EXPECT_FALSE(session_request_suspended(8));
    EXPECT_EQ(interrupt_suspended_requests(*lifecycle_).held_leases, 1U) << "the handler's own request is not";
  }
  EXPECT_FALSE(session_request_suspended(7));
}

// Only the requests of the closing engine are cancelled (once, running their callbacks);
// their leases count until they move into the work, and a moved context is entered once.
TEST_F(SuspendedRequestsTest, InterruptionCancelsTheEnginesRequestsAndCountsTheLeasesTheyHold) {
  RequestContext holding = begin(lifecycle_);
  RequestContext handed_over = begin(lifecycle_);
  OperationLease moved_lease = take_operation_lease(handed_over);
  RequestContext elsewhere = begin(other_lifecycle_);
  RequestContext moved(begin(lifecycle_));
  std::atomic<int> callbacks{0};
  ASSERT_EQ(register_interrupt_callback(*handed_over.control(), make_interrupt_callback([&] { ++callbacks; })),
            RequestOutcome::None);

  SuspendRequestsOnThread handler;
  SuspendedInterruption first = interrupt_suspended_requests(*lifecycle_);
  EXPECT_TRUE(first.interrupted);
  EXPECT_EQ(first.held_leases, 2U);
  EXPECT_EQ(callbacks.load(), 1);
  for (RequestContext* context : {&holding, &handed_over, &moved}) {
    EXPECT_EQ(request_outcome(*context->control()), RequestOutcome::Cancelled);
  }
  EXPECT_FALSE(is_request_interrupted(*elsewhere.control()));

  SuspendedInterruption again = interrupt_suspended_requests(*lifecycle_);
  EXPECT_FALSE(again.interrupted) << "already cancelled";
  EXPECT_EQ(again.held_leases, 2U);
  EXPECT_EQ(callbacks.load(), 1);
}

// A request that has ended leaves the record, so nothing names its session any more.
TEST_F(SuspendedRequestsTest, AnEndedRequestLeavesTheRecord) {
  {
    RequestContext ended = begin(lifecycle_);
    note_request_session(*ended.control(), 9);
  }
  RequestContext running = begin(lifecycle_);
  SuspendRequestsOnThread handler;
  EXPECT_FALSE(session_request_suspended(9));
  EXPECT_EQ(interrupt_suspended_requests(*lifecycle_).held_leases, 1U);
}

// What a request notes it holds is beneath a call only while the request is suspended; its
// hand-over and its end drop it, and a handler's own request holds apart from it.
TEST_F(SuspendedRequestsTest, HoldsAreBeneathOnlyWhileTheirRequestIsSuspended) {
  const int gate = 0;
  const int pool = 0;
  const int inner_pool = 0;
  note_held_on_thread(&gate);  // no request on the thread: nobody holds it
  RequestContext outer = begin(lifecycle_);
  note_held_on_thread(&gate);
  note_held_on_thread(&pool);
  EXPECT_FALSE(HeldBeneath::on_this_thread().contains(&gate)) << "nothing is suspended";
  {
    SuspendRequestsOnThread handler;
    note_held_on_thread(&inner_pool);  // the handler runs no request of its own yet
    const HeldBeneath beneath = HeldBeneath::on_this_thread();
    EXPECT_TRUE(beneath.contains(&gate));
    EXPECT_TRUE(beneath.contains(&pool));
    EXPECT_FALSE(beneath.contains(&inner_pool));
    {
      RequestContext inner = begin(lifecycle_);
      note_held_on_thread(&inner_pool);
      EXPECT_FALSE(HeldBeneath::on_this_thread().contains(&inner_pool));
      {
        SuspendRequestsOnThread nested;
        EXPECT_TRUE(HeldBeneath::on_this_thread().contains(&inner_pool));
        EXPECT_TRUE(HeldBeneath::on_this_thread().contains(&gate));
      }
    }
    EXPECT_FALSE(HeldBeneath::on_this_thread().contains(&inner_pool)) << "the inner request ended";
    EXPECT_TRUE(beneath.contains(&gate)) << "a snapshot stays as it was taken";
  }
  OperationLease lease = take_operation_lease(outer);
  SuspendRequestsOnThread handler;
  EXPECT_FALSE(HeldBeneath::on_this_thread().contains(&gate)) << "the work holds it now, on another thread";
  EXPECT_FALSE(HeldBeneath().contains(&gate));
}

TEST_F(SuspendedRequestsTest, AnEndedRequestHoldsNothing) {
  const int gate = 0;
  {
    RequestContext ended = begin(lifecycle_);
    note_held_on_thread(&gate);
  }
  RequestContext running = begin(lifecycle_);
  SuspendRequestsOnThread handler;
  EXPECT_FALSE(HeldBeneath::on_this_thread().contains(&gate));
}

}  // namespace
}  // namespace quorvel
