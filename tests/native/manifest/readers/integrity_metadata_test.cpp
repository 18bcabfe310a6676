// The integrity row of a checksummed manifest: the checksum authority and the integrity
// metadata checks, run through the version-12 validator where a manifest can hold the case,
// and on the reader directly where the table's CHECKs make it unreachable.
#include <gtest/gtest.h>

#include <string>

#include "common/blake3.h"
#include "manifest/errors.h"
#include "manifest/readers/integrity_metadata.h"
#include "manifest/validation_fixture.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;
using test_support::ValidationFixture;

// Its BLAKE3 digest is used as the migration ID, so the inserted row's ID and SQL always agree.
constexpr std::string_view kMigrationSql = "CREATE TABLE t (x INTEGER)";

// Builds on ValidationFixture, which supplies exec, refresh, reset, build_current, db and
// validate.
class IntegrityMetadataTest : public ValidationFixture {
 protected:
  // Edits the manifest outside the system; `refresh_after` keeps the checksum in step.
  void edit(const std::string& sql, bool refresh_after) {
    exec("PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE; " + sql);
    if (refresh_after) refresh();
    exec("COMMIT; PRAGMA foreign_keys = ON");
  }

  // An active migration from generation 0 to 1 over the manifest's 4 shards.
  void insert_active_migration() {
    // Only the ID and the SQL are bound. The other columns are literals, so every call inserts the
    // same row.
    const Digest id = blake3_digest(kMigrationSql);
    Result<SqliteStatement> insert = db().prepare(
        "INSERT INTO quorvel_schema_migrations VALUES (1, 0, ?1, 1, ?2, 4, 1, 0)");
    // A failed ASSERT only returns from this helper, not from the calling test, which then carries
    // on.
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind_all({SqliteBinding(SqliteBlobRef{id}), SqliteBinding(SqliteTextRef{kMigrationSql})}).ok());
    ASSERT_TRUE(insert->execute().ok());
  }
};

// Each case starts from a freshly built manifest, can add an active migration, applies its SQL
// with the checksum refreshed, and then runs the version-12 validator. An accepted state means the
// validator must return that state. An absent one means the validator must refuse with the
// inconsistency message. Because every edit refreshes, none of these refusals can come from a
// checksum mismatch.
TEST_F(IntegrityMetadataTest, StatesAgainstLayoutJournalAndDigests) {
  // Layout code 3 decodes to ShardLayoutState::Ready, as the last test shows.
  const std::string ready = "UPDATE quorvel_shard_layout SET layout_state = 3;";
  // Any 32 bytes will do. The cases turn on which digests are present, not on their values.
  const std::string committed = "committed_schema_digest = randomblob(32)";
  const std::string target = "target_schema_digest = randomblob(32)";
  struct Case {
    std::string sql;
    bool active_migration;
    std::optional<DatabaseIntegrityState> accepted;  // none: inconsistent
  };
  // The first case leaves database_state as built and is accepted as Unverified. State 2 is
  // accepted only with a Ready layout, a committed digest and no migration. State 3 also needs a
  // target digest, a migration and a Ready layout. State 4 is accepted with neither digest and no
  // migration, or with both digests and a migration. A target digest alone, or a committed digest
  // with a migration, is refused.
  const Case cases[] = {
      {"UPDATE quorvel_integrity SET " + committed, false, DatabaseIntegrityState::Unverified},
      {"", true, std::nullopt},  // Unverified with an active migration
      {"UPDATE quorvel_integrity SET database_state = 2, " + committed, false, std::nullopt},
      {ready + "UPDATE quorvel_integrity SET database_state = 2, " + committed, false,
       DatabaseIntegrityState::Ready},
      {ready + "UPDATE quorvel_integrity SET database_state = 2, " + committed, true, std::nullopt},
      {ready + "UPDATE quorvel_integrity SET database_state = 3, " + committed + ", " + target, true,
       DatabaseIntegrityState::Migrating},
      {ready + "UPDATE quorvel_integrity SET database_state = 3, " + committed + ", " + target, false,
       std::nullopt},
      {"UPDATE quorvel_integrity SET database_state = 3, " + committed + ", " + target, true, std::nullopt},
      {"UPDATE quorvel_integrity SET database_state = 4", false, DatabaseIntegrityState::Degraded},
      {"UPDATE quorvel_integrity SET database_state = 4, " + target, false, std::nullopt},
      {"UPDATE quorvel_integrity SET database_state = 4, " + committed, true, std::nullopt},
      {"UPDATE quorvel_integrity SET database_state = 4, " + committed + ", " + target, true,
       DatabaseIntegrityState::Degraded},
  };
  for (const Case& c : cases) {
    // Each case rebuilds from scratch so it never sees the previous case's edits.
    reset();
    build_current();
    if (c.active_migration) {
      // The migration is committed without a refresh. The edit that follows always refreshes, so
      // the checksum covers the migration row too.
      exec("BEGIN IMMEDIATE");
      insert_active_migration();
      exec("COMMIT");
    }
    // An empty case still runs a harmless statement, so the refresh still happens.
    edit(c.sql.empty() ? "SELECT 1" : c.sql, true);
    Result<ValidatedManifest> manifest = validate(validate_manifest_v12);
    if (c.accepted.has_value()) {
      ASSERT_TRUE(is_ok(manifest)) << c.sql;
      EXPECT_EQ(manifest->integrity->database_state, *c.accepted) << c.sql;
      // The validator reports a migration exactly when one was inserted.
      EXPECT_EQ(manifest->active_schema_migration.has_value(), c.active_migration);
    } else {
      EXPECT_TRUE(fails_with(manifest, ErrorKind::DataCorruption,
                           "manifest integrity state is inconsistent with durable database metadata"))
          << c.sql << (c.active_migration ? " with an active migration" : "");
    }
  }
}

// The unrefreshed deletion and version edits are refused on their own grounds, not as checksum
// mismatches. Version 6 is newer than the build supports and gives FailedPrecondition. Version 4
// is a mismatch and gives DataCorruption, whether or not the checksum was recomputed. Moving a
// bucket without a refresh leaves a stale checksum.
TEST_F(IntegrityMetadataTest, RowRefusalsThroughTheValidator) {
  struct Case {
    std::string sql;
    bool refresh_after;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"DELETE FROM quorvel_integrity", false, ErrorKind::DataCorruption,
       "manifest integrity metadata must contain exactly its singleton row"},
      {"UPDATE quorvel_integrity SET manifest_digest_version = 6", false, ErrorKind::FailedPrecondition,
       "manifest checksum version is newer than this Quorvel build supports"},
      {"UPDATE quorvel_integrity SET manifest_digest_version = 4", false, ErrorKind::DataCorruption,
       "manifest checksum version does not match its schema version"},
      {"UPDATE quorvel_integrity SET manifest_digest_version = 4", true, ErrorKind::DataCorruption,
       "manifest checksum version does not match its schema version"},
      {"UPDATE quorvel_integrity SET schema_digest_version = 2", true, ErrorKind::FailedPrecondition,
       "application-schema checksum version is newer than this Quorvel build supports"},
      {"UPDATE quorvel_virtual_buckets SET physical_shard_id = 1 WHERE bucket_id = 0", false,
       ErrorKind::DataCorruption, "manifest semantic checksum does not match its authoritative contents"},
  };
  for (const Case& c : cases) {
    reset();
    build_current();
    edit(c.sql, c.refresh_after);
    EXPECT_TRUE(fails_with(validate(validate_manifest_v12), c.kind, c.message)) << c.sql;
  }
}

// The table's columns follow the CREATE below: singleton, manifest digest version, manifest
// digest, schema digest version, state, committed digest and target digest.
TEST_F(IntegrityMetadataTest, RowRefusalsOnTheReader) {
  // A table without the CHECKs holds what the real one refuses.
  struct Case {
    std::string rows;
    ErrorKind kind;
    std::string message;
  };
  const std::string singleton = "manifest integrity metadata must contain exactly its singleton row";
  // An empty table, a singleton value of 2, or two rows all give the same singleton message.
  // Versions of 0 or -1 are not positive. Digests of 31 or 33 bytes are refused by column. Text in
  // the digest column fails the read itself, with the generic message.
  const Case cases[] = {
      {"", ErrorKind::DataCorruption, singleton},
      {"(2, 5, zeroblob(32), 1, 1, NULL, NULL)", ErrorKind::DataCorruption, singleton},
      {"(1, 5, zeroblob(32), 1, 1, NULL, NULL), (2, 5, zeroblob(32), 1, 1, NULL, NULL)",
       ErrorKind::DataCorruption, singleton},
      {"(1, 0, zeroblob(32), 1, 1, NULL, NULL)", ErrorKind::DataCorruption,
       "manifest checksum version must be positive"},
      {"(1, 5, zeroblob(32), 0, 1, NULL, NULL)", ErrorKind::DataCorruption,
       "application-schema checksum version must be positive"},
      {"(1, 5, zeroblob(32), -1, 1, NULL, NULL)", ErrorKind::DataCorruption,
       "application-schema checksum version must be positive"},
      {"(1, 5, zeroblob(31), 1, 1, NULL, NULL)", ErrorKind::DataCorruption,
       "manifest semantic checksum is not exactly 32 bytes"},
      {"(1, 5, zeroblob(32), 1, 1, zeroblob(31), NULL)", ErrorKind::DataCorruption,
       "committed application-schema checksum is not exactly 32 bytes"},
      {"(1, 5, zeroblob(32), 1, 1, NULL, zeroblob(33))", ErrorKind::DataCorruption,
       "target application-schema checksum is not exactly 32 bytes"},
      {"(1, 5, 'digest', 1, 1, NULL, NULL)", ErrorKind::DataCorruption,
       "failed to read manifest integrity metadata"},
  };
  for (const Case& c : cases) {
    reset();
    exec("CREATE TABLE quorvel_integrity (singleton, manifest_digest_version, manifest_digest, "
         "schema_digest_version, database_state, committed_schema_digest, target_schema_digest)");
    if (!c.rows.empty()) exec("INSERT INTO quorvel_integrity VALUES " + c.rows);
    // Every call passes a Ready layout, no migration and 5, the manifest checksum version that the
    // rows hold.
    EXPECT_TRUE(fails_with(read_integrity_metadata(db(), ShardLayoutState::Ready, std::nullopt, 5), c.kind,
                         c.message))
        << c.rows;
  }

  // The recomputation on the reader itself, for a manifest edited behind its back.
  reset();
  // Renaming the default database without a refresh makes the reader's own recomputation disagree
  // with the stored checksum, even under a Creating layout.
  build_current();
  exec("UPDATE quorvel_logical_databases SET database_name = 'main'");
  EXPECT_TRUE(fails_with(read_integrity_metadata(db(), ShardLayoutState::Creating, std::nullopt, 5),
                       ErrorKind::DataCorruption,
                       "manifest semantic checksum does not match its authoritative contents"));
}

// Codes 1 and 4 decode, while 0, 5 and -1 are refused. A bad layout code is echoed in its message.
// A shard count of 65 is refused and 2 is accepted. A stored count of 4 against a requested 8 is a
// FailedPrecondition, not corruption. A 31-byte digest gets the given label as the start of its
// message.
TEST(StoredStateCodes, DecodeOrRefuse) {
  EXPECT_EQ(*decode_database_integrity_state(1), DatabaseIntegrityState::Unverified);
  EXPECT_EQ(*decode_database_integrity_state(4), DatabaseIntegrityState::Degraded);
  for (std::int64_t stored : {0, 5, -1}) {
    EXPECT_TRUE(fails_with(decode_database_integrity_state(stored), ErrorKind::DataCorruption,
                         "manifest contains an unsupported database integrity state"));
  }
  EXPECT_EQ(*decode_shard_layout_state(3), ShardLayoutState::Ready);
  EXPECT_TRUE(fails_with(decode_shard_layout_state(-1), ErrorKind::DataCorruption,
                       "manifest has unsupported shard-layout state -1"));
  EXPECT_TRUE(fails_with(shard_count_error(65), ErrorKind::DataCorruption,
                       "manifest shard count 65 is outside the supported range"));
  EXPECT_TRUE(is_ok(shard_count_error(2)));
  EXPECT_TRUE(fails_with(shard_count_mismatch_error(4, 8), ErrorKind::FailedPrecondition,
                       "database was created with 4 shards, but 8 were requested"));
  const std::uint8_t short_digest[31] = {};
  EXPECT_TRUE(fails_with(digest_length_error(short_digest, "manifest semantic checksum"), ErrorKind::DataCorruption,
                       "manifest semantic checksum is not exactly 32 bytes"));
}

}  // namespace
}  // namespace quorvel
