/*
 * Tests RequestControl, the shared record of how a request ended. The first record_interruption
 * wins and runs any registered interrupt callback once. Later recordings are ignored, and so are
 * any made after finish_request. register_interrupt_callback and clear_interrupt_callback return
 * any outcome already recorded, and reads such as is_request_interrupted record DeadlineElapsed
 * themselves once the deadline has passed. finish_request maps an error from interrupted work to
 * the interruption's error, and RequestOptions build the starting deadline and token.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>

#include "control/request_control.h"
#include "control/request_options.h"

namespace quorvel {
namespace {

constexpr char kCancelledText[] = "the request was cancelled before the operation completed";
constexpr char kDeadlineText[] = "the request deadline elapsed";

// Defaults to no deadline, so only explicit recordings interrupt the control.
std::shared_ptr<RequestControl> new_control(Deadline deadline = Deadline::never()) {
  return std::make_shared<RequestControl>(deadline);
}

// An interrupt callback that counts its runs.
std::shared_ptr<InterruptCallback> counting_callback(std::shared_ptr<std::atomic<int>> runs) {
  // Each run increments the shared counter, so a test can tell apart zero, one and repeated runs.
  return make_interrupt_callback([runs = std::move(runs)] { ++*runs; });
}

TEST(RequestControl, FirstRecordingWinsAndRunsTheCallbackOnce) {
  auto control = new_control();
  auto runs = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(register_interrupt_callback(*control, counting_callback(runs)), RequestOutcome::None);
  // The first recording returns true and runs the callback; the second returns false and changes
  // nothing.
  EXPECT_TRUE(record_interruption(*control, RequestOutcome::Cancelled));
  EXPECT_FALSE(record_interruption(*control, RequestOutcome::DeadlineElapsed));
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(request_outcome(*control), RequestOutcome::Cancelled);
  EXPECT_TRUE(is_request_interrupted(*control));
  EXPECT_TRUE(interruption_probe(*control));
}

TEST(RequestControl, NothingIsRecordedAfterTheRequestFinished) {
  auto control = new_control();
  // Finishing the request closes the record, so a later cancellation is refused and the outcome
  // stays None.
  EXPECT_TRUE(finish_request(*control, Result<int>(1)).ok());
  EXPECT_FALSE(record_interruption(*control, RequestOutcome::Cancelled));
  EXPECT_EQ(request_outcome(*control), RequestOutcome::None);
}

TEST(RequestControl, RegisterAfterAnOutcomeInstallsNothing) {
  auto control = new_control();
  record_interruption(*control, RequestOutcome::DeadlineElapsed);
  auto runs = std::make_shared<std::atomic<int>>(0);
  // With an outcome already recorded, registration returns it and installs nothing, so the
  // callback never runs.
  EXPECT_EQ(register_interrupt_callback(*control, counting_callback(runs)), RequestOutcome::DeadlineElapsed);
  EXPECT_EQ(clear_interrupt_callback(*control), RequestOutcome::DeadlineElapsed);
  EXPECT_EQ(runs->load(), 0);
}

TEST(RequestControl, ReadersRecordAReachedDeadlineFirst) {
  auto registering = new_control(Deadline::at(Instant(0, 0)));
  auto runs = std::make_shared<std::atomic<int>>(0);
  // Registering after the deadline has passed records DeadlineElapsed instead of installing the
  // callback.
  EXPECT_EQ(register_interrupt_callback(*registering, counting_callback(runs)), RequestOutcome::DeadlineElapsed);
  EXPECT_EQ(runs->load(), 0);

  // A callback registered in time runs when a reader finds the deadline passed.
  auto reading = new_control(Deadline::at(*Instant::now().checked_add(Duration::from_millis(5))));
  EXPECT_EQ(register_interrupt_callback(*reading, counting_callback(runs)), RequestOutcome::None);
  // Spins until a read after the 5 ms deadline records the elapsed deadline, which also runs the
  // installed callback once.
  while (!is_request_interrupted(*reading)) {
  }
  EXPECT_EQ(request_outcome(*reading), RequestOutcome::DeadlineElapsed);
  EXPECT_EQ(runs->load(), 1);
}

TEST(RequestControl, ClearedCallbackIsNotRun) {
  auto control = new_control();
  auto runs = std::make_shared<std::atomic<int>>(0);
  register_interrupt_callback(*control, counting_callback(runs));
  // The callback is cleared before the recording, so the cancellation finds nothing to run.
  EXPECT_EQ(clear_interrupt_callback(*control), RequestOutcome::None);
  record_interruption(*control, RequestOutcome::Cancelled);
  EXPECT_EQ(runs->load(), 0);
}

TEST(FinishRequest, ReplacesErrorsAfterAnInterruptionExceptDataCorruption) {
  struct Case {
    RequestOutcome recorded;
    Result<int> result;
    ErrorKind kind;  // of the final error; ignored for a success
    const char* text;
  };
  // Only errors are replaced. Busy from interrupted work takes the recorded kind and fixed text,
  // DataCorruption is kept as it is, and a success passes through despite a Cancelled record. With
  // nothing recorded, Busy stays Busy.
  const Case cases[] = {
      {RequestOutcome::None, EngineError::busy("locked"), ErrorKind::Busy, "locked"},
      {RequestOutcome::Cancelled, EngineError::busy("interrupted"), ErrorKind::Cancelled, kCancelledText},
      {RequestOutcome::DeadlineElapsed, EngineError::busy("interrupted"), ErrorKind::DeadlineExceeded,
       kDeadlineText},
      {RequestOutcome::Cancelled, EngineError::data_corruption("bad page"), ErrorKind::DataCorruption,
       "bad page"},
      {RequestOutcome::Cancelled, Result<int>(3), ErrorKind::Internal, nullptr},
  };
  for (const Case& c : cases) {
    auto control = new_control();
    if (c.recorded != RequestOutcome::None) record_interruption(*control, c.recorded);
    Result<int> final_result = finish_request(*control, c.result);
    if (c.text == nullptr) {
      ASSERT_TRUE(final_result.ok());
      EXPECT_EQ(*final_result, 3);
      continue;
    }
    ASSERT_FALSE(final_result.ok());
    EXPECT_EQ(final_result.error().kind(), c.kind);
    EXPECT_EQ(final_result.error().diagnostic(), c.text);
  }
}

TEST(RequestDropGuard, ArmedGuardRecordsCancelledAndInterruptsTheWork) {
  auto control = new_control();
  auto runs = std::make_shared<std::atomic<int>>(0);
  register_interrupt_callback(*control, counting_callback(runs));
  { RequestDropGuard abandoned(control); }
  // Dropping the still-armed guard recorded Cancelled and ran the callback.
  EXPECT_EQ(request_outcome(*control), RequestOutcome::Cancelled);
  EXPECT_EQ(runs->load(), 1);

  auto finished = new_control();
  {
    RequestDropGuard guard(finished);
    // A disarmed guard records nothing when it is dropped.
    guard.disarm();
  }
  EXPECT_EQ(request_outcome(*finished), RequestOutcome::None);
}

TEST(RequestControl, CancelTokenCallbackCancelsItsToken) {
  CancellationToken scatter;
  auto control = new_control();
  // The callback cancels the given token whatever the interruption is, here an elapsed deadline.
  register_interrupt_callback(*control, cancel_token_callback(scatter));
  record_interruption(*control, RequestOutcome::DeadlineElapsed);
  EXPECT_TRUE(scatter.is_cancelled());
}

TEST(InterruptionError, HasTheDefinedKindsAndTextsWithoutSource) {
  EngineError cancelled = interruption_error(RequestOutcome::Cancelled);
  EXPECT_EQ(cancelled.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(cancelled.diagnostic(), kCancelledText);
  EXPECT_EQ(cancelled.source(), nullptr);
  EngineError deadline = interruption_error(RequestOutcome::DeadlineElapsed);
  EXPECT_EQ(deadline.kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(deadline.diagnostic(), kDeadlineText);
}

TEST(RequestOptions, TimeoutValidation) {
  // A zero timeout is rejected.
  Result<RequestOptions> zero = request_options_with_timeout(default_request_options(), Duration());
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(zero.error().diagnostic(), "request timeout must be greater than zero");

  // A timeout too large to add to the monotonic clock is rejected, not turned into a never
  // deadline.
  Result<RequestOptions> too_large = request_options_with_timeout(
      default_request_options(), Duration(std::numeric_limits<std::uint64_t>::max(), 0));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(too_large.error().diagnostic(), "request timeout is too large for the monotonic clock");

  Instant before = Instant::now();
  // One nanosecond is the smallest timeout accepted, and it yields a deadline later than the
  // instant read before the call.
  Result<RequestOptions> one_nano = request_options_with_timeout(default_request_options(), Duration(0, 1));
  ASSERT_TRUE(one_nano.ok());
  EXPECT_GT(*one_nano->deadline.instant(), before);
}

TEST(RequestOptions, FromCallArguments) {
  // Call arguments are a millisecond count and an optional token; zero milliseconds is rejected
  // just like a zero Duration.
  Result<RequestOptions> zero = request_options_from_call(0, std::nullopt);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().diagnostic(), "request timeout must be greater than zero");

  // Unlike a Duration of the maximum seconds, the largest millisecond count is accepted and still
  // yields a real deadline.
  Result<RequestOptions> huge = request_options_from_call(std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  ASSERT_TRUE(huge.ok());
  EXPECT_FALSE(huge->deadline.is_never());

  CancellationToken caller;
  Result<RequestOptions> shared = request_options_from_call(std::nullopt, caller);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(shared->deadline.is_never());
  EXPECT_TRUE(shared->token.same_as(caller)) << "the caller's token is shared, not copied";

  // With no caller token, a new token is made.
  Result<RequestOptions> fresh = request_options_from_call(1500, std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->token.same_as(caller));
}

}  // namespace
}  // namespace quorvel
