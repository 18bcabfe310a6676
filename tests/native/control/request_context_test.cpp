/*
 * Tests the request context that each engine call runs under. begin_engine_request admits the call
 * against the Lifecycle and checks the tokens and the deadline. It returns a RequestContext
 * holding an OperationLease, row and byte limits, and a shared RequestControl that records the
 * first interruption. A wait before hand-over, such as acquire_blocking_permit or
 * run_under_control, ends on cancellation or deadline. Work handed to a blocking thread instead
 * registers an interrupt callback, and await_blocking_task waits for that work to end before
 * producing the final result. A context dropped without disarm_drop_guard records Cancelled, so
 * tests that finish normally disarm it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/invariant.h"
#include "control/blocking_engine_pool.h"
#include "control/blocking_task.h"
#include "control/request_context.h"
#include "runtime/runtime.h"
#include "runtime/wait_check.h"
#include "support/eventually.h"
#include "support/result_checks.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::expect_error;

constexpr char kCancelledText[] = "the request was cancelled before the operation completed";
constexpr char kDeadlineText[] = "the request deadline elapsed";

class RequestContextTest : public ::testing::Test {
 protected:
  // Starts a request with row limit 10, byte limit 20 and the given configured timeout, against
  // this fixture's lifecycle and engine token.
  Result<RequestContext> begin(RequestOptions options,
                               std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return begin_engine_request(RequestSetup{lifecycle_, engine_token_, 10, 20, timeout}, std::move(options));
  }
  // Throws InvariantFailure on a setup error, so a test can take a ready context in one
  // expression.
  RequestContext begin_ok(RequestOptions options = default_request_options()) {
    Result<RequestContext> context = begin(std::move(options));
    if (!context.ok()) throw InvariantFailure(context.error().diagnostic());
    return std::move(context).value();
  }
  // True only when no lease of this lifecycle is still out; the 1 ns grace makes this a check
  // rather than a wait.
  bool drained() { return lifecycle_->wait_operations_drained(1ns) == DrainResult::Drained; }

  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  CancellationToken engine_token_;
};

RequestOptions options_with_deadline(Deadline deadline, CancellationToken token = CancellationToken()) {
  return RequestOptions{deadline, std::move(token)};
}

Deadline deadline_in(std::chrono::milliseconds span) {
  return Deadline::at(*Instant::now().checked_add(Duration::from_chrono(span)));
}

TEST_F(RequestContextTest, DeadlineIsTheEarlierOfConfiguredTimeoutAndOptions) {
  Deadline one_second = deadline_in(1000ms);
  // The options deadline of about 1 s is earlier than the configured 30 s, so it wins, and the
  // control reports the same value.
  Result<RequestContext> both = begin(options_with_deadline(one_second), 30s);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->deadline(), one_second);
  EXPECT_EQ(both->control()->deadline(), one_second);
  EXPECT_EQ(both->max_rows(), 10U);
  EXPECT_EQ(both->max_bytes(), 20U);

  Result<RequestContext> neither = begin(default_request_options());
  ASSERT_TRUE(neither.ok());
  // With no configured timeout and no options deadline, the deadline stays at never.
  EXPECT_TRUE(neither->deadline().is_never());

  Instant before = Instant::now();
  Result<RequestContext> configured = begin(default_request_options(), 30s);
  ASSERT_TRUE(configured.ok());
  // A configured timeout alone gives now plus 30 s, bracketed by instants read before and after
  // the call.
  EXPECT_GE(*configured->deadline().instant(), *before.checked_add(Duration(30, 0)));
  EXPECT_LE(*configured->deadline().instant(), *Instant::now().checked_add(Duration(30, 0)));
}

TEST_F(RequestContextTest, SetupFailuresInTheirOrderAndHoldNothing) {
  CancellationToken cancelled;
  cancelled.cancel();
  Deadline past = Deadline::at(Instant(0, 0));

  // With both a cancelled token and a past deadline, Cancelled is reported, so the tokens are
  // checked before the deadline.
  expect_error(begin(options_with_deadline(past, cancelled)), ErrorKind::Cancelled, kCancelledText);
  expect_error(begin(options_with_deadline(past)), ErrorKind::DeadlineExceeded, kDeadlineText);
  EXPECT_TRUE(drained()) << "a failed setup gives its lease back";

  // A cancelled engine token fails setup as Cancelled, just like the caller's token.
  engine_token_.cancel();
  expect_error(begin(default_request_options()), ErrorKind::Cancelled, kCancelledText);

  lifecycle_->begin_draining();
  // Once draining, admission fails first, ahead of both the cancelled token and the past deadline.
  expect_error(begin(options_with_deadline(past, cancelled)), ErrorKind::ShuttingDown,
               "the engine is draining and no longer accepts operations");
}

TEST_F(RequestContextTest, LastCheckReadsTokensThenDeadline) {
  RequestContext context = begin_ok(options_with_deadline(deadline_in(30ms)));
  EXPECT_TRUE(check_request_before_start(context).ok());
  // Spins until the 30 ms deadline has passed; the next check then fails and records
  // DeadlineElapsed on the control.
  ASSERT_TRUE(eventually([&] { return context.deadline().reached(); }));
  expect_error(check_request_before_start(context), ErrorKind::DeadlineExceeded, kDeadlineText);
  EXPECT_EQ(request_outcome(*context.control()), RequestOutcome::DeadlineElapsed);
}

TEST_F(RequestContextTest, LeaseMovesOnceAndAnAbandonedContextRecordsCancelled) {
  std::shared_ptr<RequestControl> control;
  {
    RequestContext context = begin_ok();
    control = context.control();
    // Taking the lease moves it out of the context, so a second take is an invariant failure.
    OperationLease lease = take_operation_lease(context);
    EXPECT_TRUE(lease.holds());
    EXPECT_THROW(take_operation_lease(context), InvariantFailure);
    EXPECT_FALSE(drained()) << "the moved lease still counts";
  }
  // Leaving the scope drops both the lease and the still-armed context; the dropped context
  // records Cancelled.
  EXPECT_TRUE(drained());
  EXPECT_EQ(request_outcome(*control), RequestOutcome::Cancelled);

  {
    RequestContext finished = begin_ok();
    control = finished.control();
    // Disarming before the drop leaves no outcome recorded.
    finished.disarm_drop_guard();
  }
  EXPECT_EQ(request_outcome(*control), RequestOutcome::None);
}

TEST_F(RequestContextTest, WaitBeforeHandOverEndsAtOnceOnCancellation) {
  auto semaphore = FairSemaphore::create(1);
  // The only permit is held, so the acquire below has to wait.
  FairSemaphore::Permit held = *semaphore->acquire();
  CancellationToken caller;
  RequestContext context = begin_ok(options_with_deadline(Deadline::never(), caller));
  std::thread canceller([&caller] {
    std::this_thread::sleep_for(5ms);
    caller.cancel();
  });
  // The step polls the semaphore acquire until cancellation, about 5 ms in, ends the wait with
  // Cancelled.
  Result<int> waited = run_under_control(context, [&](Parker& parker) {
    struct Step {
      FairSemaphore::Acquire acquire;
      bool poll() { return acquire.poll(); }
      Result<int> take() { return acquire.take() ? 1 : 0; }
    };
    return Step{FairSemaphore::Acquire(semaphore, parker)};
  });
  canceller.join();
  expect_error(waited, ErrorKind::Cancelled, kCancelledText);
  EXPECT_EQ(request_outcome(*context.control()), RequestOutcome::Cancelled);
  held.release();
  // The count returns to 1 only if the abandoned acquire left the queue instead of taking the
  // released permit.
  EXPECT_EQ(semaphore->available_permits(), 1U) << "the abandoned acquire left the queue";
}

TEST_F(RequestContextTest, WaitBeforeHandOverEndsAtTheDeadline) {
  auto pool = new_blocking_pool(1);
  BlockingPermit held = *acquire_blocking_permit(*pool);
  RequestContext context = begin_ok(options_with_deadline(deadline_in(20ms)));
  // With the one permit held, the acquire waits until the 20 ms deadline passes and then fails.
  expect_error(acquire_blocking_permit(*pool, context), ErrorKind::DeadlineExceeded, kDeadlineText);
  held.release();
  EXPECT_EQ(pool->available_permits(), 1U) << "the interrupted wait took no permit";
}

TEST(RunUnderControl, ReadyStepWinsOverAReadyInterruption) {
  auto pool = new_blocking_pool(1);
  CancellationToken cancelled;
  cancelled.cancel();
  for (int i = 0; i < 100; ++i) {
    // The deadline has already passed and both tokens are cancelled, yet the acquire succeeds all
    // 100 times. This works because a one-permit pool gets its permit back each time the result is
    // dropped.
    RequestControl control(Deadline::at(Instant(0, 0)));
    RequestWatch watch{control.deadline(), cancelled, cancelled};
    Result<BlockingPermit> permit = acquire_blocking_permit(*pool, control, watch, HeldBeneath());
    EXPECT_TRUE(permit.ok());
  }
}

// Blocking work shaped like the SQLite work of a request: it registers an interrupt
// callback, runs until interrupted (or succeeds anyway), clears it and finishes the request.
struct InterruptibleWork {
  // Shared with the context, so the work can register and clear its callback and finish the
  // request on its own thread.
  std::shared_ptr<RequestControl> control;
  // Kept inside the job, so the pool counts only recover once the job object is gone.
  BlockingPermit permit;
  bool succeed_anyway;
  // Set once the callback is installed, so cancelling does not race ahead of registration.
  std::shared_ptr<std::atomic<bool>> registered;
  std::shared_ptr<std::atomic<bool>> ended;

  Result<int> operator()() {
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    // The callback only sets a flag; the loop below spins until an interruption runs it.
    register_interrupt_callback(*control, make_interrupt_callback([interrupted] { *interrupted = true; }));
    *registered = true;
    while (!interrupted->load()) std::this_thread::yield();
    clear_interrupt_callback(*control);
    // Busy stands in for the error an interrupted statement returns; succeed_anyway yields 7
    // instead.
    Result<int> outcome = succeed_anyway ? Result<int>(7) : Result<int>(EngineError::busy("interrupted"));
    *ended = true;
    // finish_request swaps the Busy error for the recorded interruption's error, but passes the
    // success through.
    return finish_request(*control, std::move(outcome));
  }
};

TEST_F(RequestContextTest, HandedOverWorkIsInterruptedAndAwaitedToItsEnd) {
  Runtime runtime;
  auto pool = new_blocking_pool(2);
  for (bool succeed_anyway : {false, true}) {
    CancellationToken caller;
    RequestContext context = begin_ok(options_with_deadline(Deadline::never(), caller));
    auto registered = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Result<BlockingPermit> permit = acquire_blocking_permit(*pool, context);
    ASSERT_TRUE(permit.ok());
    // The lease moves into the job, so the drain check passes only after the job has run and been
    // destroyed.
    JoinHandle<Result<int>> handle = runtime.spawn_blocking(
        [work = InterruptibleWork{context.control(), std::move(permit).value(), succeed_anyway, registered, ended},
         lease = take_operation_lease(context)]() mutable { return work(); });
    std::thread canceller([&] {
      while (!registered->load()) std::this_thread::yield();
      caller.cancel();
    });
    // Cancelling during hand-over does not end this wait early: it runs the callback and then
    // waits for the work to return.
    Result<int> result = await_blocking_task(std::move(handle), context);
    canceller.join();
    EXPECT_TRUE(ended->load()) << "the wait lasted until the work ended";
    EXPECT_EQ(pool->available_permits(), 2U);
    EXPECT_TRUE(drained());
    if (succeed_anyway) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, 7);
    } else {
      expect_error(result, ErrorKind::Cancelled, kCancelledText);
    }
    context.disarm_drop_guard();
  }
}

// A thread's wait check: the first call lets the wait go on, the second ends it (or
// throws, as a thread being ended would).
class SecondCallEnds final : public WaitCheck {
 public:
  explicit SecondCallEnds(bool throws) : WaitCheck(Duration::from_millis(1)), throws_(throws) {}
  int calls = 0;

 private:
  bool check() override {
    // The first call returns false so the wait goes on; the second ends it, either by returning
    // true or by throwing.
    if (++calls < 2) return false;
    if (throws_) throw std::runtime_error("thread ending");
    return true;
  }
  bool throws_;
};

TEST_F(RequestContextTest, AWaitCheckEndsHandedOverWorkAsACancellation) {
  Runtime runtime;
  auto pool = new_blocking_pool(2);
  for (bool throws : {false, true}) {
    SecondCallEnds check(throws);
    // Installs the check for this thread's waits for the rest of this iteration.
    ScopedWaitCheck installed(check);
    RequestContext context = begin_ok();
    auto registered = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Result<BlockingPermit> permit = acquire_blocking_permit(*pool, context);
    ASSERT_TRUE(permit.ok());
    // Only the check can interrupt this work.
    JoinHandle<Result<int>> handle = runtime.spawn_blocking(
        [work = InterruptibleWork{context.control(), std::move(permit).value(), false, registered, ended},
         lease = take_operation_lease(context)]() mutable { return work(); });
    while (!registered->load()) std::this_thread::yield();
    if (throws) {
      // The throwing check escapes the wait, yet the work is still interrupted and awaited before
      // that happens, as the asserts below show.
      EXPECT_THROW(static_cast<void>(await_blocking_task(std::move(handle), context)), std::runtime_error);
    } else {
      expect_error(await_blocking_task(std::move(handle), context), ErrorKind::Cancelled, kCancelledText);
    }
    // Exactly two checks run: one lets the wait go on, and one ends it.
    EXPECT_EQ(check.calls, 2);
    EXPECT_TRUE(ended->load()) << "the work ended before the wait did";
    EXPECT_EQ(request_outcome(*context.control()), RequestOutcome::Cancelled);
    EXPECT_EQ(pool->available_permits(), 2U);
    if (!throws) {
      // A later wait of the call that would block ends at once, without another check.
      BlockingPermit first = *acquire_blocking_permit(*pool);
      BlockingPermit second = *acquire_blocking_permit(*pool);
      // Both permits are taken, so this acquire would have to wait, but the request is already
      // Cancelled and fails without calling the check again.
      expect_error(acquire_blocking_permit(*pool, context), ErrorKind::Cancelled, kCancelledText);
      EXPECT_EQ(check.calls, 2);
    }
    context.disarm_drop_guard();
  }
}

TEST_F(RequestContextTest, JobThatThrowsBecomesBlockingTaskFailed) {
  Runtime runtime;
  RequestContext context = begin_ok();
  // A job that throws is reported as Internal, with the exception text kept in the source.
  Result<int> controlled = await_blocking_task(
      runtime.spawn_blocking([]() -> Result<int> { throw InvariantFailure("lost track of the lease"); }),
      context);
  expect_error(controlled, ErrorKind::Internal, "blocking engine task failed");
  ASSERT_NE(controlled.error().source(), nullptr);
  EXPECT_EQ(controlled.error().source()->display(), "task failed: lost track of the lease");

  // A thrown value that is not an exception is also caught, and join_blocking_task reports it the
  // same way.
  Result<int> plain = join_blocking_task(runtime.spawn_blocking([]() -> Result<int> { throw 1; }));
  expect_error(plain, ErrorKind::Internal, "blocking engine task failed");
}

}  // namespace
}  // namespace quorvel
