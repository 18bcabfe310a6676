/*
 * Tests the WAL checkpoint job over four pooled shards. Each checkpoint call parks until the
 * all-shards checkout holds a lease on every pool, then hands those leases, an engine admission, a
 * schema admission, the request control and the single blocking permit to run_checkpoint_job.
 * After each run, expect_released checks that every admission and permit came back. Idle counts
 * and storage_->opened show which pooled connections were kept, closed or never opened.
 */
#include <gtest/gtest.h>

#include "storage/pool_fixture.h"
#include "storage/wal_checkpoint.h"

namespace quorvel {
namespace {

using testing::PoolTest;

class CheckpointTest : public PoolTest {
 protected:
  void SetUp() override { make_pools(4, 1, 0); }

  // A checkout error is returned unchanged. The admissions are taken with value() and the permit
  // by dereferencing try_acquire(), so this relies on the earlier job having given them all back.
  Result<std::vector<CheckpointShardReport>> checkpoint(std::shared_ptr<RequestControl> request_control) {
    Parker parker;
    AllShardsCheckout all(pools_, ConnectionOwner::unscoped(), parker);
    park_until_ready(parker, all);
    Result<std::vector<std::pair<ShardIndex, ConnectionLease>>> leases = all.take();
    if (!leases.ok()) return std::move(leases).error();
    return run_checkpoint_job(CheckpointJob{std::move(leases).value(), admit_engine_operation(lifecycle_).value(),
                                            admit_schema_operation(gate_).value(), std::move(request_control),
                                            std::move(*blocking_->try_acquire().permit)});
  }
  // Passes only if the job let go of everything it took: no schema operation still admitted,
  // lifecycle operations drained with no wait, the blocking permit free again, and each pool's
  // admission permit free again.
  void expect_released() {
    EXPECT_EQ(gate_->admitted(), 0u);
    EXPECT_EQ(lifecycle_->wait_operations_drained(std::chrono::nanoseconds(0)), DrainResult::Drained);
    EXPECT_EQ(blocking_->available_permits(), 1u);
    for (const auto& pool : pools_) EXPECT_EQ(pool->admission()->available_permits(), 1u) << pool->shard();
  }

  std::shared_ptr<SchemaGate> gate_ = std::make_shared<SchemaGate>();
  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  std::shared_ptr<FairSemaphore> blocking_ = FairSemaphore::create(1);
};

// The raw writer's INSERT lands on shard 1 with autocheckpoint off, so shard 1 has WAL frames to
// report while every shard reports all its frames checkpointed and none reports busy.
TEST_F(CheckpointTest, ReportsEveryShardInOrderAndKeepsItsConnections) {
  // Kept open: the last connection to close would checkpoint the WAL itself.
  SqliteConnection writer = storage_->open_raw(1);
  ASSERT_TRUE(writer.execute_batch("PRAGMA wal_autocheckpoint=0; INSERT INTO t (v) VALUES ('a')").ok());
  Result<std::vector<CheckpointShardReport>> reports = checkpoint(control());
  ASSERT_TRUE(reports.ok()) << reports.error().debug();
  ASSERT_EQ(reports->size(), 4u);
  for (ShardIndex s = 0; s < 4; ++s) {
    const CheckpointShardReport& report = (*reports)[s];
    EXPECT_EQ(report.shard, s);
    EXPECT_FALSE(report.busy);
    EXPECT_EQ(report.checkpointed_frames, report.wal_frames) << s;
  }
  EXPECT_GT((*reports)[1].wal_frames, 0);
  expect_released();
  // The engine's own pragma does not retire the pooled connections.
  for (ShardIndex s = 0; s < 4; ++s) EXPECT_EQ(idle_count(s), 1u) << s;
  // A second run reuses the four pooled connections, so the opened count stays at four.
  ASSERT_TRUE(checkpoint(control()).ok());
  EXPECT_EQ(storage_->opened, 4);
}

// Rollback-journal mode on shard 2 makes its checkpoint row carry a negative frame count, which is
// refused as DataCorruption without marking any shard degraded.
TEST_F(CheckpointTest, FirstFailingShardEndsTheWalk) {
  {
    SqliteConnection shard2 = storage_->open_raw(2);
    ASSERT_TRUE(shard2.execute_batch("PRAGMA journal_mode=DELETE").ok());
  }
  Result<std::vector<CheckpointShardReport>> reports = checkpoint(control());
  ASSERT_FALSE(reports.ok());
  EXPECT_EQ(reports.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(reports.error().diagnostic(), "SQLite returned a negative WAL frame count");
  expect_released();
  EXPECT_EQ(idle_count(0), 1u);
  EXPECT_EQ(idle_count(1), 1u);
  EXPECT_EQ(idle_count(2), 0u);  // its connection was closed
  EXPECT_EQ(storage_->opened, 3);  // shard 3 never touched
  EXPECT_EQ(storage_->degraded_marks, 0);
}

// The first run opens one connection per shard. The cancelled second run then fails before using
// any of them.
TEST_F(CheckpointTest, InterruptedRequestCheckpointsNothing) {
  ASSERT_TRUE(checkpoint(control()).ok());
  auto cancelled = control();
  record_interruption(*cancelled, RequestOutcome::Cancelled);
  Result<std::vector<CheckpointShardReport>> reports = checkpoint(cancelled);
  ASSERT_FALSE(reports.ok());
  EXPECT_EQ(reports.error().kind(), ErrorKind::Cancelled);
  expect_released();
  for (ShardIndex s = 0; s < 4; ++s) EXPECT_EQ(idle_count(s), 1u) << s;  // nothing ran, nothing retired
  EXPECT_EQ(storage_->opened, 4);
}

// Both refusals are Internal errors: a statement with a parameter is refused, and so is one that
// yields no row.
TEST_F(CheckpointTest, RowReaderNeedsAParameterlessStatementWithARow) {
  SqliteConnection raw = storage_->open_raw(0);
  Result<SqliteStatement> with_parameter = raw.prepare("SELECT ?1, 0, 0");
  ASSERT_TRUE(with_parameter.ok());
  Result<WalCheckpointRow> refused = query_wal_checkpoint_row(*with_parameter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  Result<SqliteStatement> empty = raw.prepare("SELECT 0, 0, 0 WHERE 0");
  ASSERT_TRUE(empty.ok());
  Result<WalCheckpointRow> no_row = query_wal_checkpoint_row(*empty);
  ASSERT_FALSE(no_row.ok());
  EXPECT_EQ(no_row.error().diagnostic(), "Query returned no rows");
  EXPECT_EQ(no_row.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace quorvel
