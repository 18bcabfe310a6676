/*
 * Tests the time and cancellation pieces a wait is built from. Instant and Duration additions
 * carry nanoseconds and refuse overflow, and until() clamps to a cap. Deadline compares
 * inclusively. A CancellationToken's cancel succeeds only once and wakes every registered waiter.
 * ControlledWait races a step's poll against a deadline and two tokens: a ready step beats every
 * interruption, ready interruptions are tried from a random starting point, and otherwise the wait
 * parks until a cancel or the deadline ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/controlled_wait.h"
#include "runtime/instant.h"

namespace quorvel {
namespace {

// Largest seconds value, used to drive additions right to the overflow edge.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

TEST(Instant, CheckedAddCarriesAndRefusesOverflow) {
  Instant base(10, 999'999'999);
  // 10 s + 999,999,999 ns plus 1 ns carries into 11 s + 0 ns.
  EXPECT_EQ(base.checked_add(Duration(0, 1)), Instant(11, 0));
  EXPECT_EQ(Instant(kMaxSeconds - 1, 0).checked_add(Duration(1, 0)), Instant(kMaxSeconds, 0));
  // One nanosecond past the largest representable instant gives an empty result, not a wrapped
  // value.
  EXPECT_FALSE(Instant(kMaxSeconds, 999'999'999).checked_add(Duration(0, 1)));
  EXPECT_FALSE(Instant(1, 0).checked_add(Duration(std::numeric_limits<std::uint64_t>::max(), 0)));
  // The largest millisecond count a caller can pass still fits.
  EXPECT_TRUE(Instant::now().checked_add(Duration::from_millis(std::numeric_limits<std::uint64_t>::max())));
}

TEST(Instant, DurationConversions) {
  Duration millis = Duration::from_millis(12'345);
  EXPECT_EQ(millis.seconds(), 12U);
  EXPECT_EQ(millis.nanos(), 345'000'000U);
  EXPECT_TRUE(Duration::from_chrono(std::chrono::nanoseconds(-5)).is_zero());
  // Nanoseconds of a second or more are folded into seconds: 1 s + 2.5e9 ns becomes 3 s with 0.5e9
  // ns left over.
  EXPECT_EQ(Duration(1, 2'500'000'000U).seconds(), 3U);
  // until() never goes negative and never exceeds the given cap: a past target gives zero, and a
  // far one gives kMaxSingleWait.
  EXPECT_EQ(Instant(5, 0).until(Instant(4, 0), kMaxSingleWait), std::chrono::nanoseconds::zero());
  EXPECT_EQ(Instant(5, 0).until(Instant(kMaxSeconds, 0), kMaxSingleWait), kMaxSingleWait);
  // (6 s, 100 ns) − (5 s, 900 ns) = 1e9 − 800 = 999,999,200 ns, which borrows across the seconds
  // boundary.
  EXPECT_EQ(Instant(5, 900).until(Instant(6, 100), kMaxSingleWait), std::chrono::nanoseconds(999'999'200));
}

TEST(Deadline, EqualInstantCountsAsReachedAndNeverIsNever) {
  Instant at(100, 5);
  // Reaching the exact deadline instant counts as reached.
  EXPECT_TRUE(Deadline::at(at).reached(at));
  EXPECT_FALSE(Deadline::at(at).reached(Instant(100, 4)));
  EXPECT_FALSE(Deadline::never().reached(Instant(kMaxSeconds, 0)));
  // A past deadline allows no waiting, and a deadline of never waits at most one capped slice.
  EXPECT_EQ(Deadline::at(Instant(0, 0)).wait_budget(), std::chrono::nanoseconds::zero());
  EXPECT_EQ(Deadline::never().wait_budget(), kMaxSingleWait);
}

TEST(CancellationToken, CancelReturnsTrueExactlyOnceAcrossThreads) {
  // Twenty rounds of eight threads give the race many chances to overlap.
  for (int round = 0; round < 20; ++round) {
    CancellationToken token = new_cancellation_token();
    std::atomic<int> winners = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The token is captured by value, yet the original token reports cancelled afterwards, so
      // copies share one cancellation state.
      threads.emplace_back([&winners, token]() mutable {
        if (cancel_token(token)) ++winners;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(is_token_cancelled(token));
    EXPECT_FALSE(cancel_token(token));
  }
}

TEST(CancellationToken, CancelWakesEveryWaiterIncludingOneRegisteredAfterwards) {
  CancellationToken token;
  std::atomic<int> registered = 0;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&] {
      Parker parker;
      CancellationWait wait(token, parker);
      ++registered;
      park_until_ready(parker, wait);
      ++woken;
    });
  }
  while (registered.load() < 6) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0);
  EXPECT_TRUE(token.cancel());
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 6);

  // Registered after the cancel: complete at once, and the parker holds a wake-up.
  Parker parker;
  CancellationWait late(token, parker);
  // A wait that registers after the cancel is ready at once.
  EXPECT_TRUE(late.poll());
  // This park returns only because registration left a wake-up in the parker; without it the test
  // would hang.
  parker.park();
}

// A step whose readiness the test sets.
struct FlagStep {
  explicit FlagStep(bool ready) : ready(ready) {}
  bool poll() const { return ready; }
  bool ready;
};

TEST(ControlledWait, ReadyStepWinsOverEveryReadyInterruption) {
  CancellationToken first;
  CancellationToken second;
  first.cancel();
  second.cancel();
  for (int i = 0; i < 200; ++i) {
    // The deadline is past and both tokens are cancelled; 200 tries cover the random starting
    // points, and a ready step must win from every one of them.
    ControlledWait wait(Deadline::at(Instant(0, 0)), first, second);
    FlagStep step(true);
    EXPECT_EQ(wait.race(step), std::nullopt);
  }
}

TEST(ControlledWait, ReportsWhatTheWatchSees) {
  CancellationToken quiet;
  CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    Deadline deadline;
    const CancellationToken* first;
    const CancellationToken* second;
    WaitInterruption expected;
  };
  Deadline past = Deadline::at(Instant(0, 0));
  // Each case has exactly one ready interruption, so the result does not depend on which event is
  // checked first.
  for (const Case& c : {Case{Deadline::never(), &cancelled, &quiet, WaitInterruption::Cancelled},
                        Case{Deadline::never(), &quiet, &cancelled, WaitInterruption::Cancelled},
                        Case{past, &quiet, &quiet, WaitInterruption::DeadlineElapsed}}) {
    ControlledWait wait(c.deadline, *c.first, *c.second);
    FlagStep step(false);
    EXPECT_EQ(wait.race(step), c.expected);
  }
}

TEST(ControlledWait, StartsFromARandomEventSoBothOutcomesOccur) {
  CancellationToken cancelled;
  cancelled.cancel();
  bool saw_cancelled = false;
  bool saw_deadline = false;
  for (int i = 0; i < 500 && !(saw_cancelled && saw_deadline); ++i) {
    // Both interruptions are ready, so a fixed check order would only ever report one of them; the
    // loop stops early once both have been seen.
    ControlledWait wait(Deadline::at(Instant(0, 0)), cancelled, cancelled);
    // poll_watch checks only the deadline and the tokens, with no step.
    std::optional<WaitInterruption> seen = wait.poll_watch();
    ASSERT_TRUE(seen);
    (*seen == WaitInterruption::Cancelled ? saw_cancelled : saw_deadline) = true;
  }
  EXPECT_TRUE(saw_cancelled);
  EXPECT_TRUE(saw_deadline);
}

TEST(ControlledWait, CancelFromAnotherThreadEndsAParkedWait) {
  CancellationToken first;
  CancellationToken second;
  // The cancel comes 5 ms later, by which time the race has most likely parked, so it must be
  // woken.
  std::thread canceller([&second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second.cancel();
  });
  ControlledWait wait(Deadline::never(), first, second);
  FlagStep step(false);
  EXPECT_EQ(wait.race(step), WaitInterruption::Cancelled);
  canceller.join();
}

TEST(ControlledWait, DeadlineEndsAParkedWait) {
  CancellationToken first;
  CancellationToken second;
  // The deadline is 10 ms ahead; the dereference relies on that addition fitting.
  ControlledWait wait(Deadline::at(*Instant::now().checked_add(Duration::from_millis(10))), first, second);
  FlagStep step(false);
  EXPECT_EQ(wait.race(step), WaitInterruption::DeadlineElapsed);
}

}  // namespace
}  // namespace quorvel
