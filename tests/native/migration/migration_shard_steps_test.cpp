// The shard side of a migration on real shard files: the generation rules, where a shard
// stands, the idempotent apply (verified and not), the trial that never changes a shard, and
// the walks that hold each shard to the journal's next_shard.
#include <gtest/gtest.h>

#include <limits>

#include "engine/open/storage_root_open.h"
#include "migration/shard_migration_apply.h"
#include "migration/shard_migration_batch.h"
#include "migration/shard_migration_position.h"
#include "migration/shard_migration_steps.h"
#include "migration/shard_migration_walks.h"
#include "migration_fixture.h"
#include "storage/root_coordination.h"

namespace quorvel::test_support {
namespace {

// Every shard-steps test migrates the shards from generation 0 to 1 with this one statement.
constexpr char kCreateT[] = "CREATE TABLE t (id INTEGER PRIMARY KEY)";

// The second statement fails to prepare. The diagnostic quotes that statement's text starting
// right after the previous ';', hence the leading newline. "CREATE TABLE u (x);" is 19 characters,
// so the offset is 19.
TEST(MigrationBatch, AStatementThatFailsToPrepareNamesItsTextAndOffset) {
  SqliteConnection connection = must(SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE));
  Status failed = execute_migration_batch(connection, "CREATE TABLE u (x);\nCREATE TABLE v (y,)");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(failed.error().diagnostic(), "near \")\": syntax error in \nCREATE TABLE v (y,) at offset 19");
}

// Opens a fresh root whose shards stand at generation 0. trusted_ is the fingerprint the root
// trusts before any migration.
class MigrationShardSteps : public MigrationFixture {
 protected:
  MigrationShardSteps() : storage_(must(open_storage_root(root().string(), 2))) {
    paths_ = {shard_file(0), shard_file(1)};
    trusted_ = must(trusted_schema_fingerprint(*storage_.coordination));
  }
  // The target is always one past the source: the default gives 0 → 1, and shard(1, 4) gives 4 →
  // 5.
  ShardMigrationTarget shard(std::uint16_t index, std::uint64_t source = 0) const {
    return ShardMigrationTarget{paths_[index], index, source, source + 1, storage_.layout};
  }
  // The result is false when the batch ran and true when the shard already stood at the target. A
  // given fingerprint makes the apply check the resulting schema against it.
  Result<bool> apply(std::uint16_t index, const char* sql,
                     const std::optional<ApplicationSchemaFingerprint>& fingerprint = std::nullopt) {
    return apply_migration_on_shard_file(shard(index), sql, fingerprint);
  }
  // Moves a shard to an arbitrary generation, so the tests can place it ahead of or apart from the
  // migration's source.
  void set_user_version(std::uint16_t index, std::int64_t version) {
    SqliteConnection connection = must(SqliteConnection::open(paths_[index].string(), SQLITE_OPEN_READWRITE));
    must(set_pragma(connection, "user_version", version));
  }
  // A two-shard walk over the migration from 0 to 1, with the journal's next_shard set to
  // `next_shard`.
  JournaledShards walk(std::uint16_t next_shard) const {
    return JournaledShards{shards_dir_, 2, next_shard, 0, 1, storage_.layout};
  }

  StorageRoot storage_;
  std::vector<std::filesystem::path> paths_;
  std::filesystem::path shards_dir_ = root() / "shards";
  ApplicationSchemaFingerprint trusted_{};
};

// Cases in order: the maximum source has no successor; 1 → 3 skips a generation; a Creating layout
// is treated as corruption; 2147483648 is past 2147483647, the largest value SQLite's 32-bit
// signed user_version holds. So 2147483646 → 2147483647 is the last accepted step.
TEST_F(MigrationShardSteps, GenerationRules) {
  // A copy of the real layout with only its state changed, so that is the only rule it breaks.
  ShardLayout creating = storage_.layout;
  creating.layout_state = ShardLayoutState::Creating;
  struct Case {
    std::uint64_t source;
    std::uint64_t target;
    const ShardLayout* layout;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), 0, &storage_.layout, ErrorKind::FailedPrecondition,
       "schema migration source generation cannot be incremented"},
      {1, 3, &storage_.layout, ErrorKind::FailedPrecondition,
       "schema migration target must immediately follow its source generation"},
      {1, 2, &creating, ErrorKind::DataCorruption, "schema migration requires a ready supported shard layout"},
      {2147483647, 2147483648, &storage_.layout, ErrorKind::FailedPrecondition,
       "catalog schema generation does not fit SQLite user_version"},
  };
  for (const Case& c : cases) {
    expect_error(check_migration_generation(c.source, c.target, *c.layout), c.kind, c.message);
  }
  const MigrationGenerations last = must(check_migration_generation(2147483646, 2147483647, storage_.layout));
  EXPECT_EQ(last.target, 2147483647);
}

TEST_F(MigrationShardSteps, ApplyingIsIdempotentAndVerified) {
  EXPECT_FALSE(must(apply(0, kCreateT)));
  EXPECT_EQ(user_version(0), 1);
  // Already at the target: the batch, which would fail now, does not run again.
  EXPECT_TRUE(must(apply(0, kCreateT)));
  // The fingerprint of shard 0 as migrated to generation 1, used below as the expected result of
  // the migration.
  SqliteConnection connection = must(open_shard_connection(paths_[0]));
  const ApplicationSchemaFingerprint migrated = must(compute_shard_application_schema_fingerprint(connection, 1));
  // The verified apply passes with the migrated fingerprint and fails with trusted_, even though
  // the shard is already at the target, so verification also covers a shard that needs no work.
  EXPECT_TRUE(must(apply(0, kCreateT, migrated)));
  expect_error(apply(0, kCreateT, trusted_), ErrorKind::DataCorruption,
               "shard application schema does not match its trusted fingerprint");
  // The verified apply refuses a result other than the target and leaves the shard as it was.
  expect_error(apply(1, "CREATE TABLE other (id INTEGER PRIMARY KEY)", migrated), ErrorKind::DataCorruption,
               "shard application schema does not match its trusted fingerprint");
  EXPECT_EQ(user_version(1), 0);
  EXPECT_FALSE(shard_has_table(1, "other"));
  // A table name with the quorvel_ prefix is refused as PermissionDenied, and the shard stays at
  // generation 0.
  expect_error(apply(1, "CREATE TABLE quorvel_x (a)"), ErrorKind::PermissionDenied, "not authorized");
  EXPECT_EQ(user_version(1), 0);
}

// Shard 1 at generation 3 against source 0 and target 1 is ahead of the target, which is a
// precondition failure. Against source 4 and target 5 it is neither, which is corruption.
TEST_F(MigrationShardSteps, WhereAShardStands) {
  set_user_version(1, 3);
  expect_error(apply(1, kCreateT), ErrorKind::FailedPrecondition,
               "shard 1 schema generation 3 is newer than migration target 1");
  expect_error(apply_migration_on_shard_file(shard(1, 4), kCreateT, std::nullopt), ErrorKind::DataCorruption,
               "shard 1 schema generation 3 is neither migration source 4 nor target 5");
  set_user_version(1, 0);

  // Shard 9 has no file. The apply must fail without creating one.
  const std::filesystem::path missing = root() / "shards" / "0009.sqlite";
  const ShardMigrationTarget absent{missing, 9, 0, 1, storage_.layout};
  const Result<bool> applied = apply_migration_on_shard_file(absent, kCreateT, std::nullopt);
  ASSERT_FALSE(applied.ok());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The trial reports at_target false and leaves no table and no user_version change. A deferred
// foreign-key violation is caught only at commit, yet the trial reports it and table p does not
// remain.
TEST_F(MigrationShardSteps, TheTrialNeverChangesAShard) {
  SqliteConnection connection = must(open_shard_connection(paths_[0]));
  const ShardPreflightOutcome trial = must(preflight_shard_migration(connection, shard(0), kCreateT, {}, std::nullopt));
  EXPECT_FALSE(trial.at_target);
  EXPECT_EQ(user_version(0), 0);
  EXPECT_FALSE(shard_has_table(0, "t"));
  expect_error(preflight_shard_migration(connection, shard(0),
                                         "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                                         "CREATE TABLE c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"
                                         "INSERT INTO c VALUES (1)",
                                         {}, std::nullopt),
               ErrorKind::ForeignKeyViolation, "schema migration preflight found a foreign-key violation");
  EXPECT_FALSE(shard_has_table(0, "p"));

  EXPECT_FALSE(must(apply(0, kCreateT)));
  // After a real apply, the trial reports at_target, and its predicted fingerprint equals the one
  // it predicted before the apply.
  const ShardPreflightOutcome stamped = must(preflight_shard_migration(connection, shard(0), kCreateT, {}, std::nullopt));
  EXPECT_TRUE(stamped.at_target);
  EXPECT_EQ(stamped.target_fingerprint, trial.target_fingerprint);
}

// With no shard migrated: next_shard 0 passes, 2 fails on shard 0, and 3 exceeds the shard count.
// After shard 0 is applied, the pending state is true while shard 0 is still the next shard and
// already at the target, and false once next_shard is 1 with shard 1 still at the source.
TEST_F(MigrationShardSteps, TheWalksHoldEveryShardToTheJournal) {
  EXPECT_EQ(must(check_journaled_shard_generations(walk(0), nullptr)), PendingShardState(false));
  expect_error(check_journaled_shard_generations(walk(2), nullptr), ErrorKind::DataCorruption,
               "schema migration shard 0 is not at its journaled target generation");
  expect_error(check_journaled_shard_generations(walk(3), nullptr), ErrorKind::DataCorruption,
               "schema migration next shard 3 exceeds shard count 2");

  EXPECT_FALSE(must(apply(0, kCreateT)));
  SqliteConnection connection = must(open_shard_connection(paths_[0]));
  const ApplicationSchemaFingerprint migrated = must(compute_shard_application_schema_fingerprint(connection, 1));
  // Shard 0 may stand at either generation while it is the next shard.
  EXPECT_EQ(must(verify_journaled_shard_fingerprints(walk(0), trusted_, migrated, nullptr)), PendingShardState(true));
  EXPECT_EQ(must(verify_journaled_shard_fingerprints(walk(1), trusted_, migrated, nullptr)), PendingShardState(false));
  // Passing trusted_ as the migrated fingerprint makes the already-migrated shard 0 mismatch.
  expect_error(verify_journaled_shard_fingerprints(walk(1), trusted_, trusted_, nullptr), ErrorKind::DataCorruption,
               "shard application schema does not match its trusted fingerprint");
  expect_error(check_journaled_shard_generations(walk(2), std::make_shared<RequestControl>(Deadline::never())),
               ErrorKind::DataCorruption, "schema migration shard 1 is not at its journaled target generation");
  EXPECT_FALSE(must(apply(1, kCreateT)));
  // Once both shards are applied and next_shard is 2, the walk reports the default
  // PendingShardState.
  EXPECT_EQ(must(verify_journaled_shard_fingerprints(walk(2), trusted_, migrated, nullptr)), PendingShardState());
}

}  // namespace
}  // namespace quorvel::test_support
