// Migrations left partial, by an interrupted driver or by a journal built by hand the way a
// stopped process leaves it: the partial-migration gate refuses operations, and a migrate
// with the same SQL or the next open of the database finishes the work.
#include <gtest/gtest.h>

#include "migration_fixture.h"
#include "storage/manifest/schema_migration_journal.h"
#include "storage/migration/controlled_manifest_steps.h"
#include "storage/migration/controlled_manifest_transaction.h"
#include "storage/migration/migration_driver.h"
#include "storage/migration/migration_preflight.h"
#include "storage/migration/shard_migration_steps.h"
#include "storage/root_coordination.h"

namespace quorvel::testing {
namespace {

// Every test migrates with exactly this text. Resuming through `migrate` passes it again, and a
// different statement is refused while this one is partial.
constexpr char kCreateT[] = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
// The refusal query and execute receive while the gate is in PartialMigration.
constexpr char kPartialRefusal[] = "a partial application-schema migration must be resumed";

// Adds two helpers to the fixture. One builds a half-applied migration step by step, as the driver
// would. The other checks that every layer shows the migration finished.
class MigrationResumption : public MigrationFixture {
 protected:
  // Journals kCreateT on the open engine's root and applies it to shard 0 only, as a process
  // stopped after shard 0's commit leaves it; `advanced` says whether the journal recorded
  // shard 0 before the stop. The gate is left PartialMigration.
  void leave_partial_migration(const DatabaseHandle& database, bool advanced) {
    const StorageRoot& storage = *database.engine->storage;
    // The guard keeps the gate in its migration state until the helper returns.
    // `start_schema_migration` requires it, and `restore_state` reports the state the gate is left
    // in.
    SchemaMigrationGuard guard = must(enter_schema_migration(storage.coordination->gate));
    SqliteConnection connection = manifest();
    // Preflight supplies the source generation and fingerprints. The journal record needs them,
    // and so does the shard apply, which takes the target fingerprint.
    const MigrationPreflightOutcome preflight = must(preflight_schema_migration(storage, kCreateT, nullptr));
    const StartSchemaMigrationRequest start{storage.layout, kCreateT, preflight.source_generation,
                                            preflight.source_fingerprint, preflight.target_fingerprint, nullptr, 2};
    // Journals the migration as started. When `advanced` is false, this is the last journal write,
    // which leaves the row the test reads as {1, 1, 0}.
    const SchemaMigrationRecord record = must(start_schema_migration(connection, start, guard));
    const std::filesystem::path shard0 = shard_file(0);
    // Only shard 0 receives the schema. Shard 1 is left untouched, so the state spans both shards.
    must(apply_schema_migration_to_shard(ShardMigrationTarget{shard0, 0, 0, 1, storage.layout}, kCreateT, nullptr,
                                         preflight.target_fingerprint));
    // When `advanced` is set, progress is recorded in its own controlled manifest transaction,
    // making the row {1, 1, 1}. Otherwise shard 0 already has the schema while the journal says no
    // shard does, and resumption must tolerate that.
    if (advanced) {
      ControlledManifestTransaction transaction = must(ControlledManifestTransaction::begin(connection, nullptr));
      must(advance_schema_migration(connection, 2, record, 1));
      must(transaction.commit());
    }
    // Because the journal now holds an unfinished migration, releasing the guard must leave the
    // gate partial rather than Open.
    EXPECT_EQ(guard.restore_state(), SchemaGateState::PartialMigration);
  }

  // Checks the finished state at every layer: one journal row {1, 2, 2}, user_version 1 on both
  // shards, a Ready integrity state, catalog generation 1 and an Open gate.
  void expect_finished(const DatabaseHandle& database) {
    EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}}));
    EXPECT_EQ(user_version(0), 1);
    EXPECT_EQ(user_version(1), 1);
    EXPECT_EQ(integrity().database_state, DatabaseIntegrityState::Ready);
    EXPECT_EQ(read_schema_generation(*database.engine->storage->catalog), 1u);
    EXPECT_EQ(database.engine->storage->coordination->gate->state(), SchemaGateState::Open);
    EmbeddedSession s = session(database);
    // The insert shows that the gate admits writes again and that `t` exists on the shard the
    // session routes to.
    must(execute(s, "INSERT INTO t VALUES (1, 'a')"));
  }
};

TEST_F(MigrationResumption, MigrateWithTheSameSqlFinishesAPartialMigration) {
  // Resumption must work whether or not the journal recorded shard 0 before the stop.
  for (const bool advanced : {true, false}) {
    SCOPED_TRACE(advanced ? "journal advanced past shard 0" : "stopped before the journal advance");
    DatabaseHandle database = open_engine();
    leave_partial_migration(database, advanced);
    // The journal's third value follows `advanced`: 1 when shard 0 was recorded, 0 when it was
    // not.
    EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 1, advanced ? 1 : 0}}));
    EmbeddedSession s = session(database);
    // Even statements that touch no table are refused while the migration is partial.
    expect_error(query(s, "SELECT 1"), ErrorKind::FailedPrecondition, kPartialRefusal);
    expect_error(execute(s, "SELECT 1"), ErrorKind::FailedPrecondition, kPartialRefusal);
    // A different migration gets its own refusal, so only the journaled SQL can resume.
    expect_error(migrate(s, "CREATE TABLE other (x)"), ErrorKind::FailedPrecondition,
                 "a different schema migration is already active");
    EXPECT_EQ(database.engine->storage->coordination->gate->state(), SchemaGateState::PartialMigration);

    // `migrate` with the same SQL applies whatever is left and returns `kTwoShards`.
    EXPECT_EQ(must(migrate(s, kCreateT)), kTwoShards);
    expect_finished(database);
    close_engine(database);
    // Removing the root makes the next iteration start from a fresh database.
    std::filesystem::remove_all(root());
  }
}

TEST_F(MigrationResumption, OpeningTheDatabaseFinishesAPartialMigration) {
  for (const bool advanced : {true, false}) {
    SCOPED_TRACE(advanced ? "journal advanced past shard 0" : "stopped before the journal advance");
    DatabaseHandle database = open_engine();
    leave_partial_migration(database, advanced);
    // The engine closes with the migration still partial, so only opening it again can finish the
    // work.
    close_engine(database);
    expect_finished(open_engine());
    // `expect_finished` took the reopened handle as a temporary, so it is reached through the last
    // entry of `opened_` to close it.
    close_engine(opened_.back());
    std::filesystem::remove_all(root());
  }
}

TEST_F(MigrationResumption, ADeadlineBetweenShardsLeavesThePartialState) {
  DatabaseHandle database = open_engine();
  const StorageRoot& storage = *database.engine->storage;
  {
    SchemaMigrationGuard guard = must(enter_schema_migration(storage.coordination->gate));
    SqliteConnection connection = manifest();
    const MigrationPreflightOutcome preflight = must(preflight_schema_migration(storage, kCreateT, nullptr));
    const StartSchemaMigrationRequest start{storage.layout, kCreateT, preflight.source_generation,
                                            preflight.source_fingerprint, preflight.target_fingerprint, nullptr, 2};
    const SchemaMigrationRecord record = must(start_schema_migration(connection, start, guard));

    // Another writer holds shard 1 until the request's deadline has passed.
    SqliteConnection blocker = must(SqliteConnection::open(shard_file(1).string(), SQLITE_OPEN_READWRITE));
    must(blocker.execute_batch("BEGIN IMMEDIATE"));
    // The deadline is 200 ms away, and the blocker holds shard 1 past it.
    const Instant deadline = *Instant::now().checked_add(Duration::from_millis(200));
    auto control = std::make_shared<RequestControl>(Deadline::at(deadline));
    // The driver applies shard 0, then cannot write shard 1 before the deadline, and reports which
    // shard failed.
    expect_error(drive_schema_migration(MigrationRun{storage, connection, control}, record),
                 ErrorKind::DeadlineExceeded, "schema migration apply failed on shard 1");
    // Releases shard 1 so the later `migrate` can apply it.
    must(blocker.execute_batch("ROLLBACK"));
  }
  // The journal recorded shard 0 before the failure.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 1, 1}}));
  EXPECT_EQ(user_version(0), 1);
  // Shard 1 kept its old schema because its apply never committed.
  EXPECT_EQ(user_version(1), 0);
  EXPECT_EQ(storage.coordination->gate->state(), SchemaGateState::PartialMigration);

  // The same SQL resumes from shard 1 and finishes with the same state as the other tests.
  EXPECT_EQ(must(migrate(session(database), kCreateT)), kTwoShards);
  expect_finished(database);
}

}  // namespace
}  // namespace quorvel::testing
