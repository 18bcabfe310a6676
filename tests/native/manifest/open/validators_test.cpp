// The per-version validators and their checksummed core: each version's refusals, run
// through the validator on manifests built by the project's own writers.
#include <gtest/gtest.h>

#include <string>

#include "common/blake3.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/open/checksummed_manifest.h"
#include "manifest/validation_fixture.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;
using test_support::ValidationFixture;
using test_support::validator_of;

class ValidatorsTest : public ValidationFixture {
 protected:
  // Edits outside the system: CHECKs and foreign keys off, then the checksum (from version 7)
  // brought back in step so the case reaches the check it is about.
  void edit(std::uint32_t version, const std::string& sql) {
    exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON; BEGIN IMMEDIATE; " + sql);
    if (version > 6) refresh();
    exec("COMMIT; PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON");
  }

  void insert_complete_migration() {
    const std::string sql = "CREATE TABLE t (x INTEGER)";
    const Digest id = blake3_digest(sql);
    Result<SqliteStatement> insert =
        db().prepare("INSERT INTO quorvel_schema_migrations VALUES (1, 0, ?1, 1, ?2, 4, 2, 4)");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind_all({SqliteBinding(SqliteBlobRef{id}), SqliteBinding(SqliteTextRef{sql})}).ok());
    ASSERT_TRUE(insert->execute().ok());
  }
};

TEST_F(ValidatorsTest, RefusalsByVersion) {
  const std::string fence4(downgrade_fence_table(4).create_sql);
  const std::string ddl_changed = [] {
    std::string sql(kGeneratedTableDdlTable.create_sql);
    sql.replace(sql.find("lifecycle_state IN (1, 2, 3)"), 28, "lifecycle_state IN (1, 2, 3, 4)");
    return sql;
  }();
  struct Case {
    std::uint32_t version;
    std::string sql;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {2, "CREATE INDEX extra ON quorvel_manifest (shard_count)", ErrorKind::DataCorruption,
       "manifest schema version 2 has unexpected database objects"},
      {3, "DROP TABLE quorvel_routing", ErrorKind::DataCorruption,
       "manifest schema version 3 has unexpected database objects"},
      {5, "DROP TABLE quorvel_metadata; " + fence4 + "; INSERT INTO quorvel_metadata VALUES (5)",
       ErrorKind::DataCorruption, "manifest table quorvel_metadata has incompatible schema SQL"},
      {4, "UPDATE quorvel_schema_catalog SET schema_generation = 1", ErrorKind::DataCorruption,
       "manifest has unsupported schema generation 1"},
      {5, "UPDATE quorvel_schema_catalog SET schema_generation = 1", ErrorKind::DataCorruption,
       "manifest has unsupported schema generation 1"},
      {6, "UPDATE quorvel_schema_catalog SET schema_generation = 2147483648", ErrorKind::DataCorruption,
       "manifest has unsupported schema generation 2147483648"},
      {7, "UPDATE quorvel_metadata SET requires_manifest_version = 8", ErrorKind::DataCorruption,
       "manifest downgrade fence does not match its schema version"},
      {9, "UPDATE quorvel_integrity SET manifest_digest_version = 1", ErrorKind::DataCorruption,
       "manifest checksum version does not match its schema version"},
      {12, "CREATE TABLE extra (x INTEGER)", ErrorKind::DataCorruption,
       "manifest schema version 12 has unexpected database objects"},
      {12, "CREATE TRIGGER sqliteXhide AFTER INSERT ON quorvel_tables BEGIN SELECT 1; END",
       ErrorKind::DataCorruption, "manifest schema version 12 has unexpected database objects"},
      {12, "CREATE VIEW SQLite1view AS SELECT 1", ErrorKind::DataCorruption,
       "manifest schema version 12 has unexpected database objects"},
      {12, "DROP TABLE quorvel_generated_table_ddl; " + ddl_changed, ErrorKind::DataCorruption,
       "manifest table quorvel_generated_table_ddl has incompatible schema SQL"},
  };
  for (const Case& c : cases) {
    reset();
    build_upgraded(c.version);
    edit(c.version, c.sql);
    EXPECT_TRUE(fails_with(validate(validator_of(c.version)), c.kind, c.message))
        << "version " << c.version << ": " << c.sql;
  }
}

TEST_F(ValidatorsTest, RequestedShardCountMustMatch) {
  for (std::uint32_t version : {2u, 6u, 12u}) {
    reset();
    build_upgraded(version);
    EXPECT_TRUE(fails_with(validate(validator_of(version), 8), ErrorKind::FailedPrecondition,
                         "database was created with 4 shards, but 8 were requested"))
        << version;
  }
}

TEST_F(ValidatorsTest, Version6HistoryNeedsAReadyLayout) {
  for (std::int64_t layout_state : {1, 2, 3}) {
    reset();
    build_upgraded(6);
    exec("BEGIN IMMEDIATE");
    insert_complete_migration();
    exec("UPDATE quorvel_schema_catalog SET schema_generation = 1;"
         "UPDATE quorvel_shard_layout SET layout_state = " + std::to_string(layout_state) + "; COMMIT");
    Result<ValidatedManifest> manifest = validate(validate_manifest_v6);
    if (layout_state == 3) {
      ASSERT_TRUE(is_ok(manifest));
      EXPECT_FALSE(manifest->active_schema_migration.has_value());
    } else {
      EXPECT_TRUE(fails_with(manifest, ErrorKind::DataCorruption,
                           "schema migration history requires a ready physical shard layout"))
          << layout_state;
    }
  }
  // Without journal rows any layout state passes.
  reset();
  build_upgraded(6);
  exec("UPDATE quorvel_shard_layout SET layout_state = 1");
  EXPECT_TRUE(is_ok(validate(validate_manifest_v6)));
}

TEST_F(ValidatorsTest, ActivationListsByVersion) {
  const std::string native_table =
      "INSERT INTO quorvel_tables VALUES (5, 1, 'orders', 1, 'id', 1);"
      "INSERT INTO quorvel_generated_ids VALUES (5, 1, 'id', 1, 1);";
  const std::string hilo_table =
      "INSERT INTO quorvel_tables VALUES (6, 1, 'events', 1, 'id', 1);"
      "INSERT INTO quorvel_generated_ids VALUES (6, 2, 'id', 1, 1);"
      "INSERT INTO quorvel_hilo_leases VALUES (6, 4096, 1, 0, NULL, NULL, NULL);";

  build_upgraded(10);
  edit(10, native_table);
  Result<ValidatedManifest> v10 = validate(validate_manifest_v10);
  ASSERT_TRUE(is_ok(v10));
  EXPECT_EQ(v10->native_range_tables, (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(v10->hilo_tables.empty());
  ASSERT_TRUE(v10->allocation_owners.has_value());

  for (std::uint32_t version : {11u, 12u}) {
    reset();
    build_upgraded(version);
    edit(version, native_table + hilo_table);
    Result<ValidatedManifest> manifest = validate(validator_of(version));
    ASSERT_TRUE(is_ok(manifest)) << version;
    EXPECT_EQ(manifest->native_range_tables, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(manifest->hilo_tables, (std::vector<std::int64_t>{6}));
  }
}

TEST_F(ValidatorsTest, ChecksummedCoreReturnsWhatItValidated) {
  build_current(2);
  exec("BEGIN");
  Result<ManifestObjectInventory> inventory = inventory_manifest_objects(db());
  ASSERT_TRUE(is_ok(inventory));
  Result<ValidatedManifest> core =
      validate_checksummed_manifest(db(), 2, *inventory, checksummed_manifest_expectation(12));
  exec("ROLLBACK");
  ASSERT_TRUE(is_ok(core));
  EXPECT_EQ(core->shard_count, 2);
  ASSERT_TRUE(core->routing_catalog.has_value());
  EXPECT_EQ(core->routing_catalog->buckets.shard_of_bucket[2047], 0);
  EXPECT_EQ(core->routing_catalog->buckets.shard_of_bucket[2048], 1);
  ASSERT_TRUE(core->logical_catalog.has_value());
  EXPECT_EQ(core->logical_catalog->databases.size(), 1u);
  EXPECT_TRUE(core->shard_layout.has_value());
  EXPECT_TRUE(core->integrity.has_value());
  // The later members belong to the version validators.
  EXPECT_FALSE(core->allocation_owners.has_value());

  const ChecksummedManifestExpectation v9 = checksummed_manifest_expectation(9);
  EXPECT_EQ(v9.checksum_version, 2u);
  EXPECT_TRUE(v9.generated_ids_present);
  EXPECT_FALSE(checksummed_manifest_expectation(8).generated_ids_present);
  EXPECT_EQ(checksummed_manifest_expectation(8).checksum_version, 1u);
}

TEST_F(ValidatorsTest, ExistenceProbes) {
  build_current();
  EXPECT_FALSE(*schema_migrations_exist(db()));
  EXPECT_FALSE(*provisioning_declarations_exist(db()));
  exec("PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE");
  insert_complete_migration();
  exec("INSERT INTO quorvel_table_provisioning_declarations VALUES "
       "(1, 0, 1, 'items', 2, NULL, NULL, 0, NULL, NULL); COMMIT");
  EXPECT_TRUE(*schema_migrations_exist(db()));
  EXPECT_TRUE(*provisioning_declarations_exist(db()));

  // Failures come back as the access layer's, for the caller to map.
  reset();
  Result<bool> missing = schema_migrations_exist(db());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace quorvel
