/*
 * Validates a manifest at one schema version: each validator checks the object inventory and table
 * structure, then runs that version's row readers into a ValidatedManifest, stopping at the first
 * error. Versions build on one another: 2 reads configuration and the downgrade fence, 3 adds the
 * shard catalog and foreign keys, 4 to 6 go through the logical catalog with a per-version profile
 * (5 and 6 add the shard layout, 6 the migration journal), 7 and 8 use the checksummed core, and 9
 * to 12 add generated-ID state on that core, 12 also the DDL bridge. Every read goes through the
 * caller's connection, and no state persists between calls.
 */
#include "manifest/open/validators.h"

#include "manifest/errors.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/format/tables.h"
#include "manifest/open/checksummed_manifest.h"
#include "manifest/readers/ddl_bridge_reader.h"
#include "manifest/readers/generated_id_readers.h"
#include "manifest/readers/logical_catalog_reader.h"
#include "manifest/readers/migration_journal_validation.h"
#include "manifest/readers/provisioning_journal_reader.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"
#include "manifest/readers/shard_catalog_readers.h"
#include "manifest/readers/shard_layout_reader.h"

namespace quorvel {

namespace {

// Both probes are EXISTS queries answering 0 or 1, which probe_exists decodes as a boolean.
constexpr std::string_view kSchemaMigrationsExistSql =
    "SELECT EXISTS(SELECT 1 FROM quorvel_schema_migrations)";
constexpr std::string_view kProvisioningDeclarationsExistSql =
    "SELECT EXISTS( SELECT 1 FROM quorvel_table_provisioning_declarations )";

// Runs `sql` with no bindings and decodes the first column; a query failure is passed up without
// added context. A missing row reads as false.
Result<bool> probe_exists(SqliteConnection& connection, std::string_view sql) {
  QV_ASSIGN_OR_RETURN(std::optional<bool> exists,
                      run_single_row_query(connection, sql, {}, decode_boolean_column));
  // EXISTS always yields its one row.
  return exists.value_or(false);
}

// Versions 4 to 6: the logical catalog with that version's profile.
Result<ValidatedManifest> validate_catalog_version(SqliteConnection& connection,
                                                   std::uint16_t requested_shard_count,
                                                   const ManifestObjectInventory& inventory,
                                                   std::uint32_t version) {
  // catalog_validation_profile(version) is the only difference among versions 4, 5 and 6 at this
  // point; the version 5 and 6 validators add their own checks afterwards.
  return validate_logical_catalog(connection, requested_shard_count, inventory,
                                  catalog_validation_profile(version));
}

// The shard layout table and row (versions 5 and 6; the checksummed core reads its own).
Result<ShardLayout> validate_shard_layout(SqliteConnection& connection) {
  // The structure check comes first, so a table with the wrong form is reported before any row is
  // read.
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kShardLayoutTable));
  return read_shard_layout(connection);
}

// Versions 9 to 12 after the checksummed core: owners, activation lists, leases and the
// provisioning journal. `version` decides which of them the version has.
Status read_generated_id_state(SqliteConnection& connection, ValidatedManifest& manifest,
                               std::uint32_t version) {
  // Owners are read at every version from 9. At version 9 the early return leaves the activation
  // lists, leases and journal at their defaults. At version 10 the native-range list and journal
  // are read but not HiLo, and at 11 and 12 everything is read.
  QV_ASSIGN_OR_RETURN(manifest.allocation_owners, read_allocation_owners(connection, manifest.shard_count));
  if (version < 10) return ok_status();
  QV_ASSIGN_OR_RETURN(manifest.native_range_tables,
                      read_generated_id_activation(connection, GeneratedIdPolicy::NativeRangeV1));
  // HiLo lists and leases exist only from version 11. The leases are checked against the HiLo list
  // just assigned, so that assignment must come first.
  if (version >= 11) {
    QV_ASSIGN_OR_RETURN(manifest.hilo_tables,
                        read_generated_id_activation(connection, GeneratedIdPolicy::HiloV1));
    QV_RETURN_IF_ERROR(read_hilo_leases(connection, manifest.logical_catalog, manifest.hilo_tables));
  }
  // The journal reader uses the catalog, active migration and integrity state filled in by the
  // checksummed core, so it must run after validate_checksummed_manifest.
  QV_ASSIGN_OR_RETURN(manifest.table_provisioning,
                      read_table_provisioning_journal(connection, version, manifest.shard_count,
                                                      manifest.logical_catalog,
                                                      manifest.active_schema_migration,
                                                      manifest.integrity));
  return ok_status();
}

Result<ValidatedManifest> validate_generated_id_version(SqliteConnection& connection,
                                                        std::uint16_t requested_shard_count,
                                                        const ManifestObjectInventory& inventory,
                                                        std::uint32_t version) {
  // checksummed_manifest_expectation(version) decides what the core checks. The generated-ID state
  // is layered on top of the manifest the core returns.
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest,
                      validate_checksummed_manifest(connection, requested_shard_count, inventory,
                                                    checksummed_manifest_expectation(version)));
  QV_RETURN_IF_ERROR(read_generated_id_state(connection, manifest, version));
  return manifest;
}

}  // namespace

// All five tables are checked for structure before any rows are read. The caller supplies the
// fence table's form, and the fence rows are then checked against `version`.
Result<ShardCatalog> validate_shard_catalog(SqliteConnection& connection,
                                            std::uint16_t requested_shard_count,
                                            std::uint32_t version, const ManifestTableForm& fence) {
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kManifestTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, fence));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kRoutingTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kPhysicalShardsTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kVirtualBucketsTable));
  ShardCatalog catalog;
  // The shard count returned here, not `requested_shard_count`, is what the physical-shard and
  // bucket-map readers receive.
  QV_ASSIGN_OR_RETURN(catalog.shard_count, read_manifest_configuration(connection, requested_shard_count));
  QV_RETURN_IF_ERROR(read_downgrade_fence(connection, version));
  QV_ASSIGN_OR_RETURN(catalog.routing, read_routing_configuration(connection));
  QV_RETURN_IF_ERROR(read_physical_shards(connection, catalog.shard_count));
  QV_ASSIGN_OR_RETURN(catalog.buckets, read_virtual_bucket_map(connection, catalog.shard_count));
  return catalog;
}

// Version 2 has only the configuration and fence tables, so the result carries just the shard
// count.
Result<ValidatedManifest> validate_manifest_v2(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  QV_RETURN_IF_ERROR(check_manifest_inventory(inventory, expected_manifest_objects(2), 2));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kManifestTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, downgrade_fence_table(2)));
  ValidatedManifest manifest;
  QV_ASSIGN_OR_RETURN(manifest.shard_count, read_manifest_configuration(connection, requested_shard_count));
  QV_RETURN_IF_ERROR(read_downgrade_fence(connection, 2));
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v3(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  QV_RETURN_IF_ERROR(check_manifest_inventory(inventory, expected_manifest_objects(3), 3));
  // Foreign keys are checked only after every shard-catalog table and row has passed.
  QV_ASSIGN_OR_RETURN(ShardCatalog catalog, validate_shard_catalog(connection, requested_shard_count, 3,
                                                                   downgrade_fence_table(3)));
  QV_RETURN_IF_ERROR(check_manifest_foreign_keys(connection));
  ValidatedManifest manifest;
  manifest.shard_count = catalog.shard_count;
  // The shard count is copied out before the catalog is moved into `routing_catalog`.
  manifest.routing_catalog = std::move(catalog);
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v4(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  return validate_catalog_version(connection, requested_shard_count, inventory, 4);
}

Result<ValidatedManifest> validate_manifest_v5(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest,
                      validate_catalog_version(connection, requested_shard_count, inventory, 5));
  // Version 5 is the version 5 catalog profile plus the shard layout table and row.
  QV_ASSIGN_OR_RETURN(manifest.shard_layout, validate_shard_layout(connection));
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v6(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest,
                      validate_catalog_version(connection, requested_shard_count, inventory, 6));
  // The layout is kept in a local and stored only at the end, because the history check below
  // needs its state.
  QV_ASSIGN_OR_RETURN(ShardLayout layout, validate_shard_layout(connection));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kSchemaMigrationsTable));
  // The version 6 profile is expected to fill the logical catalog, and the journal check needs its
  // schema generation. An absent catalog is therefore an internal error, not data corruption.
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal(kOmittedLogicalCatalog);
  }
  // The journal is validated against the catalog's current schema generation and yields the active
  // migration, if any.
  QV_ASSIGN_OR_RETURN(manifest.active_schema_migration,
                      validate_schema_migration_journal(connection, manifest.shard_count,
                                                        manifest.logical_catalog->schema.schema_generation.load()));
  // schema_migrations_exist returns unmapped failures, so the read context is added here.
  QV_ASSIGN_OR_RETURN(bool history, with_read_context(schema_migrations_exist(connection),
                                                      "failed to inspect schema migration journal"));
  // Any journal row requires a Ready layout. For example, one history row with a layout that is
  // not Ready gives DataCorruption.
  if (history && layout.layout_state != ShardLayoutState::Ready) {
    return EngineError::data_corruption("schema migration history requires a ready physical shard layout");
  }
  manifest.shard_layout = std::move(layout);
  return manifest;
}

// Versions 7 and 8 share this body; only the expectation chosen by `version` differs.
Result<ValidatedManifest> validate_integrity_manifest(SqliteConnection& connection,
                                                      std::uint16_t requested_shard_count,
                                                      const ManifestObjectInventory& inventory,
                                                      std::uint32_t version) {
  return validate_checksummed_manifest(connection, requested_shard_count, inventory,
                                       checksummed_manifest_expectation(version));
}

Result<ValidatedManifest> validate_manifest_v7(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  return validate_integrity_manifest(connection, requested_shard_count, inventory, 7);
}

Result<ValidatedManifest> validate_manifest_v8(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  return validate_integrity_manifest(connection, requested_shard_count, inventory, 8);
}

Result<ValidatedManifest> validate_manifest_v9(SqliteConnection& connection,
                                               std::uint16_t requested_shard_count,
                                               const ManifestObjectInventory& inventory) {
  return validate_generated_id_version(connection, requested_shard_count, inventory, 9);
}

Result<ValidatedManifest> validate_manifest_v10(SqliteConnection& connection,
                                                std::uint16_t requested_shard_count,
                                                const ManifestObjectInventory& inventory) {
  return validate_generated_id_version(connection, requested_shard_count, inventory, 10);
}

Result<ValidatedManifest> validate_manifest_v11(SqliteConnection& connection,
                                                std::uint16_t requested_shard_count,
                                                const ManifestObjectInventory& inventory) {
  return validate_generated_id_version(connection, requested_shard_count, inventory, 11);
}

// Version 12 adds the DDL bridge table on top of version 11's checks.
Result<ValidatedManifest> validate_manifest_v12(SqliteConnection& connection,
                                                std::uint16_t requested_shard_count,
                                                const ManifestObjectInventory& inventory) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest,
                      validate_generated_id_version(connection, requested_shard_count, inventory, 12));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kGeneratedTableDdlTable));
  // The bridge reader is given the whole manifest built so far, because it cross-checks the
  // catalog, integrity, native-range list and provisioning journal.
  QV_ASSIGN_OR_RETURN(manifest.ddl_bridge, read_generated_table_ddl(connection, manifest));
  return manifest;
}

// Errors come back without context; callers such as the version 6 validator add it.
Result<bool> schema_migrations_exist(SqliteConnection& connection) {
  return probe_exists(connection, kSchemaMigrationsExistSql);
}

Result<bool> provisioning_declarations_exist(SqliteConnection& connection) {
  return probe_exists(connection, kProvisioningDeclarationsExistSql);
}

}  // namespace quorvel
