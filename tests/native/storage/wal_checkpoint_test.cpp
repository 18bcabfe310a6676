#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "storage/pool_fixture.h"
#include "storage/wal_checkpoint.h"
#include "support/result_checks.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::must;
using test_support::PoolTest;
using test_support::TestPoolStorage;

// Exact diagnostics that shard_checkpoint_report gives for a negative log count and a negative
// checkpointed count. fails_with compares them character for character.
constexpr std::string_view kNegativeWalFrames = "SQLite returned a negative WAL frame count";
constexpr std::string_view kNegativeCheckpointedFrames = "SQLite returned a negative checkpointed frame count";

// Holds a shard's checkpoint lock from outside the pools, as a writer's automatic checkpoint
// does: a FULL checkpoint on its own thread waits, in its busy handler, on a reader of an
// older snapshot until release().
class CheckpointLockHolder {
 public:
  // The order matters. The writer turns off automatic checkpoints and commits a row. The reader
  // opens a transaction on that snapshot. The writer then commits a second row the reader cannot
  // see, so a FULL checkpoint cannot finish and calls its busy handler. The constructor returns
  // only once that handler has run, so the checkpoint is in progress before any test code runs.
  CheckpointLockHolder(const TestPoolStorage& storage, ShardIndex shard)
      : writer_(storage.open_raw(shard)), reader_(storage.open_raw(shard)), checkpointer_(storage.open_raw(shard)) {
    must(writer_.execute_batch("PRAGMA wal_autocheckpoint=0; INSERT INTO t (v) VALUES ('older')"));
    must(reader_.execute_batch("BEGIN; SELECT count(*) FROM t"));
    must(writer_.execute_batch("INSERT INTO t (v) VALUES ('newer')"));
    // Installed before the thread starts, so the first busy wait of the FULL checkpoint already
    // lands in wait_for_release, with this object as its context.
    sqlite3_busy_handler(checkpointer_.handle(), &CheckpointLockHolder::wait_for_release, this);
    thread_ = std::thread([this] { (void)checkpointer_.execute_batch("PRAGMA wal_checkpoint(FULL)"); });
    std::unique_lock lock(mutex_);
    // Blocks until the busy handler has set waiting_. Without this, a test could run its own
    // checkpoint before the outside one has taken the lock.
    changed_.wait(lock, [this] { return waiting_; });
  }
  // Copying is deleted because the thread's lambda and the busy handler both hold this object's
  // address.
  CheckpointLockHolder(const CheckpointLockHolder&) = delete;
  CheckpointLockHolder& operator=(const CheckpointLockHolder&) = delete;
  // Joins the thread before the members are destroyed. Destroying a joinable std::thread would
  // call std::terminate.
  ~CheckpointLockHolder() { release(); }

  // Ends the reader and lets the FULL checkpoint give up, which frees the lock.
  void release() {
    // After the first join the thread is no longer joinable. A test's explicit release() followed
    // by the destructor therefore runs the body only once.
    if (!thread_.joinable()) return;
    (void)reader_.execute_batch("COMMIT");
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    // Notifies after the lock is dropped, waking the busy handler that is waiting on released_.
    changed_.notify_all();
    thread_.join();
  }

 private:
  // Runs on the checkpointer's thread as SQLite's busy handler. The int is the retry count, which
  // is unused here. It announces waiting_ to the constructor, then blocks until released_ is set.
  // Returning 0 tells SQLite to give up rather than retry.
  static int wait_for_release(void* self, int) {
    auto& holder = *static_cast<CheckpointLockHolder*>(self);
    std::unique_lock lock(holder.mutex_);
    holder.waiting_ = true;
    holder.changed_.notify_all();
    holder.changed_.wait(lock, [&holder] { return holder.released_; });
    return 0;
  }

  SqliteConnection writer_;
  SqliteConnection reader_;
  SqliteConnection checkpointer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written only under mutex_, by the constructor, the busy handler and
  // release().
  bool waiting_ = false;
  bool released_ = false;
  std::thread thread_;
};

class CheckpointTest : public PoolTest {
 protected:
  // Four shard pools; every test below expects four reports and one admission permit per pool.
  void SetUp() override { make_pools(4, 1, 0); }

  // Checks out every shard as one unscoped owner and parks until all leases are ready. If taking
  // them fails, it returns that error before any admission is made. Otherwise it runs the job with
  // fresh engine and schema admissions and the single blocking permit. It dereferences that permit
  // directly, so each call needs the previous job to have given it back.
  Result<std::vector<CheckpointShardReport>> checkpoint(std::shared_ptr<RequestControl> request_control) {
    Parker parker;
    AllShardsCheckout all(pools_, ConnectionOwner::unscoped(), parker, HeldBeneath());
    park_until_ready(parker, all);
    Result<std::vector<std::pair<ShardIndex, ConnectionLease>>> leases = all.take();
    if (!leases.ok()) return std::move(leases).error();
    return run_checkpoint_job(CheckpointJob{std::move(leases).value(), admit_engine_operation(lifecycle_).value(),
                                            admit_schema_operation(gate_).value(), std::move(request_control),
                                            std::move(*blocking_->try_acquire().permit)});
  }
  // After any run, successful or not, the job must have returned every admission. The schema gate
  // is back to zero, the lifecycle drains with no wait at all, the blocking permit is free, and
  // each pool has its one permit.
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

// Only shard 1 gets an uncheckpointed row. Every shard must still report not busy with every WAL
// frame checkpointed; shards without writes report 0 of 0.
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
  // A second run must reuse the four pooled connections, so the open count stays at 4.
  ASSERT_TRUE(checkpoint(control()).ok());
  EXPECT_EQ(storage_->opened, 4);
}

TEST_F(CheckpointTest, FirstFailingShardEndsTheWalk) {
  {
    // The raw connection closes at the end of the scope, leaving shard 2 in rollback-journal mode
    // before the job runs.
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
  // Shards 0 and 1 were opened and pooled, and shard 2's connection was opened and then closed,
  // which makes three.
  EXPECT_EQ(storage_->opened, 3);  // shard 3 never touched
  EXPECT_EQ(storage_->degraded_marks, 0);
}

TEST_F(CheckpointTest, ShardWhoseCheckpointLockIsHeldElsewhereIsBusyAndKeepsItsConnection) {
  // From here until release(), an outside FULL checkpoint on shard 2 is waiting in its busy
  // handler.
  CheckpointLockHolder holder(*storage_, 2);
  Result<std::vector<CheckpointShardReport>> reports = checkpoint(control());
  ASSERT_TRUE(reports.ok()) << reports.error().debug();
  ASSERT_EQ(reports->size(), 4u);
  // Designated fields left out stay zero, so the busy shard reports no WAL or checkpointed frames.
  EXPECT_EQ((*reports)[2], (CheckpointShardReport{.shard = 2, .busy = true, .locked_by_other_checkpoint = true}));
  EXPECT_FALSE(shard_checkpoint_complete((*reports)[2]));
  for (ShardIndex s : {0, 1, 3}) {
    EXPECT_FALSE((*reports)[s].busy) << s;
    EXPECT_TRUE(shard_checkpoint_complete((*reports)[s])) << s;
  }
  expect_released();
  for (ShardIndex s = 0; s < 4; ++s) EXPECT_EQ(idle_count(s), 1u) << s;
  EXPECT_EQ(storage_->degraded_marks, 0);

  // Once the outside checkpoint has given up, every shard, shard 2 included, checkpoints
  // completely.
  holder.release();
  reports = checkpoint(control());
  ASSERT_TRUE(reports.ok()) << reports.error().debug();
  for (const CheckpointShardReport& report : *reports) {
    EXPECT_FALSE(report.busy) << report.shard;
    EXPECT_TRUE(shard_checkpoint_complete(report)) << report.shard;
  }
  EXPECT_EQ(storage_->opened, 4);  // the busy shard's connection was pooled and reused
}

TEST_F(CheckpointTest, InterruptedRequestCheckpointsNothing) {
  // The first run opens and pools all four connections, so the cancelled run can be shown to open
  // none.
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

TEST_F(CheckpointTest, RowReaderNeedsAParameterlessStatementWithARow) {
  SqliteConnection raw = storage_->open_raw(0);
  // The ?1 gives the statement one parameter, which the row reader refuses as an Internal error.
  Result<SqliteStatement> with_parameter = raw.prepare("SELECT ?1, 0, 0");
  ASSERT_TRUE(with_parameter.ok());
  Result<WalCheckpointRow> refused = query_wal_checkpoint_row(*with_parameter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  // WHERE 0 yields no row, which the row reader reports as an Internal error.
  Result<SqliteStatement> empty = raw.prepare("SELECT 0, 0, 0 WHERE 0");
  ASSERT_TRUE(empty.ok());
  Result<WalCheckpointRow> no_row = query_wal_checkpoint_row(*empty);
  ASSERT_FALSE(no_row.ok());
  EXPECT_EQ(no_row.error().diagnostic(), "Query returned no rows");
  EXPECT_EQ(no_row.error().kind(), ErrorKind::Internal);
}

// Every shape of the pragma's row: only (busy, -1, -1) of a lock held elsewhere becomes a
// report without frames; every other negative count is corruption, which retires the shard's
// connection (FirstFailingShardEndsTheWalk shows it for the (0, -1, -1) of a non-WAL shard).
TEST(CheckpointRow, BecomesTheShardsReportOrDataCorruption) {
  struct Reported {
    WalCheckpointRow row;
    CheckpointShardReport report;
    bool complete;
  };
  // The report each lock-held row must produce for shard 3: busy, locked by another checkpoint,
  // and no frames.
  const CheckpointShardReport locked{.shard = 3, .busy = true, .locked_by_other_checkpoint = true};
  // Rows are (busy, log, checkpointed); positional reports are (WAL frames, checkpointed frames,
  // shard, busy). Any nonzero busy with -1 and -1 maps to the locked report. A busy row with
  // counts, such as (1, 7, 3), keeps them but is not complete. A non-busy row is complete,
  // including an empty WAL (0, 0, 0).
  const Reported reported[] = {
      {{1, -1, -1}, locked, false},  // another connection holds the checkpoint lock
      {{7, -1, -1}, locked, false},
      {{1, 7, 3}, CheckpointShardReport{7, 3, 3, true}, false},
      {{0, 4, 4}, CheckpointShardReport{4, 4, 3, false}, true},
      {{0, 0, 0}, CheckpointShardReport{0, 0, 3, false}, true},
  };
  for (const Reported& c : reported) {
    SCOPED_TRACE(::testing::Message() << "row (" << c.row.busy << ", " << c.row.log << ", " << c.row.checkpointed
                                      << ")");
    // The second argument becomes report.shard, which is why every expected report carries shard
    // 3.
    Result<CheckpointShardReport> report = shard_checkpoint_report(c.row, 3);
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(*report, c.report);
    EXPECT_EQ(shard_checkpoint_complete(*report), c.complete);
  }

  struct Corrupt {
    WalCheckpointRow row;
    std::string_view message;
  };
  // The log count is checked before the checkpointed count. (1, -2, -1) and (1, -1, -2) both fail
  // on the WAL count, because only the exact pair -1, -1 with busy set counts as lock-held.
  const Corrupt corrupt[] = {
      {{0, -1, -1}, kNegativeWalFrames},  // a shard not in WAL mode
      {{0, -1, 5}, kNegativeWalFrames},
      {{0, 5, -1}, kNegativeCheckpointedFrames},
      {{1, -1, 5}, kNegativeWalFrames},
      {{1, 5, -1}, kNegativeCheckpointedFrames},
      {{1, -2, -1}, kNegativeWalFrames},
      {{1, -1, -2}, kNegativeWalFrames},
  };
  for (const Corrupt& c : corrupt) {
    SCOPED_TRACE(::testing::Message() << "row (" << c.row.busy << ", " << c.row.log << ", " << c.row.checkpointed
                                      << ")");
    EXPECT_TRUE(fails_with(shard_checkpoint_report(c.row, 3), ErrorKind::DataCorruption, c.message));
  }
}

}  // namespace
}  // namespace quorvel
