/*
 * Validates a manifest whose schema version carries a semantic checksum, in a fixed order. It
 * first checks the object inventory against the version's expected list, then compares the stored
 * checksum with one recomputed from the file. Only after that does it read the catalogs, shard
 * layout, migration journal and integrity row. checksummed_manifest_expectation derives the
 * per-version inputs, and validate_checksummed_manifest feeds them to the checks while filling a
 * ValidatedManifest step by step. Each check returns on its first error, so a later step never
 * reads a manifest that failed an earlier one.
 */
#include "manifest/open/checksummed_manifest.h"

#include <string>
#include <vector>

#include "common/invariant.h"
#include "manifest/errors.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/format/tables.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/readers/integrity_metadata.h"
#include "manifest/readers/logical_catalog_reader.h"
#include "manifest/readers/migration_journal_validation.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"
#include "manifest/readers/shard_layout_reader.h"

namespace quorvel {

namespace {

// Reading up to three rows is enough to see whether more than one row exists.
constexpr std::string_view kChecksumAuthoritySql =
    "SELECT singleton, manifest_digest_version, manifest_digest FROM quorvel_integrity "
    "ORDER BY singleton LIMIT 3";

// The stored checksum must be the one recomputed at the expected checksum version.
Status check_checksum_authority(SqliteConnection& connection, std::uint32_t checksum_version) {
  QV_ASSIGN_OR_RETURN(std::vector<ChecksumAuthorityRow> rows,
                      read_manifest_rows(connection, kChecksumAuthoritySql,
                                         decode_checksum_authority_row,
                                         "failed to read manifest checksum authority"));
  // Exactly one row keyed 1 is required. Zero rows, two or more rows, or a single row keyed 2 are
  // all reported as corruption.
  if (rows.size() != 1 || rows.front().singleton != 1) {
    return EngineError::data_corruption(kIntegrityRowNotSingleton);
  }
  // The digest version is checked before any recompute, so a file stamped with another checksum
  // version fails here and is never hashed at the wrong version.
  QV_RETURN_IF_ERROR(check_manifest_checksum_version(rows.front().manifest_digest_version, checksum_version));
  QV_ASSIGN_OR_RETURN(Digest stored,
                      digest_length_error(rows.front().manifest_digest, kManifestChecksumName));
  // The recompute uses the same connection and transaction, so it hashes exactly the rows that the
  // later steps validate.
  QV_ASSIGN_OR_RETURN(Digest recomputed, compute_manifest_semantic_checksum(connection, checksum_version));
  if (recomputed != stored) {
    return EngineError::data_corruption(kManifestChecksumMismatch);
  }
  return ok_status();
}

}  // namespace

// Versions below 7 have no integrity table, since the v7 upgrade creates it, and versions above
// the current one are unknown. Either case is a programming error, so it is thrown rather than
// returned.
ChecksummedManifestExpectation checksummed_manifest_expectation(std::uint32_t schema_version) {
  if (schema_version < 7 || schema_version > kCurrentManifestVersion) {
    throw InvariantFailure("manifest schema version " + std::to_string(schema_version) +
                           " carries no semantic checksum");
  }
  ChecksummedManifestExpectation expectation;
  expectation.fence = &downgrade_fence_table(schema_version);
  expectation.expected_objects = expected_manifest_objects(schema_version);
  expectation.schema_version = schema_version;
  expectation.checksum_version = checksum_version_for_schema(schema_version);
  // quorvel_generated_ids is created by the version-9 upgrade, so versions 7 and 8 validate
  // without it.
  expectation.generated_ids_present = schema_version >= 9;
  return expectation;
}

Result<ValidatedManifest> validate_checksummed_manifest(SqliteConnection& connection,
                                                        std::uint16_t requested_shard_count,
                                                        const ManifestObjectInventory& inventory,
                                                        const ChecksummedManifestExpectation& expectation) {
  QV_RETURN_IF_ERROR(check_manifest_inventory(inventory, expectation.expected_objects,
                                              expectation.schema_version));
  // The checksum is proved before any catalog is read, so the catalog validators only see a
  // manifest that matches its recorded digest.
  QV_RETURN_IF_ERROR(check_checksum_authority(connection, expectation.checksum_version));

  CatalogValidationProfile profile;
  profile.schema_version = expectation.schema_version;
  profile.fence = expectation.fence;
  profile.expected_objects = expectation.expected_objects;
  profile.schema_catalog = &kSchemaCatalogTable;
  // Every checksummed version uses the schema catalog table created by the v6 upgrade, and all of
  // them allow generations.
  profile.generations_allowed = true;
  profile.generated_ids_present = expectation.generated_ids_present;
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest,
                      validate_logical_catalog(connection, requested_shard_count, inventory, profile));

  // Each table's form is checked before it is read; the migration and integrity tables are
  // form-checked here and read below.
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kShardLayoutTable));
  QV_ASSIGN_OR_RETURN(ShardLayout layout, read_shard_layout(connection));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kSchemaMigrationsTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kIntegrityTable));
  // The journal check needs the schema generation of the logical catalog, so a missing catalog is
  // refused before it is dereferenced.
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal(kOmittedLogicalCatalog);
  }
  // The journal is validated against the shard count and schema generation that were just
  // validated. The active migration it returns, if any, is then passed on to the integrity read.
  QV_ASSIGN_OR_RETURN(manifest.active_schema_migration,
                      validate_schema_migration_journal(connection, manifest.shard_count,
                                                        manifest.logical_catalog->schema.schema_generation.load()));
  QV_ASSIGN_OR_RETURN(manifest.integrity,
                      read_integrity_metadata(connection, layout.layout_state,
                                              manifest.active_schema_migration,
                                              expectation.checksum_version));
  // The layout is moved in last, after the integrity read that used its layout_state.
  manifest.shard_layout = std::move(layout);
  return manifest;
}

}  // namespace quorvel
