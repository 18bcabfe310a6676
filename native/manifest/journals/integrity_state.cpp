/*
 * Reads and writes the manifest's integrity row and its shard-layout row. The two writers that
 * open their own IMMEDIATE transaction, publish_ready_schema_checksum and
 * record_database_degradation, follow one order: load the validated manifest under the write lock,
 * check the state found, run a compare-and-set UPDATE, refresh the semantic checksum, reload, then
 * commit. read_current_shard_layout and store_shard_layout_ready open no transaction and run
 * inside the caller's. check_shard_layout_unchanged only compares two layouts in memory.
 */
#include "manifest/journals/integrity_state.h"

#include <optional>
#include <utility>

#include "manifest/format/tables.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open/open.h"
#include "sqlite/bound_write.h"
#include "sqlite/immediate_transaction.h"

namespace quorvel {

namespace {

// Compare-and-set: writes nothing unless the stored state still equals ?3, and sets state and
// digest in one statement.
constexpr std::string_view kPublishReadySql =
    "UPDATE quorvel_integrity SET database_state = ?1, committed_schema_digest = ?2 "
    "WHERE singleton = 1 AND database_state = ?3";
constexpr std::string_view kRecordDegradedSql =
    "UPDATE quorvel_integrity SET database_state = ?1 WHERE singleton = 1 AND database_state = ?2";
// Matches the layout row by layout_id alone; the layout's other fields are not part of the
// condition.
constexpr std::string_view kMarkLayoutReadySql =
    "UPDATE quorvel_shard_layout SET layout_state = ?1 WHERE singleton = 1 AND layout_id = ?2";

EngineError predates_integrity_error() {
  return EngineError::failed_precondition("database manifest predates integrity metadata");
}

EngineError active_migration_publish_error() {
  return EngineError::failed_precondition("an active schema migration cannot be published as ready");
}

}  // namespace

// Goes through the full validated load, so a manifest that fails validation returns that error
// instead of its integrity fields.
Result<IntegrityMetadata> load_integrity_metadata(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.integrity.has_value()) return predates_integrity_error();
  return *manifest.integrity;
}

Result<IntegrityMetadata> publish_ready_schema_checksum(SqliteConnection& connection, std::uint16_t shard_count,
                                                        const Digest& verified) {
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  // Checked before the integrity fields, so an active migration is reported as such even when the
  // integrity metadata is absent.
  if (manifest.active_schema_migration.has_value()) return active_migration_publish_error();
  if (!manifest.integrity.has_value()) return predates_integrity_error();
  const IntegrityMetadata& integrity = *manifest.integrity;
  switch (integrity.database_state) {
    case DatabaseIntegrityState::Unverified: {
      // An Unverified manifest may already hold a digest; publishing then requires it to equal
      // `verified`, while an empty digest accepts any value.
      if (integrity.committed_schema_digest.has_value() && *integrity.committed_schema_digest != verified) {
        return EngineError::data_corruption("verified application schema does not match the trusted checksum");
      }
      QV_RETURN_IF_ERROR(run_bound_write(connection, kPublishReadySql,
                                    {stored_code(DatabaseIntegrityState::Ready), SqliteBlobRef{verified},
                                     stored_code(DatabaseIntegrityState::Unverified)}));
      // Recomputed after the state row changes, so the reload below validates the manifest against
      // the new row.
      QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));
      break;
    }
    case DatabaseIntegrityState::Ready:
      // An optional compared with a value: a Ready manifest with no digest also fails here, since
      // an empty optional never equals a Digest.
      if (integrity.committed_schema_digest != verified) {
        return EngineError::data_corruption("application schema checksum does not match the manifest");
      }
      break;
    case DatabaseIntegrityState::Migrating:
      return active_migration_publish_error();
    case DatabaseIntegrityState::Degraded:
      return EngineError::data_corruption("degraded database requires a complete known-good restore");
  }
  // Both the publishing and the already-Ready paths reload, so the metadata returned is read back
  // from the database, not built from the arguments.
  QV_ASSIGN_OR_RETURN(IntegrityMetadata committed, load_integrity_metadata(connection, shard_count));
  QV_RETURN_IF_ERROR(transaction.commit());
  return committed;
}

Status record_database_degradation(SqliteConnection& connection, std::uint16_t shard_count,
                                   const ShardLayout& handle_layout) {
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.shard_layout.has_value()) {
    return EngineError::data_corruption("manifest degradation requires a validated shard-layout identity");
  }
  // Any differing layout field stops the write, so degradation is recorded only against the layout
  // the handle opened with.
  if (*manifest.shard_layout != handle_layout) {
    return EngineError::data_corruption(
        "manifest shard-layout identity changed before degradation could be recorded");
  }
  if (!manifest.integrity.has_value()) return predates_integrity_error();
  const DatabaseIntegrityState found = manifest.integrity->database_state;
  // Repeated calls succeed: an already Degraded database commits the transaction without writing.
  if (found == DatabaseIntegrityState::Degraded) return transaction.commit();
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      run_bound_write(connection, kRecordDegradedSql,
                                      {stored_code(DatabaseIntegrityState::Degraded), stored_code(found)}));
  // The UPDATE's condition names the state read above; a count other than 1 means the row no
  // longer held that state.
  if (changed != 1) {
    return EngineError::failed_precondition("database integrity state changed before degradation was recorded");
  }
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));
  // Read back to confirm that the Degraded state survived the checksum refresh and a fresh
  // validation.
  QV_ASSIGN_OR_RETURN(IntegrityMetadata recorded, load_integrity_metadata(connection, shard_count));
  if (recorded.database_state != DatabaseIntegrityState::Degraded) {
    return EngineError::internal("database degradation state did not persist");
  }
  return transaction.commit();
}

Status check_shard_layout_unchanged(const ShardLayout& current, const ShardLayout& startup) {
  const bool same_identity = current.layout_id == startup.layout_id &&
                             current.shard_application_id == startup.shard_application_id &&
                             current.shard_metadata_version == startup.shard_metadata_version;
  // Startup may have moved the layout to Ready, so a Ready current layout passes whatever the
  // startup state was, and any other current state must equal the startup one; for example,
  // startup Ready with current not Ready fails.
  const bool state_allowed =
      current.layout_state == ShardLayoutState::Ready || current.layout_state == startup.layout_state;
  if (same_identity && state_allowed) return ok_status();
  return EngineError::data_corruption("physical shard layout identity changed during startup");
}

Result<ShardLayout> read_current_shard_layout(SqliteConnection& connection, std::uint16_t shard_count,
                                              std::string_view not_current, std::string_view no_layout) {
  QV_ASSIGN_OR_RETURN(ManifestState state,
                      classify_manifest_identity(connection, shard_count, current_manifest_plan()));
  // Only a versioned manifest at kCurrentManifestVersion yields a layout; any other classification
  // returns Internal with the caller's message.
  if (state.kind != ManifestStateKind::Versioned || state.version != kCurrentManifestVersion) {
    return EngineError::internal(std::string(not_current));
  }
  if (!state.manifest->shard_layout.has_value()) return EngineError::internal(std::string(no_layout));
  return *state.manifest->shard_layout;
}

// Sets layout_state to Ready on the row whose layout_id matches, then refreshes the checksum.
Status store_shard_layout_ready(SqliteConnection& connection, const ShardLayout& layout) {
  QV_RETURN_IF_ERROR(run_bound_write(connection, kMarkLayoutReadySql,
                                {stored_code(ShardLayoutState::Ready), SqliteBlobRef{layout.layout_id}}));
  return refresh_checksum_if_checksummed(connection);
}

}  // namespace quorvel
