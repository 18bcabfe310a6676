/*
 * Writes the manifest schema one version at a time. Each upgrade_manifest_to_vN step runs DDL and
 * seed rows through run or run_bound on the caller's connection and returns the first failing
 * Status. Every step from version 3 on rebuilds quorvel_metadata through recreate_fence, so the
 * fence names the new version. create_manifest_schema_v6 builds a fresh version-6 file, and
 * create_manifest_schema then applies each kManifestMigrations step starting at 6 or later, so
 * fresh and upgraded files share those later steps. The over-legacy variants drop the old table
 * first.
 */
#include "manifest/open/initializers.h"

#include <initializer_list>
#include <string_view>

#include "manifest/format/legacy_tables.h"
#include "manifest/format/tables.h"
#include "manifest/open/upgrade_chain.h"
#include "sqlite/bound_write.h"

namespace quorvel {

namespace {

constexpr std::string_view kDropMetadata = "DROP TABLE quorvel_metadata;";
constexpr std::string_view kInsertFence =
    "INSERT INTO quorvel_metadata (requires_manifest_version) VALUES (?1)";
constexpr std::string_view kInsertManifest =
    "INSERT INTO quorvel_manifest (singleton, shard_count) VALUES (1, ?1)";
// The routing row starts at version 1 of each algorithm and map generation 1; the bucket rows are
// written separately by insert_shards_and_buckets.
constexpr std::string_view kInsertRouting =
    "INSERT INTO quorvel_routing (singleton, hash_version, key_encoding_version, "
    "bucket_algorithm_version, virtual_bucket_count, map_generation) "
    "VALUES (1, 1, 1, 1, 4096, 1)";
// Every shard starts in the active state; shard ids run from 0 to shard_count minus 1.
constexpr std::string_view kInsertShard =
    "INSERT INTO quorvel_physical_shards (shard_id, lifecycle_state) VALUES (?1, 'active')";
constexpr std::string_view kInsertBucket =
    "INSERT INTO quorvel_virtual_buckets (bucket_id, physical_shard_id) VALUES (?1, ?2)";
constexpr std::string_view kInsertDefaultDatabase =
    "INSERT INTO quorvel_logical_databases (database_id, database_name) VALUES (1, 'default')";
constexpr std::string_view kInsertSchemaCatalog =
    "INSERT INTO quorvel_schema_catalog (singleton, identifier_encoding_version, "
    "schema_generation, default_database_id) VALUES (1, 1, 0, 1)";
// layout_id comes from randomblob, so two manifests created with the same shard count still get
// distinct layout ids. The layout state is the only bound value.
constexpr std::string_view kInsertShardLayout =
    "INSERT INTO quorvel_shard_layout (singleton, layout_id, shard_application_id, "
    "shard_metadata_version, layout_state) VALUES (1, randomblob(16), 1364611912, 1, ?1)";
// The v6 schema catalog change moves the old rows through a renamed copy into a table created from
// the new definition, then drops the copy.
constexpr std::string_view kRenameSchemaCatalog =
    "ALTER TABLE quorvel_schema_catalog RENAME TO quorvel_schema_catalog_v5;";
constexpr std::string_view kCopySchemaCatalog =
    "INSERT INTO quorvel_schema_catalog (singleton, identifier_encoding_version, "
    "schema_generation, default_database_id) SELECT singleton, identifier_encoding_version, "
    "schema_generation, default_database_id FROM quorvel_schema_catalog_v5 ORDER BY singleton";
constexpr std::string_view kDropSchemaCatalogV5 = "DROP TABLE quorvel_schema_catalog_v5;";
// The integrity row starts at digest version 1 with no committed or target schema digest; the
// steps for versions 9 to 12 raise the digest version.
constexpr std::string_view kInsertIntegrity =
    "INSERT INTO quorvel_integrity (singleton, manifest_digest_version, manifest_digest, "
    "schema_digest_version, database_state, committed_schema_digest, target_schema_digest) "
    "VALUES (1, 1, zeroblob(32), 1, 1, NULL, NULL)";
// The version-8 step deletes every row of quorvel_tables, so an upgraded manifest reaches version
// 8 with no registered tables.
constexpr std::string_view kDeleteTables = "DELETE FROM quorvel_tables";
// Each existing table gets one generated-ids row with policy 0 and no generated column or encoding
// version.
constexpr std::string_view kCopyTablesToGeneratedIds =
    "INSERT INTO quorvel_generated_ids (table_id, policy, generated_column, encoding_version) "
    "SELECT table_id, 0, NULL, NULL FROM quorvel_tables ORDER BY table_id";
// One owner slot is created per physical shard, with the slot equal to the shard id; for example,
// shard 3 owns slot 3.
constexpr std::string_view kCopyShardsToOwners =
    "INSERT INTO quorvel_allocation_owners (owner_slot, physical_shard_id) "
    "SELECT shard_id, shard_id FROM quorvel_physical_shards ORDER BY shard_id";
constexpr std::string_view kSetDigestVersion =
    "UPDATE quorvel_integrity SET manifest_digest_version = ?1 WHERE singleton = 1";
constexpr std::string_view kRenameOwners =
    "ALTER TABLE quorvel_allocation_owners RENAME TO quorvel_allocation_owners_v9;";
// Existing owners are copied with owner_state 1 before kOneActiveOwnerPerShardIndexSql runs, so
// the index is built over rows that are already in place.
constexpr std::string_view kCopyOwners =
    "INSERT INTO quorvel_allocation_owners (owner_slot, physical_shard_id, owner_state) "
    "SELECT owner_slot, physical_shard_id, 1 FROM quorvel_allocation_owners_v9 ORDER BY owner_slot";
constexpr std::string_view kDropOwnersV9 = "DROP TABLE quorvel_allocation_owners_v9;";
constexpr std::string_view kRenameGeneratedIds =
    "ALTER TABLE quorvel_generated_ids RENAME TO quorvel_generated_ids_v9;";
// Existing generated-id rows keep their policy, column and encoding and get activation_state 0.
constexpr std::string_view kCopyGeneratedIds =
    "INSERT INTO quorvel_generated_ids (table_id, policy, generated_column, encoding_version, "
    "activation_state) SELECT table_id, policy, generated_column, encoding_version, 0 "
    "FROM quorvel_generated_ids_v9 ORDER BY table_id";
constexpr std::string_view kDropGeneratedIdsV9 = "DROP TABLE quorvel_generated_ids_v9;";

Status run(SqliteConnection& connection, std::string_view sql) {
  return connection.execute_batch(sql);
}

// The result of run_bound_write is dropped; only its success or failure is passed on.
Status run_bound(SqliteConnection& connection, std::string_view sql,
                 std::initializer_list<SqliteBinding> values) {
  QV_RETURN_IF_ERROR(run_bound_write(connection, sql, values));
  return ok_status();
}

// The fence is dropped and rebuilt from the definition that downgrade_fence_table gives for
// `version`, then given one row holding that version.
Status recreate_fence(SqliteConnection& connection, std::uint32_t version) {
  QV_RETURN_IF_ERROR(run(connection, kDropMetadata));
  QV_RETURN_IF_ERROR(run(connection, downgrade_fence_table(version).create_sql));
  return run_bound(connection, kInsertFence, {SqliteBinding(std::int64_t{version})});
}

Status set_digest_version(SqliteConnection& connection, std::int64_t checksum_version) {
  return run_bound(connection, kSetDigestVersion, {SqliteBinding(checksum_version)});
}

// Each prepared statement is reused for every row. The shard insert lives in its own scope, so it
// is destroyed before the bucket statement is prepared.
Status insert_shards_and_buckets(SqliteConnection& connection, std::uint16_t shard_count) {
  {
    QV_ASSIGN_OR_RETURN(SqliteStatement insert, connection.prepare(kInsertShard));
    for (std::int64_t shard = 0; shard < shard_count; ++shard) {
      QV_RETURN_IF_ERROR(insert.bind(1, SqliteBinding(shard)));
      QV_ASSIGN_OR_RETURN(std::int64_t changed, insert.execute());
      // Affected-row counts are read and ignored.
      static_cast<void>(changed);
    }
  }
  QV_ASSIGN_OR_RETURN(SqliteStatement insert, connection.prepare(kInsertBucket));
  // There are always kVirtualBucketCount bucket rows, whatever the shard count; each bucket's
  // shard comes from initial_bucket_shard(bucket, shard_count).
  for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
    QV_RETURN_IF_ERROR(insert.bind(1, SqliteBinding(std::int64_t{bucket})));
    QV_RETURN_IF_ERROR(
        insert.bind(2, SqliteBinding(std::int64_t{initial_bucket_shard(bucket, shard_count)})));
    QV_ASSIGN_OR_RETURN(std::int64_t changed, insert.execute());
    static_cast<void>(changed);
  }
  return ok_status();
}

}  // namespace

// The typed manifest row and the version-2 fence are created together; the fence value 2 is bound
// in the same way as any later version.
Status create_typed_manifest(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(run(connection, kManifestTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, downgrade_fence_table(2).create_sql));
  QV_RETURN_IF_ERROR(
      run_bound(connection, kInsertManifest, {SqliteBinding(std::int64_t{shard_count})}));
  return run_bound(connection, kInsertFence, {SqliteBinding(std::int64_t{2})});
}

// The legacy key/value table is dropped rather than altered, then create_typed_manifest recreates
// quorvel_metadata as the version-2 fence.
Status upgrade_manifest_to_v2(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(run(connection, kDropMetadata));
  return create_typed_manifest(connection, shard_count);
}

Status upgrade_manifest_to_v3(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(recreate_fence(connection, 3));
  QV_RETURN_IF_ERROR(run(connection, kRoutingTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kPhysicalShardsTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kVirtualBucketsTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kInsertRouting));
  return insert_shards_and_buckets(connection, shard_count);
}

// From this step on the shard count is ignored; only create_typed_manifest and the v2 and v3 steps
// use it.
Status upgrade_manifest_to_v4(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(recreate_fence(connection, 4));
  QV_RETURN_IF_ERROR(run(connection, kLogicalDatabasesTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kInsertDefaultDatabase));
  QV_RETURN_IF_ERROR(run(connection, kSchemaCatalogV4Table.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kInsertSchemaCatalog));
  return run(connection, kTablesTable.create_sql);
}

// Shared by the v5 upgrade (state Adopting) and the fresh version-6 initializer (state Creating),
// so the two layouts differ only in stored state and random id.
Status create_physical_shard_layout(SqliteConnection& connection, ShardLayoutState state) {
  QV_RETURN_IF_ERROR(recreate_fence(connection, 5));
  QV_RETURN_IF_ERROR(run(connection, kShardLayoutTable.create_sql));
  return run_bound(connection, kInsertShardLayout,
                   {SqliteBinding(stored_code(state))});
}

Status upgrade_manifest_to_v5(SqliteConnection& connection, std::uint16_t) {
  return create_physical_shard_layout(connection, ShardLayoutState::Adopting);
}

Status upgrade_manifest_to_v6(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(recreate_fence(connection, 6));
  QV_RETURN_IF_ERROR(run(connection, kRenameSchemaCatalog));
  QV_RETURN_IF_ERROR(run(connection, kSchemaCatalogTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kCopySchemaCatalog));
  QV_RETURN_IF_ERROR(run(connection, kDropSchemaCatalogV5));
  return run(connection, kSchemaMigrationsTable.create_sql);
}

// Creates the integrity row that every checksummed version, 7 and later, reads.
Status upgrade_manifest_to_v7(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(recreate_fence(connection, 7));
  QV_RETURN_IF_ERROR(run(connection, kIntegrityTable.create_sql));
  return run(connection, kInsertIntegrity);
}

// This step deletes the table rows first and rebuilds the fence second.
Status upgrade_manifest_to_v8(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(run(connection, kDeleteTables));
  return recreate_fence(connection, 8);
}

// From version 9 on, each step also sets manifest_digest_version, which moves it through 2, 3, 4
// and 5 across versions 9 to 12.
Status upgrade_manifest_to_v9(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(recreate_fence(connection, 9));
  QV_RETURN_IF_ERROR(run(connection, kGeneratedIdsV9Table.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kCopyTablesToGeneratedIds));
  QV_RETURN_IF_ERROR(run(connection, kAllocationOwnersV9Table.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kCopyShardsToOwners));
  return set_digest_version(connection, 2);
}

// Both tables are rewritten through renamed copies, and the fence is rebuilt only after all table
// changes, as in the v11 and v12 steps.
Status upgrade_manifest_to_v10(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(run(connection, kRenameOwners));
  QV_RETURN_IF_ERROR(run(connection, kAllocationOwnersTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kCopyOwners));
  QV_RETURN_IF_ERROR(run(connection, kDropOwnersV9));
  QV_RETURN_IF_ERROR(run(connection, kOneActiveOwnerPerShardIndexSql));
  QV_RETURN_IF_ERROR(run(connection, kRenameGeneratedIds));
  QV_RETURN_IF_ERROR(run(connection, kGeneratedIdsTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kCopyGeneratedIds));
  QV_RETURN_IF_ERROR(run(connection, kDropGeneratedIdsV9));
  QV_RETURN_IF_ERROR(run(connection, kTableProvisioningTable.create_sql));
  QV_RETURN_IF_ERROR(run(connection, kProvisioningDeclarationsTable.create_sql));
  QV_RETURN_IF_ERROR(recreate_fence(connection, 10));
  return set_digest_version(connection, 3);
}

Status upgrade_manifest_to_v11(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(run(connection, kHiloLeasesTable.create_sql));
  QV_RETURN_IF_ERROR(recreate_fence(connection, 11));
  return set_digest_version(connection, 4);
}

Status upgrade_manifest_to_v12(SqliteConnection& connection, std::uint16_t) {
  QV_RETURN_IF_ERROR(run(connection, kGeneratedTableDdlTable.create_sql));
  QV_RETURN_IF_ERROR(recreate_fence(connection, 12));
  return set_digest_version(connection, 5);
}

// Skips the v2 and v5 steps: create_typed_manifest is what v2 runs after dropping the legacy
// table, and the layout is created directly in state Creating instead of Adopting.
Status create_manifest_schema_v6(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(create_typed_manifest(connection, shard_count));
  QV_RETURN_IF_ERROR(upgrade_manifest_to_v3(connection, shard_count));
  QV_RETURN_IF_ERROR(upgrade_manifest_to_v4(connection, shard_count));
  QV_RETURN_IF_ERROR(create_physical_shard_layout(connection, ShardLayoutState::Creating));
  return upgrade_manifest_to_v6(connection, shard_count);
}

Status create_manifest_schema(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(create_manifest_schema_v6(connection, shard_count));
  // Steps run in the order kManifestMigrations lists them, each one whose from_version is 6 or
  // later, and the first failure stops the chain.
  for (const ManifestMigration& migration : kManifestMigrations) {
    if (migration.from_version >= 6) QV_RETURN_IF_ERROR(migration.step(connection, shard_count));
  }
  return ok_status();
}

// The legacy table is dropped first because create_typed_manifest creates quorvel_metadata again
// as the fence.
Status create_manifest_schema_v6_over_legacy(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(run(connection, kDropMetadata));
  return create_manifest_schema_v6(connection, shard_count);
}

Status create_manifest_schema_over_legacy(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(run(connection, kDropMetadata));
  return create_manifest_schema(connection, shard_count);
}

}  // namespace quorvel
