/*
 * Drives the execute, query and scatter-shard request jobs against two pooled shards and checks
 * what each leaves behind. Every execute or query job takes a shard-0 lease plus a schema
 * admission, an engine operation, the session lock and the single blocking permit, and
 * expect_released checks that all of them are back afterwards. The idle list and the storage's
 * opened counter show whether a job's connection was reused, replaced or closed. Further tests
 * cover session binding, cached read-only checks, reserved objects, corruption and a shard
 * migrated by another process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "runtime/async_mutex.h"
#include "sqlite/statement_execution.h"
#include "storage/pool_fixture.h"
#include "storage/request_job.h"
#include "storage/shard_metadata.h"

namespace quorvel {
namespace {

using test_support::PoolTest;
using test_support::session;
using SessionLock = AsyncMutex<int>::Guard;

class RequestJobTest : public PoolTest {
 protected:
  // Two shards with two connections each; expect_released relies on that 2 for both the connection
  // and the admission permits.
  void SetUp() override { make_pools(2, 2, 0); }

  // Every execute and query helper runs on shard 0 under the given session's lease.
  ShardRequestWork work(std::uint64_t session_id, std::string sql, std::vector<SqlValue> params = {}) {
    Result<ConnectionLease> lease = acquire(0, session(session_id));
    if (!lease.ok()) throw std::runtime_error(lease.error().diagnostic());
    return ShardRequestWork{std::move(lease).value(), control(), std::move(sql), std::move(params)};
  }
  RequestJobHolds<SessionLock> holds() {
    // try_acquire must succeed here: blocking_ has one permit, so every earlier job must have
    // returned it.
    return RequestJobHolds<SessionLock>{admit_schema_operation(gate_).value(),
                                        admit_engine_operation(lifecycle_).value(), session_mutex_->lock(),
                                        std::move(*blocking_->try_acquire().permit)};
  }
  Result<std::uint64_t> execute(std::uint64_t session_id, std::string sql) {
    return run_execute_job(ExecuteJob<SessionLock>{work(session_id, std::move(sql)), holds()});
  }
  Result<ResultSet> query(std::uint64_t session_id, std::string sql) {
    return run_query_job(QueryJob<SessionLock>{work(session_id, std::move(sql)), 100, 1 << 20, holds()});
  }
  // One shard's read of a scatter: it holds only its lease, its control and a blocking permit.
  Result<ResultSet> scatter_read(ShardIndex shard, std::string sql, const ScatterReadShare& share,
                                 std::shared_ptr<RequestControl> shard_control = control()) {
    Result<ConnectionLease> lease = acquire(shard, session(1));
    if (!lease.ok()) throw std::runtime_error(lease.error().diagnostic());
    return run_scatter_shard_job(ScatterShardJob{std::move(lease).value(), std::move(shard_control),
                                                 std::make_shared<const std::string>(std::move(sql)),
                                                 std::make_shared<const std::vector<SqlValue>>(), share,
                                                 std::move(*blocking_->try_acquire().permit)});
  }
  void expect_released() {
    EXPECT_EQ(gate_->admitted(), 0u);
    // A zero wait succeeds only if no engine operation is still admitted.
    EXPECT_EQ(lifecycle_->wait_operations_drained(std::chrono::nanoseconds(0)), DrainResult::Drained);
    EXPECT_TRUE(session_mutex_->try_lock().has_value());
    EXPECT_EQ(blocking_->available_permits(), 1u);
    EXPECT_EQ(pools_[0]->connections()->available_permits(), 2u);
    EXPECT_EQ(pools_[0]->admission()->available_permits(), 2u);
  }

  std::shared_ptr<SchemaGate> gate_ = std::make_shared<SchemaGate>();
  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  std::shared_ptr<AsyncMutex<int>> session_mutex_ = AsyncMutex<int>::create(0);
  std::shared_ptr<FairSemaphore> blocking_ = FairSemaphore::create(1);
};

// The second job reuses the connection the first one returned: one idle connection, one open.
TEST_F(RequestJobTest, JobsReleaseEverythingBeforeTheyReturn) {
  Result<std::uint64_t> inserted = execute(1, "INSERT INTO t (v) VALUES ('a'), ('b')");
  ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
  EXPECT_EQ(*inserted, 2u);
  expect_released();
  Result<ResultSet> rows = query(1, "SELECT v FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  EXPECT_EQ(rows->row_count(), 2u);
  expect_released();
  EXPECT_EQ(idle_count(0), 1u);
  EXPECT_EQ(storage_->opened, 1);
}

TEST_F(RequestJobTest, StatementsThatLeaveATransactionOpenAreRolledBackAndRefused) {
  for (const char* sql : {"BEGIN", "SAVEPOINT s", "BEGIN IMMEDIATE"}) {
    Result<std::uint64_t> executed = execute(1, sql);
    // Each form leaves a transaction open after it runs, so execute rolls it back and refuses it.
    ASSERT_FALSE(executed.ok()) << sql;
    EXPECT_EQ(executed.error().kind(), ErrorKind::Unsupported) << sql;
    EXPECT_EQ(executed.error().diagnostic(), kSessionStatementRefused);
    // BEGIN IMMEDIATE is not read-only, so query refuses it before it runs.
    Result<ResultSet> queried = query(1, sql);
    ASSERT_FALSE(queried.ok()) << sql;
    EXPECT_EQ(queried.error().kind(),
              std::string_view(sql) == "BEGIN IMMEDIATE" ? ErrorKind::InvalidQuery : ErrorKind::Unsupported)
        << sql;
    expect_released();
    // The refused connection is closed rather than pooled, so nothing is idle after each round.
    EXPECT_EQ(idle_count(0), 0u) << sql;
  }
  // Nothing is left locked: a later write commits.
  EXPECT_EQ(*execute(1, "INSERT INTO t (v) VALUES ('after')"), 1u);
  // A separate raw connection sees exactly one row, so that write committed and nothing from the
  // refused statements remains.
  SqliteConnection raw = storage_->open_raw(0);
  Result<SqliteStatement> count = raw.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok() && count->step().value());
  EXPECT_EQ(count->column_int64(0), 1);
}

TEST_F(RequestJobTest, ConstraintFailuresKeepTheConnection) {
  // v is UNIQUE in the fixture table, so a second 'a' violates it.
  ASSERT_TRUE(execute(1, "INSERT INTO t (v) VALUES ('a')").ok());
  Result<std::uint64_t> duplicate = execute(1, "INSERT INTO t (v) VALUES ('a')");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::UniqueViolation);
  expect_released();
  // A constraint failure returns the connection to the pool, and no second connection is opened.
  EXPECT_EQ(idle_count(0), 1u);
  EXPECT_EQ(storage_->opened, 1);
}

TEST_F(RequestJobTest, TextWithoutAStatementIsRefusedAndKeepsTheConnection) {
  // Empty text, a comment, a bare semicolon and a comment with a semicolon all contain no
  // statement.
  for (const char* sql : {"", "  -- a comment", ";", " /* c */ ; \n"}) {
    Result<std::uint64_t> executed = execute(1, sql);
    Result<ResultSet> queried = query(1, sql);
    ASSERT_FALSE(executed.ok() || queried.ok()) << sql;
    for (const EngineError* error : {&executed.error(), &queried.error()}) {
      EXPECT_EQ(error->kind(), ErrorKind::InvalidArgument) << sql;
      EXPECT_EQ(error->diagnostic(), kNoStatementText) << sql;
    }
  }
  expect_released();
  EXPECT_EQ(idle_count(0), 1u);
  EXPECT_EQ(storage_->opened, 1);
}

TEST_F(RequestJobTest, WritesMoveOffAConnectionBoundToAnotherSession) {
  ASSERT_TRUE(query(1, "SELECT 1").ok());  // the connection is now bound to session 1
  ASSERT_EQ(storage_->opened, 1);
  ASSERT_TRUE(query(2, "SELECT v FROM t").ok());  // a read uses it as it is
  EXPECT_EQ(storage_->opened, 1);
  // A write on a connection bound to session 1 moves to a newly opened connection, which then
  // records session 2 as both last writer and bound owner.
  EXPECT_EQ(*execute(2, "INSERT INTO t (v) VALUES ('b')"), 1u);  // a write gets a fresh one
  EXPECT_EQ(storage_->opened, 2);
  // Only one connection is idle afterwards, and the checks below show it is the one session 2
  // wrote on.
  EXPECT_EQ(idle_count(0), 1u);
  {
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(*pools_[0]);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(pools_[0]->idle()[0]->last_writer, session(2));
    EXPECT_EQ(pools_[0]->idle()[0]->bound_owner, session(2));
  }
  // A statement that does not even prepare also moves, then fails there with its own error.
  Result<std::uint64_t> broken = execute(1, "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(storage_->opened, 3);
  expect_released();
}

TEST_F(RequestJobTest, TheWriteCheckOnAnotherSessionsConnectionRunsOncePerText) {
  ASSERT_TRUE(query(1, "SELECT 1").ok());  // bound to session 1
  auto known_read_only = [&] {
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(*pools_[0]);
    EXPECT_TRUE(guard.ok());
    EXPECT_EQ(pools_[0]->idle().size(), 1u);
    // read_only_statements holds the texts already confirmed read-only on this connection.
    return pools_[0]->idle()[0]->read_only_statements.size();
  };
  EXPECT_EQ(known_read_only(), 0u);  // its own owner's requests need no check
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(query(2, "SELECT v FROM t").ok());
  // Three runs of the same text add one entry, so the check ran once and its result was reused.
  EXPECT_EQ(known_read_only(), 1u);
  ASSERT_TRUE(query(2, "SELECT k FROM t").ok());
  // A different text needs its own check.
  EXPECT_EQ(known_read_only(), 2u);
  EXPECT_EQ(storage_->opened, 1);
  // A write is still checked and moved, whatever reads came before.
  EXPECT_EQ(*execute(2, "INSERT INTO t (v) VALUES ('b')"), 1u);
  EXPECT_EQ(storage_->opened, 2);
  expect_released();
}

TEST(ReadOnlyStatements, KeepsTheMostRecentlyConfirmedTexts) {
  ReadOnlyStatements texts;
  // Fills to capacity; because the lookup below refreshes SELECT 0, the next remember evicts
  // SELECT 1 instead.
  for (std::size_t i = 0; i < ReadOnlyStatements::kCapacity; ++i) texts.remember("SELECT " + std::to_string(i));
  EXPECT_TRUE(texts.contains("SELECT 0"));  // now the most recent
  texts.remember("SELECT new");
  EXPECT_EQ(texts.size(), ReadOnlyStatements::kCapacity);
  EXPECT_TRUE(texts.contains("SELECT 0"));
  EXPECT_FALSE(texts.contains("SELECT 1"));  // the least recent went first
  EXPECT_TRUE(texts.contains("SELECT new"));
  // Lookups match whole texts: SELECT is not found even though it begins every entry.
  EXPECT_FALSE(texts.contains("SELECT"));
}

TEST_F(RequestJobTest, RequestSqlStaysAwayFromReservedObjectsAndSchema) {
  // The reserved table is refused whatever the case of its name, with a column-level diagnostic.
  for (const char* sql : {"SELECT * FROM quorvel_shard_metadata", "SELECT * FROM QUORVEL_SHARD_METADATA"}) {
    Result<ResultSet> read = query(1, sql);
    ASSERT_FALSE(read.ok()) << sql;
    EXPECT_EQ(read.error().kind(), ErrorKind::PermissionDenied) << sql;
    EXPECT_EQ(read.error().diagnostic(), "access to quorvel_shard_metadata.singleton is prohibited");
  }
  for (const char* sql : {"CREATE TABLE u (x)", "DROP TABLE t", "CREATE INDEX i ON t (v)",
                          "DELETE FROM quorvel_shard_metadata", "CREATE TEMP TABLE quorvel_x (a)",
                          "PRAGMA user_version=7"}) {
    Result<std::uint64_t> changed = execute(1, sql);
    ASSERT_FALSE(changed.ok()) << sql;
    EXPECT_EQ(changed.error().kind(), ErrorKind::PermissionDenied) << sql;
    EXPECT_EQ(changed.error().diagnostic(), "not authorized");
  }
  expect_released();
  EXPECT_EQ(idle_count(0), 1u);  // a refusal leaves the connection reusable
  EXPECT_EQ(storage_->opened, 1);
}

TEST_F(RequestJobTest, DataCorruptionMarksTheDatabaseDegraded) {
  // With corrupt set, validation of the job's connection fails with data corruption, which must
  // also mark the database degraded.
  storage_->corrupt = true;
  Result<std::uint64_t> result = execute(1, "INSERT INTO t (v) VALUES ('a')");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::DataCorruption);
  EXPECT_GE(storage_->degraded_marks, 1);
  expect_released();
}

// Another connection writes the shard at the same generation: the pooled connection verifies
// it once (its read of the generation is not the client's restricted pragma) and stays.
TEST_F(RequestJobTest, AWriteOfAnotherConnectionKeepsAPooledConnectionAtItsGeneration) {
  ASSERT_TRUE(query(1, "SELECT v FROM t").ok());
  // A separate connection commits a row at the same user_version, so the shard changes without a
  // migration.
  ASSERT_TRUE(storage_->open_raw(0).execute_batch("INSERT INTO t (v) VALUES ('elsewhere')").ok());
  Result<ResultSet> rows = query(1, "SELECT v FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  // The pooled connection's query sees the other connection's row.
  EXPECT_EQ(rows->row_count(), 1u);
  ASSERT_TRUE(execute(1, "INSERT INTO t (v) VALUES ('here')").ok());
  expect_released();
  EXPECT_EQ(idle_count(0), 1u);
  EXPECT_EQ(storage_->opened, 1);
}

// Another process migrates shard 0 under its pooled connection (a column and a raised
// user_version): each request refuses as a newly opened connection would, naming the shard,
// writes nothing, and the connection is closed instead of pooled.
TEST_F(RequestJobTest, APooledConnectionOfAShardMigratedElsewhereRefusesAndIsClosed) {
  // Turns any job result into its error, or nothing when it succeeded, so the four requests share
  // one check.
  auto failure = [](const auto& result) { return result.ok() ? std::nullopt : std::optional(result.error()); };
  const std::function<std::optional<EngineError>()> requests[] = {
      [&] { return failure(query(1, "SELECT * FROM t")); },
      [&] { return failure(execute(1, "INSERT INTO t (v) VALUES ('x')")); },
      [&] { return failure(execute(1, "INSERT INTO t (v, w) VALUES ('x', 1)")); },
      [&] { return failure(scatter_read(0, "SELECT * FROM t", new_scatter_read_budget(10, 1 << 20))); },
  };
  const EngineError newer = newer_shard_generation_error(0);
  SqliteConnection other = storage_->open_raw(0);
  for (const auto& request : requests) {
    // Each round starts with a verified connection idle, so the request below gets the pooled one.
    ASSERT_TRUE(query(1, "SELECT * FROM t").ok());
    ASSERT_EQ(idle_count(0), 1u);
    // user_version 2 is above the fixture's generation 1.
    ASSERT_TRUE(other.execute_batch("ALTER TABLE t ADD COLUMN w; PRAGMA user_version = 2").ok());
    std::optional<EngineError> refused = request();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), newer.kind());
    EXPECT_EQ(refused->diagnostic(), newer.diagnostic());
    expect_released();
    EXPECT_EQ(idle_count(0), 0u);
    // The migration is undone so the next round's query opens at generation 1 again.
    ASSERT_TRUE(other.execute_batch("ALTER TABLE t DROP COLUMN w; PRAGMA user_version = 1").ok());
  }
  Result<SqliteStatement> count = other.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok() && count->step().ok());
  // No round wrote a row, including the insert naming w while that column existed.
  EXPECT_EQ(count->column_int64(0), 0);
  // A shard at a newer generation is not treated as corruption, so nothing is marked degraded.
  EXPECT_EQ(storage_->degraded_marks, 0);
}

TEST_F(RequestJobTest, ScatterShardJobsShareOneBudgetAndReleaseTheirPlaces) {
  ASSERT_TRUE(execute(1, "INSERT INTO t (v) VALUES ('a'), ('b')").ok());
  // The shared budget allows 3 rows: the first read takes 2, and the second, which would push the
  // total past 3, fails.
  const ScatterReadShare share = new_scatter_read_budget(3, 1 << 20);
  Result<ResultSet> first = scatter_read(0, "SELECT v FROM t ORDER BY k", share);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->row_count(), 2u);
  expect_released();
  Result<ResultSet> second = scatter_read(0, "SELECT v FROM t ORDER BY k", share);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().diagnostic(), kRowLimitExceeded);
  expect_released();
  EXPECT_EQ(idle_count(0), 1u);  // a limit failure leaves the connection reusable
}

// A control cancelled before the job starts makes the job fail as Cancelled, and the job finishes
// that control, so a later interruption is no longer recorded.
TEST_F(RequestJobTest, ScatterShardJobFinishesItsOwnControl) {
  std::shared_ptr<RequestControl> cancelled = control();
  record_interruption(*cancelled, RequestOutcome::Cancelled);
  Result<ResultSet> read = scatter_read(1, "SELECT v FROM t", new_scatter_read_budget(10, 1 << 20), cancelled);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(record_interruption(*cancelled, RequestOutcome::DeadlineElapsed));  // finished
  EXPECT_EQ(blocking_->available_permits(), 1u);
  // Shard 1's connection permits are back after the cancelled job.
  EXPECT_EQ(pools_[1]->connections()->available_permits(), 2u);

  storage_->corrupt = true;
  Result<ResultSet> corrupt = scatter_read(1, "SELECT v FROM t", new_scatter_read_budget(10, 1 << 20));
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().kind(), ErrorKind::DataCorruption);
  EXPECT_GE(storage_->degraded_marks, 1);
  // The corrupt read also returns shard 1's admission permit.
  EXPECT_EQ(pools_[1]->admission()->available_permits(), 2u);
}

}  // namespace
}  // namespace quorvel
