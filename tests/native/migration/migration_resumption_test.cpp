// Migrations left partial, by an interrupted driver or by a journal built by hand the way a
// stopped process leaves it: the partial-migration gate refuses operations, and a migrate
// with the same SQL or the next open of the database finishes the work.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string_view>

#include "manifest/journals/schema_migration_journal.h"
#include "migration/controlled_manifest_steps.h"
#include "migration/controlled_manifest_transaction.h"
#include "migration/migration_driver.h"
#include "migration/migration_preflight.h"
#include "migration/shard_migration_steps.h"
#include "migration_fixture.h"
#include "storage/root_coordination.h"

namespace quorvel::test_support {
namespace {

constexpr char kCreateT[] = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
constexpr char kPartialRefusal[] = "a partial application-schema migration must be resumed";

// Reaches the request's deadline the moment a connection to `shard` begins a write
// transaction, which in a migration only the shard's apply does: a deadline taken from the
// clock may as well elapse during the earlier shards on a loaded machine. Reaching a
// deadline records DeadlineElapsed, as done here. Watches the connections opened while armed.
class DeadlineAtShardWrite {
 public:
  DeadlineAtShardWrite(std::shared_ptr<RequestControl> control, std::filesystem::path shard) {
    control_ = std::move(control);
    shard_ = std::move(shard);
    if (sqlite3_auto_extension(entry_point()) != SQLITE_OK) throw std::runtime_error("sqlite3_auto_extension failed");
  }
  DeadlineAtShardWrite(const DeadlineAtShardWrite&) = delete;
  DeadlineAtShardWrite& operator=(const DeadlineAtShardWrite&) = delete;
  ~DeadlineAtShardWrite() {
    sqlite3_cancel_auto_extension(entry_point());
    control_.reset();
    shard_.clear();
  }

 private:
  using EntryPoint = void (*)();
  static EntryPoint entry_point() { return reinterpret_cast<EntryPoint>(&on_open); }

  static int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
    const char* file = sqlite3_db_filename(db, "main");
    std::error_code ignored;
    if (file != nullptr && *file != '\0' && std::filesystem::equivalent(file, shard_, ignored)) {
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, control_.get());
    }
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void* control, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)) == "BEGIN IMMEDIATE") {
      record_interruption(*static_cast<RequestControl*>(control), RequestOutcome::DeadlineElapsed);
    }
    return 0;
  }

  static inline std::shared_ptr<RequestControl> control_;
  static inline std::filesystem::path shard_;
};

class MigrationResumption : public MigrationFixture {
 protected:
  // Journals kCreateT on the open engine's root and applies it to shard 0 only, as a process
  // stopped after shard 0's commit leaves it; `advanced` says whether the journal recorded
  // shard 0 before the stop. The gate is left PartialMigration.
  void leave_partial_migration(const DatabaseHandle& database, bool advanced) {
    const StorageRoot& storage = *database.engine->storage;
    SchemaMigrationGuard guard = must(enter_schema_migration(storage.coordination->gate));
    SqliteConnection connection = manifest();
    const MigrationPreflightOutcome preflight = must(preflight_schema_migration(storage, kCreateT, nullptr));
    const StartSchemaMigrationRequest start{storage.layout, kCreateT, preflight.source_generation,
                                            preflight.source_fingerprint, preflight.target_fingerprint, nullptr, 2};
    const SchemaMigrationRecord record = must(start_schema_migration(connection, start, guard));
    const std::filesystem::path shard0 = shard_file(0);
    must(apply_schema_migration_to_shard(ShardMigrationTarget{shard0, 0, 0, 1, storage.layout}, kCreateT, nullptr,
                                         preflight.target_fingerprint));
    if (advanced) {
      ControlledManifestTransaction transaction = must(ControlledManifestTransaction::begin(connection, nullptr));
      must(advance_schema_migration(connection, 2, record, 1));
      must(transaction.commit());
    }
    EXPECT_EQ(guard.restore_state(), SchemaGateState::PartialMigration);
  }

  void expect_finished(const DatabaseHandle& database) {
    EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}}));
    EXPECT_EQ(user_version(0), 1);
    EXPECT_EQ(user_version(1), 1);
    EXPECT_EQ(integrity().database_state, DatabaseIntegrityState::Ready);
    EXPECT_EQ(read_schema_generation(*database.engine->storage->catalog), 1u);
    EXPECT_EQ(database.engine->storage->coordination->gate->state(), SchemaGateState::Open);
    EmbeddedSession s = session(database);
    must(execute(s, "INSERT INTO t VALUES (1, 'a')"));
  }
};

TEST_F(MigrationResumption, MigrateWithTheSameSqlFinishesAPartialMigration) {
  for (const bool advanced : {true, false}) {
    SCOPED_TRACE(advanced ? "journal advanced past shard 0" : "stopped before the journal advance");
    DatabaseHandle database = open_engine();
    leave_partial_migration(database, advanced);
    EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 1, advanced ? 1 : 0}}));
    EmbeddedSession s = session(database);
    expect_error(query(s, "SELECT 1"), ErrorKind::FailedPrecondition, kPartialRefusal);
    expect_error(execute(s, "SELECT 1"), ErrorKind::FailedPrecondition, kPartialRefusal);
    expect_error(migrate(s, "CREATE TABLE other (x)"), ErrorKind::FailedPrecondition,
                 "a different schema migration is already active");
    EXPECT_EQ(database.engine->storage->coordination->gate->state(), SchemaGateState::PartialMigration);

    EXPECT_EQ(must(migrate(s, kCreateT)), kTwoShards);
    expect_finished(database);
    close_engine(database);
    std::filesystem::remove_all(root());
  }
}

TEST_F(MigrationResumption, OpeningTheDatabaseFinishesAPartialMigration) {
  for (const bool advanced : {true, false}) {
    SCOPED_TRACE(advanced ? "journal advanced past shard 0" : "stopped before the journal advance");
    DatabaseHandle database = open_engine();
    leave_partial_migration(database, advanced);
    close_engine(database);
    expect_finished(open_engine());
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

    // Another writer holds shard 1; the deadline passes while the migration waits for it.
    SqliteConnection blocker = must(SqliteConnection::open(shard_file(1).string(), SQLITE_OPEN_READWRITE));
    must(blocker.execute_batch("BEGIN IMMEDIATE"));
    auto control = std::make_shared<RequestControl>(Deadline::never());
    {
      DeadlineAtShardWrite deadline(control, shard_file(1));
      expect_error(drive_schema_migration(MigrationRun{storage, connection, control}, record),
                   ErrorKind::DeadlineExceeded, "schema migration apply failed on shard 1");
    }
    must(blocker.execute_batch("ROLLBACK"));
  }
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 1, 1}}));
  EXPECT_EQ(user_version(0), 1);
  EXPECT_EQ(user_version(1), 0);
  EXPECT_EQ(storage.coordination->gate->state(), SchemaGateState::PartialMigration);

  EXPECT_EQ(must(migrate(session(database), kCreateT)), kTwoShards);
  expect_finished(database);
}

}  // namespace
}  // namespace quorvel::test_support
