// The migration preflight on a root with registered tables: a batch that keeps the catalog's
// rules passes; one that breaks them is refused on shard 0 with the trial's kind, the inner
// refusal naming the rule, and every shard is left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/open/storage_root_open.h"
#include "migration/migration_preflight.h"
#include "migration/shard_migration_apply.h"
#include "migration/shard_migration_position.h"
#include "migration_fixture.h"

namespace quorvel::test_support {
namespace {

// Both shards stand at generation 1 with the tables accounts and g. The storage root's catalog
// declares accounts as sharded on k (Int64) and g as global.
class MigrationCatalogPreflight : public MigrationFixture {
 protected:
  // Two shards migrated with the tables, then the storage root with them in its catalog.
  MigrationCatalogPreflight() {
    // The engine is closed before the storage root is opened directly on the same root.
    DatabaseHandle database = open_engine();
    must(migrate(session(database),
                 "CREATE TABLE accounts (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (k)); CREATE TABLE g (a INTEGER)"));
    close_engine(database);
    storage_ = must(open_storage_root(root().string(), 2));
    // This replaces the catalog's logical tables in memory only; nothing is written to the
    // manifest.
    storage_.catalog->logical.tables = {
        TableCatalogEntry{1, 1, "accounts", TablePlacement::sharded("k", ShardKeyType::Int64), GeneratedIdPolicy::None, ""},
        TableCatalogEntry{2, 1, "g", TablePlacement::global(), GeneratedIdPolicy::None, ""}};
  }

  // Runs only the shard-level trial against shard 0, with source 1 and target 2, matching the
  // generation the constructor left. The outcome is thrown away and only the status is kept.
  Status trial_on_shard_zero(const std::string& sql) {
    const std::filesystem::path path = shard_file(0);
    SqliteConnection connection = must(open_shard_connection(path));
    const ShardMigrationTarget shard{path, 0, 1, 2, storage_.layout};
    Result<ShardPreflightOutcome> trial =
        preflight_shard_migration(connection, shard, sql, storage_.catalog->logical.tables,
                                  active_generated_tables(*storage_.catalog));
    if (!trial.ok()) return std::move(trial).error();
    return ok_status();
  }

  // Joins every schema entry's SQL with ';', giving one string that changes if any table, index or
  // trigger is added or altered.
  std::string schema(std::uint16_t shard) const {
    SqliteConnection connection = must(SqliteConnection::open(shard_file(shard).string(), SQLITE_OPEN_READONLY));
    SqliteStatement statement = must(connection.prepare("SELECT group_concat(sql, ';') FROM sqlite_schema"));
    must(statement.step());
    return must(statement.read_text(0));
  }

  StorageRoot storage_;
};

// Each batch must be refused twice. The shard trial gives the inner message naming the broken
// rule, and the full preflight reports the failure on shard 0. Both shards' schemas and
// user_version must stay exactly as they were after every case.
TEST_F(MigrationCatalogPreflight, BatchesThatBreakTheCatalogAreRefused) {
  struct Case {
    const char* sql;
    const char* inner;
  };
  const Case cases[] = {
      {"CREATE TRIGGER t AFTER INSERT ON accounts BEGIN SELECT 1; END",
       "authoritative-catalog schema migrations cannot move rows, drop tables, or create triggers"},
      {"ALTER TABLE accounts RENAME TO x",
       "schema migration violates the authoritative table catalog: missing table accounts and found undeclared table x"},
      {"CREATE TABLE extra (a INTEGER)", "schema migration violates the authoritative table catalog: found undeclared table extra"},
      {"CREATE UNIQUE INDEX u ON accounts (a)", "unique index u on sharded table accounts does not include shard key k"},
  };
  // Taken once before the loop, so any change leaking from one case also fails every later
  // comparison.
  const std::string before[] = {schema(0), schema(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    expect_error(trial_on_shard_zero(c.sql), ErrorKind::FailedPrecondition, c.inner);
    const Result<MigrationPreflightOutcome> preflight = preflight_schema_migration(storage_, c.sql, nullptr);
    expect_error(preflight, ErrorKind::FailedPrecondition, "schema migration preflight failed on shard 0");
    EXPECT_EQ(schema(0), before[0]);
    EXPECT_EQ(schema(1), before[1]);
    EXPECT_EQ(user_version(0), 1);
    EXPECT_EQ(user_version(1), 1);
  }
}

// An index that is not unique is within the catalog's rules. The preflight reports source
// generation 1, and user_version staying 1 shows that a passing preflight does not apply the
// batch.
TEST_F(MigrationCatalogPreflight, ABatchWithinTheRulesPasses) {
  EXPECT_TRUE(is_ok(trial_on_shard_zero("CREATE INDEX i ON accounts (a)")));
  const Result<MigrationPreflightOutcome> preflight =
      preflight_schema_migration(storage_, "CREATE INDEX i ON accounts (a)", nullptr);
  ASSERT_TRUE(is_ok(preflight));
  EXPECT_EQ(preflight->source_generation, 1u);
  EXPECT_EQ(user_version(0), 1);
}

}  // namespace
}  // namespace quorvel::test_support
