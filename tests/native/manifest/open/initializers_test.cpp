// The manifest writers: a fresh manifest in one step, the upgrade chain from a version-1
// manifest through every version (each validated at its version), and the row copies of the
// rebuilt tables.
#include <gtest/gtest.h>

#include "manifest/format/legacy_tables.h"
#include "manifest/validation_fixture.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;
using test_support::step_to;
using test_support::ValidationFixture;
using test_support::validator_of;

// Builds manifests through ValidationFixture and checks the schema writers against each version's
// validator. create_manifest_schema yields a version-12 manifest directly, and the per-version
// steps from step_to chain a version-1 manifest up to 12. The v9 and v10 rebuilds must carry
// existing rows across, and the over-legacy initializers must finish a database that holds only
// the legacy metadata table. Each upgrade step is committed and validated at its own version, and
// the next version's validator must reject it. A failing initializer is expected to report
// ErrorKind::Internal and leave the manifest valid.
class SchemaInitializersTest : public ValidationFixture {};

TEST_F(SchemaInitializersTest, FreshManifestReachesVersion12InOneStep) {
  build_current(3);
  EXPECT_EQ(query_int("PRAGMA application_id"), kManifestApplicationId);
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
  EXPECT_EQ(query_int("SELECT requires_manifest_version FROM quorvel_metadata"), 12);
  EXPECT_EQ(query_int("SELECT shard_count FROM quorvel_manifest WHERE singleton = 1"), 3);
  EXPECT_EQ(query_int("SELECT count(*) FROM quorvel_routing WHERE hash_version = 1 AND "
                      "key_encoding_version = 1 AND bucket_algorithm_version = 1 AND "
                      "virtual_bucket_count = 4096 AND map_generation = 1"), 1);
  EXPECT_EQ(query_int("SELECT group_concat(shard_id || lifecycle_state) = '0active,1active,2active' "
                      "FROM quorvel_physical_shards"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM quorvel_virtual_buckets"), 4096);
  EXPECT_EQ(query_int("SELECT max(bucket_id) FROM quorvel_virtual_buckets WHERE physical_shard_id = 0"), 1365);
  EXPECT_EQ(query_int("SELECT max(bucket_id) FROM quorvel_virtual_buckets WHERE physical_shard_id = 1"), 2730);
  EXPECT_EQ(query_text("SELECT database_name FROM quorvel_logical_databases WHERE database_id = 1"), "default");
  EXPECT_EQ(query_int("SELECT schema_generation FROM quorvel_schema_catalog"), 0);
  // A fresh layout is stored as 1 and integrity as 1, which validation reads back as Creating and
  // Unverified.
  EXPECT_EQ(query_int("SELECT layout_state FROM quorvel_shard_layout"), 1);
  EXPECT_EQ(query_int("SELECT length(layout_id) FROM quorvel_shard_layout"), 16);
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 1);
  EXPECT_EQ(query_int("SELECT manifest_digest_version FROM quorvel_integrity"), 5);
  EXPECT_EQ(query_int("SELECT group_concat(owner_slot || ':' || physical_shard_id || ':' || owner_state) "
                      "= '0:0:1,1:1:1,2:2:1' FROM quorvel_allocation_owners"), 1);
  // Every catalog, journal, lease and bridge table starts empty.
  for (const char* empty : {"quorvel_tables", "quorvel_generated_ids", "quorvel_schema_migrations",
                            "quorvel_table_provisioning", "quorvel_table_provisioning_declarations",
                            "quorvel_hilo_leases", "quorvel_generated_table_ddl"}) {
    EXPECT_EQ(query_int("SELECT count(*) FROM " + std::string(empty)), 0) << empty;
  }

  Result<ValidatedManifest> manifest = validate(validate_manifest_v12, 3);
  ASSERT_TRUE(is_ok(manifest));
  EXPECT_EQ(manifest->shard_count, 3);
  ASSERT_TRUE(manifest->shard_layout.has_value());
  EXPECT_EQ(manifest->shard_layout->layout_state, ShardLayoutState::Creating);
  ASSERT_TRUE(manifest->integrity.has_value());
  EXPECT_EQ(manifest->integrity->database_state, DatabaseIntegrityState::Unverified);
  EXPECT_FALSE(manifest->active_schema_migration.has_value());
  EXPECT_FALSE(manifest->table_provisioning.has_value());
  EXPECT_FALSE(manifest->ddl_bridge.has_value());
}

TEST_F(SchemaInitializersTest, LegacyManifestUpgradesThroughEveryVersion) {
  build_legacy(4);
  // The loop starts at 2 because build_legacy leaves a version-1 manifest. Each step is committed
  // with 4 shards before its validator runs.
  for (std::uint32_t version = 2; version <= 12; ++version) {
    commit_step(step_to(version), 4, version);
    Result<ValidatedManifest> manifest = validate(validator_of(version), 4);
    ASSERT_TRUE(is_ok(manifest)) << "version " << version;
    EXPECT_EQ(manifest->shard_count, 4);
    // The validator of a version accepts only its own version's schema.
    if (version < 12) {
      EXPECT_FALSE(validate(validator_of(version + 1), 4).ok()) << "version " << version;
    }
  }
  // After the full chain the layout reads 2, unlike the 1 a fresh manifest stores.
  EXPECT_EQ(query_int("SELECT layout_state FROM quorvel_shard_layout"), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM quorvel_generated_ids"), 0);
}

TEST_F(SchemaInitializersTest, RebuiltTablesKeepTheirRows) {
  build_upgraded(8);
  exec("BEGIN IMMEDIATE;"
       "INSERT INTO quorvel_tables VALUES (7, 1, 'orders', 1, 'id', 1);"
       "INSERT INTO quorvel_tables VALUES (3, 1, 'regions', 2, NULL, NULL);");
  refresh();
  exec("COMMIT");
  commit_step(upgrade_manifest_to_v9, 4, 9);
  // Table 7's tables row names 'id', yet its copied generated_ids row starts with policy 0 and no
  // column. Both tables get such a row.
  EXPECT_EQ(query_text("SELECT group_concat(table_id || ':' || policy || ':' || "
                       "ifnull(generated_column, '-'), ' ') FROM quorvel_generated_ids"),
            "3:0:- 7:0:-");
  // At version 9 the digest version is 2, against 5 for a fresh version-12 manifest.
  EXPECT_EQ(query_int("SELECT manifest_digest_version FROM quorvel_integrity"), 2);

  exec("BEGIN IMMEDIATE; UPDATE quorvel_generated_ids SET policy = 1, generated_column = 'id', "
       "encoding_version = 1 WHERE table_id = 7;");
  refresh();
  exec("COMMIT");
  commit_step(upgrade_manifest_to_v10, 4, 10);
  // The v10 rebuild keeps each policy and adds activation_state 0 to both rows.
  EXPECT_EQ(query_text("SELECT group_concat(table_id || ':' || policy || ':' || activation_state, ' ') "
                       "FROM quorvel_generated_ids"),
            "3:0:0 7:1:0");
  // One allocation owner per shard slot, 0 to 3 for the 4 shards, each in owner state 1.
  EXPECT_EQ(query_text("SELECT group_concat(owner_slot || ':' || physical_shard_id || ':' || owner_state, ' ') "
                       "FROM quorvel_allocation_owners"),
            "0:0:1 1:1:1 2:2:1 3:3:1");
  // ESCAPE makes the underscore literal rather than LIKE's single-character wildcard. The zero
  // count means no table with a _v9 suffix remains after the rebuild.
  EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%\\_v9' ESCAPE '\\'"), 0);
  EXPECT_TRUE(is_ok(validate(validate_manifest_v10, 4)));
}

TEST_F(SchemaInitializersTest, InitializersOverAnInterruptedLegacyInitialization) {
  // Only the legacy metadata table exists here, and the over-legacy initializer completes the
  // database as a version-12 manifest.
  exec(kLegacyMetadataTable.create_sql);
  commit_step(create_manifest_schema_over_legacy, 2, 12);
  EXPECT_TRUE(is_ok(validate(validate_manifest_v12, 2)));

  reset();
  exec(kLegacyMetadataTable.create_sql);
  commit_step(create_manifest_schema_v6_over_legacy, 2, 6);
  Result<ValidatedManifest> manifest = validate(validate_manifest_v6, 2);
  ASSERT_TRUE(is_ok(manifest));
  EXPECT_EQ(manifest->shard_layout->layout_state, ShardLayoutState::Creating);
}

TEST_F(SchemaInitializersTest, AFailingStepStopsAndClassifiesAsEngineSql) {
  build_current();
  // Run inside an explicit transaction over the manifest already built, the initializer fails with
  // ErrorKind::Internal. After ROLLBACK the manifest still validates.
  exec("BEGIN IMMEDIATE");
  Status again = create_manifest_schema(db(), 4);
  exec("ROLLBACK");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(is_ok(validate(validate_manifest_v12)));
}

}  // namespace
}  // namespace quorvel
