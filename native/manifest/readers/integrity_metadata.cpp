/*
 * Validates the single integrity row of a manifest. It checks the stored manifest and schema
 * checksum versions, decodes the stored digests, recomputes the manifest semantic checksum on the
 * same connection and compares the two. Only then does it decode the database state and test it
 * against the shard layout state, whether a migration is active, and which schema digests are
 * present. check_manifest_checksum_version is exported so other readers can apply the same version
 * test.
 */
#include "manifest/readers/integrity_metadata.h"

#include <vector>

#include "manifest/errors.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {

namespace {

// LIMIT 3 is enough to see both a second row and a row whose singleton is not 1.
constexpr std::string_view kIntegritySql =
    "SELECT singleton, manifest_digest_version, manifest_digest, schema_digest_version, "
    "database_state, committed_schema_digest, target_schema_digest FROM quorvel_integrity "
    "ORDER BY singleton LIMIT 3";

// An absent column stays absent. Present bytes must pass the digest length check, and the error
// message uses `name`.
Result<std::optional<Digest>> optional_digest(const std::optional<ByteString>& bytes,
                                              std::string_view name) {
  if (!bytes.has_value()) return std::optional<Digest>();
  QV_ASSIGN_OR_RETURN(Digest digest, digest_length_error(*bytes, name));
  return std::optional<Digest>(digest);
}

// Which combinations of state, layout, journal and digests may be at rest.
bool state_is_consistent(DatabaseIntegrityState state, ShardLayoutState layout, bool active,
                         bool committed, bool target) {
  const bool layout_ready = layout == ShardLayoutState::Ready;
  switch (state) {
    // Unverified leaves the layout and the committed digest unconstrained. It only forbids an
    // active migration and a target digest.
    case DatabaseIntegrityState::Unverified:
      return !active && !target;
    case DatabaseIntegrityState::Ready:
      return layout_ready && !active && committed && !target;
    case DatabaseIntegrityState::Migrating:
      return layout_ready && active && committed && target;
    case DatabaseIntegrityState::Degraded:
      // A degraded database with an active migration needs both digests. Without a migration, it
      // only needs the target digest to be absent.
      return active ? committed && target : !target;
  }
  // Reached only for values outside the enumerators, which are then inconsistent.
  return false;
}

}  // namespace

Status check_manifest_checksum_version(std::int64_t stored, std::uint32_t expected) {
  if (stored <= 0) return EngineError::data_corruption(kChecksumVersionNotPositive);
  if (stored > kMaxManifestChecksumVersion) {
    return EngineError::failed_precondition(
        "manifest checksum version is newer than this Quorvel build supports");
  }
  if (stored != expected) {
    return EngineError::data_corruption("manifest checksum version does not match its schema version");
  }
  return ok_status();
}

Result<IntegrityMetadata> read_integrity_metadata(SqliteConnection& connection,
                                                  ShardLayoutState layout_state,
                                                  const std::optional<SchemaMigrationRecord>& active_migration,
                                                  std::uint32_t expected_checksum_version) {
  QV_ASSIGN_OR_RETURN(std::vector<IntegrityRow> rows,
                      read_manifest_rows(connection, kIntegritySql, decode_integrity_row,
                                         "failed to read manifest integrity metadata"));
  // Exactly one row, and its singleton column must be 1.
  if (rows.size() != 1 || rows.front().singleton != 1) {
    return EngineError::data_corruption(kIntegrityRowNotSingleton);
  }
  const IntegrityRow& row = rows.front();
  QV_RETURN_IF_ERROR(check_manifest_checksum_version(row.manifest_digest_version, expected_checksum_version));
  if (row.schema_digest_version <= 0) {
    return EngineError::data_corruption("application-schema checksum version must be positive");
  }
  // Only schema checksum version 1 is readable. Any higher positive value is a FailedPrecondition,
  // not corruption.
  if (row.schema_digest_version != 1) {
    return EngineError::failed_precondition(
        "application-schema checksum version is newer than this Quorvel build supports");
  }
  QV_ASSIGN_OR_RETURN(Digest stored_checksum,
                      digest_length_error(row.manifest_digest, kManifestChecksumName));
  IntegrityMetadata metadata;
  QV_ASSIGN_OR_RETURN(metadata.committed_schema_digest,
                      optional_digest(row.committed_schema_digest,
                                      "committed application-schema checksum"));
  QV_ASSIGN_OR_RETURN(metadata.target_schema_digest,
                      optional_digest(row.target_schema_digest, "target application-schema checksum"));
  // The recomputation runs only after the stored versions and digest lengths have passed. The
  // database state is decoded only once the checksums agree.
  QV_ASSIGN_OR_RETURN(Digest recomputed,
                      compute_manifest_semantic_checksum(connection, expected_checksum_version));
  if (recomputed != stored_checksum) {
    return EngineError::data_corruption(kManifestChecksumMismatch);
  }
  QV_ASSIGN_OR_RETURN(metadata.database_state, decode_database_integrity_state(row.database_state));
  if (!state_is_consistent(metadata.database_state, layout_state, active_migration.has_value(),
                           metadata.committed_schema_digest.has_value(),
                           metadata.target_schema_digest.has_value())) {
    return inconsistent_integrity_state_error();
  }
  return metadata;
}

}  // namespace quorvel
