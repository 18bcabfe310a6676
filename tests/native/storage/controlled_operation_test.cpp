/*
 * Tests how one statement runs under a request's control. run_controlled_operation and its execute
 * and query forms install a cancellable busy handler and a progress hook for that one operation
 * only. Afterwards they restore the connection's 5000 ms busy timeout. A request already
 * interrupted before the call runs nothing and keeps its connection pooled. A deadline or
 * cancellation that stops a running statement retires the connection, and the pool opens a fresh
 * one for the next request. The last two tests cover take_idle_or_open_connection's validation
 * step: corruption and interruption during it are reported differently.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "storage/controlled_operation.h"
#include "storage/pool_fixture.h"
#include "storage/request_job.h"

namespace quorvel {
namespace {

using test_support::PoolTest;
using test_support::session;

// Never produces a row: only the progress hook can stop it.
constexpr std::string_view kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

// Reads the connection's busy timeout without leaving the pragma's restricted mark.
std::int64_t busy_timeout_of(PooledConnection& pooled) {
  const std::uint8_t restricted = pooled.flags.restricted_seen;
  Result<SqliteStatement> pragma = pooled.connection.prepare("PRAGMA busy_timeout");
  pooled.flags.restricted_seen = restricted;
  if (!pragma.ok() || !pragma->step().value()) return -1;
  return pragma->column_int64(0);
}

// The checked addition is dereferenced, so the span must fit in an Instant added to now.
Deadline after(std::chrono::milliseconds span) {
  return Deadline::at(*Instant::now().checked_add(Duration::from_millis(static_cast<std::uint64_t>(span.count()))));
}

class ControlledTest : public PoolTest {
 protected:
  void SetUp() override { make_pools(2, 2, 2); }

  // Leases a shard 0 connection for session 1, with empty parameters. A failed lease throws, which
  // fails the test.
  ShardRequestWork work(std::string sql, std::shared_ptr<RequestControl> request_control) {
    Result<ConnectionLease> lease = acquire(0, session(1));
    if (!lease.ok()) throw std::runtime_error(lease.error().diagnostic());
    return ShardRequestWork{std::move(lease).value(), std::move(request_control), std::move(sql), {}};
  }
};

// Attempts 0 to 9 wait 1 ms, 10 to 19 wait 5 ms, and from 20 on (checked up to 1000) 10 ms.
TEST(BusyHandler, BacksOffOneFiveTenMilliseconds) {
  for (auto [n, ms] : {std::pair{0, 1}, std::pair{9, 1}, std::pair{10, 5}, std::pair{19, 5}, std::pair{20, 10},
                       std::pair{1000, 10}}) {
    EXPECT_EQ(busy_backoff(n).count(), ms) << n;
  }
}

// The handler returns 0 (give up) with no operation armed, 1 (retry) while an armed request is
// live, and 0 again once that request records an interruption. Disarming at the end clears the
// armed state for later tests.
TEST(BusyHandler, GivesUpOutsideAnOperationAndOnceInterrupted) {
  EXPECT_EQ(cancellable_busy_handler(nullptr, 0), 0);
  RequestControl control(Deadline::never());
  arm_controlled_operation(control);
  EXPECT_EQ(cancellable_busy_handler(nullptr, 0), 1);
  record_interruption(control, RequestOutcome::Cancelled);
  EXPECT_EQ(cancellable_busy_handler(nullptr, 0), 0);
  disarm_controlled_operation();
}

// Once the operation returns, the timeout is restored, no control stays armed and the lease is
// untainted, so ending it puts the connection back on the idle list.
TEST_F(ControlledTest, HooksLiveOnlyForTheOperation) {
  ConnectionLease lease = filled(0, session(1));
  ASSERT_EQ(busy_timeout_of(*lease.pooled), 5000);
  Result<std::int64_t> inside = run_controlled_operation(lease, control(), [](PooledConnection& pooled) {
    return Result<std::int64_t>(busy_timeout_of(pooled));
  });
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, 0);  // the cancellable handler replaced the timeout
  EXPECT_EQ(busy_timeout_of(*lease.pooled), 5000);
  EXPECT_EQ(lease.armed_control, nullptr);
  EXPECT_FALSE(lease.tainted);
  lease.end();
  EXPECT_EQ(idle_count(0), 1u);
}

// Cancelled before the call, the execute form arms nothing: the timeout is unchanged, the lease
// stays untainted and the connection returns idle.
TEST_F(ControlledTest, AlreadyInterruptedRequestRunsNothingAndKeepsTheConnection) {
  ConnectionLease lease = filled(0, session(1));
  auto cancelled = control();
  record_interruption(*cancelled, RequestOutcome::Cancelled);
  Result<std::uint64_t> result = run_controlled_execute(lease, cancelled, "INSERT INTO t (v) VALUES ('x')", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(result.error().diagnostic(), "the request was cancelled before the operation completed");
  EXPECT_FALSE(lease.tainted);
  EXPECT_EQ(busy_timeout_of(*lease.pooled), 5000);
  lease.end();
  EXPECT_EQ(idle_count(0), 1u);
  // A deadline zero milliseconds from now has already passed when the query form checks it, so it
  // fails with DeadlineExceeded before running.
  auto expired = control(after(std::chrono::milliseconds(0)));
  ConnectionLease next = filled(0, session(1));
  Result<ResultSet> late = run_controlled_query(next, expired, "SELECT 1", {}, 10, 1000);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(late.error().diagnostic(), "the request deadline elapsed");
}

// Only the progress hook can end the endless query, here at 100 ms. The connection is retired
// rather than returned, yet both connection permits are free again, so the next request opens a
// fresh connection that then stays idle.
TEST_F(ControlledTest, DeadlineStopsAnEndlessStatementAndRetiresItsConnection) {
  { ConnectionLease warm = filled(0, session(1)); }  // one idle connection to be taken
  ShardRequestWork request = work(std::string(kEndlessQuery), control(after(std::chrono::milliseconds(100))));
  Result<ResultSet> result = run_query_work(request, 10, 1 << 20);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::DeadlineExceeded) << result.error().debug();
  EXPECT_EQ(idle_count(0), 0u);
  EXPECT_EQ(pools_[0]->connections()->available_permits(), 2u);
  // The pool goes on serving with a fresh connection.
  ShardRequestWork next = work("SELECT 1", control());
  EXPECT_TRUE(run_query_work(next, 10, 1 << 20).ok());
  EXPECT_EQ(idle_count(0), 1u);
}

// Another thread cancels after 100 ms while the query runs. The cancellation is reported as
// Cancelled, and the interrupted connection is retired.
TEST_F(ControlledTest, CancellationInterruptsARunningStatement) {
  auto request_control = control();
  ShardRequestWork request = work(std::string(kEndlessQuery), request_control);
  std::thread canceller([request_control] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record_interruption(*request_control, RequestOutcome::Cancelled);
  });
  Result<ResultSet> result = run_query_work(request, 10, 1 << 20);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled) << result.error().debug();
  EXPECT_EQ(result.error().diagnostic(), "the request was cancelled before the operation completed");
  EXPECT_EQ(idle_count(0), 0u);
}

// BEGIN IMMEDIATE on a raw connection holds shard 0's write lock, so the INSERT waits in the busy
// handler. The 300 ms deadline must end that wait in well under four seconds, which the 5000 ms
// busy timeout alone would not. Rolling back releases the lock.
TEST_F(ControlledTest, DeadlineEndsALockWaitLongBeforeTheBusyBudget) {
  SqliteConnection holder = storage_->open_raw(0);
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE").ok());
  ShardRequestWork request = work("INSERT INTO t (v) VALUES ('x')", control(after(std::chrono::milliseconds(300))));
  const auto started = std::chrono::steady_clock::now();
  Result<std::uint64_t> result = run_execute_work(request);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::DeadlineExceeded) << result.error().debug();
  EXPECT_LT(waited, std::chrono::seconds(4));
  ASSERT_TRUE(holder.execute_batch("ROLLBACK").ok());
}

// Validation of the taken connection fails as DataCorruption. The shard is marked degraded exactly
// once, and the lease is left holding no connection.
TEST_F(ControlledTest, FailedValidationClosesTheConnectionAndMarksDamage) {
  storage_->corrupt = true;
  Result<ConnectionLease> lease = acquire(0, session(1));
  ASSERT_TRUE(lease.ok());
  Status taken = take_idle_or_open_connection(*lease, control());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(storage_->degraded_marks, 1);
  EXPECT_FALSE(lease->holds_connection());
}

// Cancellation recorded from inside validation is reported as Cancelled, and no degraded mark is
// left, so the interruption takes precedence over the validation outcome.
TEST_F(ControlledTest, InterruptionDuringValidationWins) {
  auto request_control = control();
  storage_->during_validation = [request_control] {
    record_interruption(*request_control, RequestOutcome::Cancelled);
  };
  Result<ConnectionLease> lease = acquire(0, session(1));
  ASSERT_TRUE(lease.ok());
  Status taken = take_idle_or_open_connection(*lease, request_control);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(storage_->degraded_marks, 0);
}

}  // namespace
}  // namespace quorvel
