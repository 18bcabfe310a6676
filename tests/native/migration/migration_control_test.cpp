// The control frame of migration steps and the controlled manifest transaction: interruptions
// before, during and after a step, lock waits bounded by the deadline, DataCorruption that
// stands over an interruption, and the guard's restore state around COMMIT.
#include <gtest/gtest.h>

#include <thread>

#include "migration/controlled_manifest_transaction.h"
#include "migration/migration_control.h"
#include "migration_fixture.h"

namespace quorvel::test_support {
namespace {

// Expected diagnostic for every Cancelled error in these tests, whether it comes from the step
// runner or from the transaction; compared as exact text.
constexpr char kCancelled[] = "the request was cancelled before the operation completed";
// A recursive CTE with no stopping condition, so the statement keeps running until something
// interrupts it.
constexpr char kEndless[] =
    "WITH RECURSIVE counter(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM counter) SELECT max(n) FROM counter";

// Each test gets a connection to an on-disk SQLite file holding table t. Being a file, a second
// connection can open it and contend for its lock.
class MigrationControl : public MigrationFixture {
 protected:
  // The directory must exist first, because SQLITE_OPEN_CREATE creates the file but not its parent
  // directories. Table t lets the transaction tests count which inserts survived.
  MigrationControl() {
    std::filesystem::create_directories(root());
    connection_.emplace(open_file());
    must(connection_->execute_batch("CREATE TABLE t (x)"));
  }
  // Every call opens a separate connection to the same file, which is how the lock test gets a
  // competing writer.
  SqliteConnection open_file() const {
    return must(SqliteConnection::open((root() / "file.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  }
  // The deadline is absolute, now plus `millis`, so any time spent before the call under test
  // counts against it.
  static std::shared_ptr<RequestControl> control_with_deadline_ms(std::uint64_t millis) {
    return std::make_shared<RequestControl>(Deadline::at(*Instant::now().checked_add(Duration::from_millis(millis))));
  }
  // The deadline never elapses, so the only interruption this control can report is the Cancelled
  // outcome recorded here before any call.
  static std::shared_ptr<RequestControl> cancelled_control() {
    auto control = std::make_shared<RequestControl>(Deadline::never());
    record_interruption(*control, RequestOutcome::Cancelled);
    return control;
  }

  // Held in an optional so it can be built in the constructor body, after the root directory
  // exists.
  std::optional<SqliteConnection> connection_;
};

// The step body records a cancellation and then returns `outcome`. A successful step keeps its
// success, but the control stays cancelled, so the next step is refused without running its body.
// An ordinary failure is replaced by Cancelled, while DataCorruption wins over the interruption.
TEST_F(MigrationControl, AnInterruptionDecidesOnlyFailedSteps) {
  auto control = std::make_shared<RequestControl>(Deadline::never());
  auto cancel_then = [&](Status outcome) {
    return run_migration_controlled_step(*connection_, control, [&](SqliteConnection&) -> Status {
      record_interruption(*control, RequestOutcome::Cancelled);
      return outcome;
    });
  };
  // A step that succeeded stands; the next one does not run.
  must(cancel_then(ok_status()));
  bool ran = false;
  expect_error(run_migration_controlled_step(*connection_, control, [&](SqliteConnection&) -> Status {
                 ran = true;
                 return ok_status();
               }),
               ErrorKind::Cancelled, kCancelled);
  EXPECT_FALSE(ran);

  // A new control is needed because the old one still carries the recorded cancellation.
  // cancel_then captures `control` by reference, so it picks up the replacement.
  control = std::make_shared<RequestControl>(Deadline::never());
  expect_error(cancel_then(EngineError::internal("step failed")), ErrorKind::Cancelled, kCancelled);
  control = std::make_shared<RequestControl>(Deadline::never());
  expect_error(cancel_then(EngineError::data_corruption("damage")), ErrorKind::DataCorruption, "damage");
}

// After about 50 ms the other thread cancels while the endless query is still running. The step
// must end with Cancelled rather than wait for the query to finish.
TEST_F(MigrationControl, ACancelFromAnotherThreadInterruptsARunningStatement) {
  auto control = std::make_shared<RequestControl>(Deadline::never());
  std::thread canceller([control] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record_interruption(*control, RequestOutcome::Cancelled);
  });
  expect_error(run_migration_controlled_step(*connection_, control,
                                             [](SqliteConnection& c) { return c.execute_batch(kEndless); }),
               ErrorKind::Cancelled, kCancelled);
  // A std::thread that is still joinable when destroyed calls std::terminate, so the thread is
  // joined before the test ends.
  canceller.join();
  // The connection is usable again, without the hook.
  must(connection_->execute_batch("SELECT 1"));
}

// The writer's BEGIN IMMEDIATE holds the write lock, so begin on connection_ has to wait. With a
// 100 ms deadline the wait ends as DeadlineExceeded. Autocommit afterwards shows that no
// transaction was left open.
TEST_F(MigrationControl, ALockWaitEndsAtTheDeadline) {
  SqliteConnection writer = open_file();
  must(writer.execute_batch("BEGIN IMMEDIATE"));
  expect_error(ControlledManifestTransaction::begin(*connection_, control_with_deadline_ms(100)),
               ErrorKind::DeadlineExceeded, "the request deadline elapsed");
  EXPECT_TRUE(connection_->is_autocommit());
  must(writer.execute_batch("ROLLBACK"));
}

// A control that is already cancelled stops begin before any SQL runs, so the connection stays in
// autocommit.
TEST_F(MigrationControl, TheTransactionRunsNothingForARecordedInterruption) {
  expect_error(ControlledManifestTransaction::begin(*connection_, cancelled_control()), ErrorKind::Cancelled,
               kCancelled);
  EXPECT_TRUE(connection_->is_autocommit());

  // Without a control the transaction runs bare and rolls back when dropped.
  {
    ControlledManifestTransaction transaction = must(ControlledManifestTransaction::begin(*connection_, nullptr));
    must(connection_->execute_batch("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(connection_->is_autocommit());
  // A count of 0 shows that the insert made under the bare transaction was rolled back when the
  // transaction object was destroyed without a commit.
  SqliteStatement count = must(connection_->prepare("SELECT count(*) FROM t"));
  must(count.step());
  EXPECT_EQ(count.column_int64(0), 0);
}

// In the first block the cancellation lands between the insert and the commit. The commit fails,
// the guard's restore state stays Open, and the insert is rolled back. In the second block the
// commit succeeds and the guard moves to PartialMigration, which is what the gate holds once the
// guard leaves scope.
TEST_F(MigrationControl, TheGuardTurnsPartialOnlyWhenCommitRuns) {
  auto gate = std::make_shared<SchemaGate>();
  {
    SchemaMigrationGuard guard = must(enter_schema_migration(gate));
    auto control = std::make_shared<RequestControl>(Deadline::never());
    ControlledManifestTransaction transaction = must(ControlledManifestTransaction::begin(*connection_, control));
    must(connection_->execute_batch("INSERT INTO t VALUES (1)"));
    record_interruption(*control, RequestOutcome::Cancelled);
    expect_error(transaction.commit(&guard), ErrorKind::Cancelled, kCancelled);
    EXPECT_EQ(guard.restore_state(), SchemaGateState::Open);
    EXPECT_TRUE(connection_->is_autocommit());
  }
  // Once the guard's scope ends, the gate holds the Open restore state that the failed commit left
  // behind.
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  {
    SchemaMigrationGuard guard = must(enter_schema_migration(gate));
    ControlledManifestTransaction transaction =
        must(ControlledManifestTransaction::begin(*connection_, std::make_shared<RequestControl>(Deadline::never())));
    must(connection_->execute_batch("INSERT INTO t VALUES (2)"));
    must(transaction.commit(&guard));
  }
  EXPECT_EQ(gate->state(), SchemaGateState::PartialMigration);
  SqliteStatement rows = must(connection_->prepare("SELECT group_concat(x) FROM t"));
  must(rows.step());
  // "2" alone shows that row 1 was rolled back and row 2 was committed.
  EXPECT_EQ(rows.column_text(0), "2");
}

}  // namespace
}  // namespace quorvel::test_support
