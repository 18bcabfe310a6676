/*
 * Runs the manifest side of a schema migration. It looks up a request by its SQL-derived migration
 * id, writes a new Active journal row, advances next_shard one shard at a time, and finalizes the
 * row to Complete while moving the catalog generation. Each entry point first loads the current
 * validated manifest and acts on its active row or on the row read by migration id. After writing,
 * it reloads the manifest to confirm the write took effect. The UPDATE statements name the
 * expected prior values in their WHERE clauses, and when integrity metadata exists its state moves
 * from Ready to Migrating and back, with the checksum refreshed.
 */
#include "manifest/journals/schema_migration_journal.h"

#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "manifest/errors.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open/open.h"
#include "manifest/readers/migration_journal_validation.h"
#include "sqlite/bound_write.h"

namespace quorvel {

namespace {

// begin_schema_migration binds digest_version to 1, and next_shard starts at 0 in the SQL itself.
constexpr std::string_view kInsertRowSql =
    "INSERT INTO quorvel_schema_migrations (\n"
    "                target_generation, source_generation, migration_id, digest_version,\n"
    "                sql_text, shard_count, migration_state, next_shard\n"
    "            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)";
// Moves the integrity row only while it is still in the state bound to ?3 (Ready). The changed-row
// count tells the caller whether that guard held.
constexpr std::string_view kStartIntegritySql =
    "UPDATE quorvel_integrity\n"
    "             SET database_state = ?1, target_schema_digest = ?2\n"
    "             WHERE singleton = 1 AND database_state = ?3";
// Compare-and-set on next_shard: a row that is no longer Active at this target generation, or
// whose next_shard has already moved, is left unchanged.
constexpr std::string_view kAdvanceSql =
    "UPDATE quorvel_schema_migrations\n"
    "             SET next_shard = ?1\n"
    "             WHERE target_generation = ?2\n"
    "               AND migration_state = ?3\n"
    "               AND next_shard = ?4";
// Moves the catalog only from the migration's source generation, so a catalog at any other
// generation is not touched.
constexpr std::string_view kFinalizeCatalogSql =
    "UPDATE quorvel_schema_catalog\n"
    "             SET schema_generation = ?1\n"
    "             WHERE singleton = 1 AND schema_generation = ?2";
// Completes the row only once next_shard has reached shard_count, which repeats in SQL the test
// that finalize_schema_migration makes in C++.
constexpr std::string_view kFinalizeRowSql =
    "UPDATE quorvel_schema_migrations\n"
    "             SET migration_state = ?1\n"
    "             WHERE target_generation = ?2\n"
    "               AND migration_state = ?3\n"
    "               AND next_shard = shard_count";
// Promotes the target digest to committed and clears the target, but only from the state bound to
// ?2 with a target present.
constexpr std::string_view kFinalizeIntegritySql =
    "UPDATE quorvel_integrity\n"
    "             SET committed_schema_digest = target_schema_digest,\n"
    "                 target_schema_digest = NULL,\n"
    "                 database_state = ?1\n"
    "             WHERE singleton = 1\n"
    "               AND database_state = ?2\n"
    "               AND target_schema_digest IS NOT NULL";

// The largest signed 32-bit value. At generation 2147483646 the target 2147483647 is allowed; at
// 2147483647, begin fails with kSchemaGenerationExhausted.
constexpr std::uint64_t kMaxTargetGeneration = 2147483647;

EngineError collision_error() {
  return EngineError::failed_precondition("schema migration identifier collides with different SQL bytes");
}
EngineError other_active_error() {
  return EngineError::failed_precondition("a different schema migration is already active");
}
EngineError no_longer_active_error() {
  return EngineError::failed_precondition("schema migration is no longer active");
}
EngineError missing_layout_error() {
  return EngineError::internal(kShardLayoutOmitted);
}

// Converts to SQLite's signed 64-bit integers. Targets written by begin are at most
// kMaxTargetGeneration, so the cast keeps their value.
std::int64_t as_stored(std::uint64_t value) noexcept { return static_cast<std::int64_t>(value); }

// A manifest without a logical catalog counts as generation 0.
std::uint64_t manifest_generation(const ValidatedManifest& manifest) noexcept {
  return manifest.logical_catalog ? manifest.logical_catalog->schema.schema_generation.load() : 0;
}

// A journal row that is no longer Active for the advance and the finalization: the Complete
// row of this migration is returned unchanged; anything else means it was lost.
Result<SchemaMigrationRecord> finished_elsewhere(SqliteConnection& connection, const ValidatedManifest& manifest,
                                                 const SchemaMigrationRecord& expected) {
  // The row is read again by the expected migration id. A Complete row must still carry the
  // expected identity before it is returned as the call's result.
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> row,
                      read_schema_migration_journal(connection, manifest.shard_count, expected.migration_id));
  if (!row.has_value() || row->state != SchemaMigrationState::Complete) return no_longer_active_error();
  QV_RETURN_IF_ERROR(schema_migration_identity_changed(*row, expected));
  return std::move(*row);
}

}  // namespace

Result<SchemaMigrationLookup> match_schema_migration_row(std::optional<SchemaMigrationRecord> row,
                                                         std::string_view sql) {
  // With no row, the result is a default lookup: kind New, no record, and a generation the caller
  // fills in.
  if (!row.has_value()) return SchemaMigrationLookup{};
  // check_schema_migration_request selects the row by migration id, so different SQL here means
  // two texts share one id.
  if (row->sql_text != sql) return collision_error();
  // Any state other than Active counts as AlreadyComplete.
  const SchemaMigrationLookupKind kind = row->state == SchemaMigrationState::Active
                                             ? SchemaMigrationLookupKind::Resume
                                             : SchemaMigrationLookupKind::AlreadyComplete;
  return SchemaMigrationLookup{kind, std::move(row), 0};
}

Status schema_migration_identity_changed(const SchemaMigrationRecord& current,
                                         const SchemaMigrationRecord& expected) {
  const bool same = current.source_generation == expected.source_generation &&
                    current.target_generation == expected.target_generation &&
                    current.migration_id == expected.migration_id && current.sql_text == expected.sql_text &&
                    current.shard_count == expected.shard_count;
  if (same) return ok_status();
  return EngineError::failed_precondition("schema migration identity changed while it was being applied");
}

Result<SchemaMigrationLookup> check_schema_migration_request(SqliteConnection& connection,
                                                             std::uint16_t shard_count, std::string_view sql) {
  // The id is derived first, so a failure there returns before the manifest is read.
  QV_ASSIGN_OR_RETURN(const Digest migration_id, schema_migration_id(sql));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  std::optional<SchemaMigrationRecord> row;
  // An Active row for a different id blocks the request outright. With no Active row, the journal
  // is searched by id, which can return an earlier row for this SQL.
  if (manifest.active_schema_migration.has_value()) {
    if (manifest.active_schema_migration->migration_id != migration_id) return other_active_error();
    row = std::move(manifest.active_schema_migration);
  } else {
    QV_ASSIGN_OR_RETURN(row, read_schema_migration_journal(connection, manifest.shard_count, migration_id));
  }
  QV_ASSIGN_OR_RETURN(SchemaMigrationLookup lookup, match_schema_migration_row(std::move(row), sql));
  // Taken from the same manifest snapshot the row came from, so callers compare against a
  // consistent generation.
  lookup.manifest_schema_generation = manifest_generation(manifest);
  return lookup;
}

Result<std::optional<SchemaMigrationRecord>> load_active_schema_migration(SqliteConnection& connection,
                                                                          std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  // Each call loads the manifest afresh; nothing is cached between calls.
  return std::move(manifest.active_schema_migration);
}

Status check_manifest_layout_matches_root(SqliteConnection& connection, std::uint16_t shard_count,
                                          const ShardLayout& root_layout) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  // A missing layout is reported as an internal error, while a layout that differs from the root
  // is reported as data corruption.
  if (!manifest.shard_layout.has_value()) return missing_layout_error();
  const ShardLayout& stored = *manifest.shard_layout;
  // Both sides must be Ready, so matching ids with either side in another state still fail.
  const bool matches = stored.layout_id == root_layout.layout_id &&
                       stored.shard_application_id == root_layout.shard_application_id &&
                       stored.shard_metadata_version == root_layout.shard_metadata_version &&
                       stored.layout_state == ShardLayoutState::Ready &&
                       root_layout.layout_state == ShardLayoutState::Ready;
  if (matches) return ok_status();
  return EngineError::data_corruption("manifest physical layout does not match the opened storage root");
}

Result<SchemaMigrationRecord> begin_schema_migration(SqliteConnection& connection, std::uint16_t shard_count,
                                                     std::uint64_t preflight_generation, std::string_view sql,
                                                     const Digest& source_fingerprint,
                                                     const Digest& target_fingerprint) {
  QV_ASSIGN_OR_RETURN(const Digest migration_id, schema_migration_id(sql));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  // Starting again is idempotent: an Active row with this id is returned without writing, as long
  // as its SQL bytes are identical.
  if (manifest.active_schema_migration.has_value()) {
    const SchemaMigrationRecord& active = *manifest.active_schema_migration;
    if (active.migration_id != migration_id) return other_active_error();
    if (active.sql_text != sql) return collision_error();
    return std::move(*manifest.active_schema_migration);
  }
  // With nothing active, an earlier row for this id is also returned unchanged, so re-running a
  // finished migration writes nothing.
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> existing,
                      read_schema_migration_journal(connection, manifest.shard_count, migration_id));
  if (existing.has_value()) {
    if (existing->sql_text != sql) return collision_error();
    return std::move(*existing);
  }

  // The checks below apply only to a new migration, in this order: layout present and Ready,
  // catalog present, preflight generation current, room for one more generation, and integrity
  // Ready with a matching committed digest.
  if (!manifest.shard_layout.has_value()) return missing_layout_error();
  if (manifest.shard_layout->layout_state != ShardLayoutState::Ready) {
    return EngineError::failed_precondition("schema migration requires a ready physical shard layout");
  }
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal(kOmittedLogicalCatalog);
  }
  const std::uint64_t generation = manifest_generation(manifest);
  // For example, preflight 4 with the catalog at 5 fails, and the message names both numbers.
  if (generation != preflight_generation) {
    return EngineError::failed_precondition("schema migration preflight used generation " +
                                            std::to_string(preflight_generation) +
                                            ", but the catalog is at generation " + std::to_string(generation));
  }
  // The max test runs first so that generation + 1 cannot wrap to 0 and slip under the limit.
  if (generation == std::numeric_limits<std::uint64_t>::max() || generation + 1 > kMaxTargetGeneration) {
    return EngineError::failed_precondition(kSchemaGenerationExhausted);
  }
  // Without integrity metadata, neither fingerprint is checked and no integrity row is written.
  if (manifest.integrity.has_value()) {
    const IntegrityMetadata& integrity = *manifest.integrity;
    if (integrity.database_state != DatabaseIntegrityState::Ready) {
      return EngineError::failed_precondition("schema migration requires a checksum-verified ready database");
    }
    if (!integrity.committed_schema_digest.has_value()) {
      return EngineError::data_corruption("ready manifest is missing its committed application-schema checksum");
    }
    if (*integrity.committed_schema_digest != source_fingerprint) {
      return EngineError::data_corruption("schema migration source checksum does not match the manifest");
    }
  }

  // The row records source as the current generation and target as one above it. The shard count
  // comes from the loaded manifest, not from the shard_count argument.
  QV_RETURN_IF_ERROR(run_bound_write(connection, kInsertRowSql,
                               {as_stored(generation + 1), as_stored(generation), SqliteBlobRef{migration_id},
                                std::int64_t{1}, SqliteTextRef{sql}, std::int64_t{manifest.shard_count},
                                stored_code(SchemaMigrationState::Active)}));
  if (manifest.integrity.has_value()) {
    QV_ASSIGN_OR_RETURN(const std::int64_t changed,
                        run_bound_write(connection, kStartIntegritySql,
                                  {stored_code(DatabaseIntegrityState::Migrating), SqliteBlobRef{target_fingerprint},
                                   stored_code(DatabaseIntegrityState::Ready)}));
    // Zero changed rows means the integrity row left Ready between the load above and this write.
    if (changed != 1) {
      return EngineError::failed_precondition("database integrity state changed before migration publication");
    }
    QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));
  }

  // Reloading validates the manifest after the writes and returns the row as stored rather than as
  // assembled here.
  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (!written.active_schema_migration.has_value()) {
    return EngineError::internal("new schema migration did not produce an active journal row");
  }
  if (written.active_schema_migration->migration_id != migration_id ||
      written.active_schema_migration->sql_text != sql) {
    return EngineError::internal("new schema migration did not preserve its identity");
  }
  return std::move(*written.active_schema_migration);
}

Result<SchemaMigrationRecord> advance_schema_migration(SqliteConnection& connection, std::uint16_t shard_count,
                                                       const SchemaMigrationRecord& expected,
                                                       std::uint16_t next_shard) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  // With no Active row, another caller may have finished this migration, and its Complete row is
  // returned; otherwise the call fails as no longer active.
  if (!manifest.active_schema_migration.has_value()) return finished_elsewhere(connection, manifest, expected);
  const SchemaMigrationRecord& active = *manifest.active_schema_migration;
  QV_RETURN_IF_ERROR(schema_migration_identity_changed(active, expected));
  // With shard_count 8 and stored next_shard 3: 9 is invalid, 0 to 3 return the row unchanged, 4
  // writes, and 5 to 8 are refused as skips.
  if (next_shard > active.shard_count) {
    return EngineError::invalid_argument("schema migration progress exceeds its shard count");
  }
  if (next_shard <= active.next_shard) return std::move(*manifest.active_schema_migration);
  if (next_shard != active.next_shard + 1) {
    return EngineError::failed_precondition("schema migration progress cannot skip a shard");
  }
  QV_RETURN_IF_ERROR(run_bound_write(connection, kAdvanceSql,
                               {std::int64_t{next_shard}, as_stored(active.target_generation),
                                stored_code(SchemaMigrationState::Active), std::int64_t{active.next_shard}}));
  // Here the refresh depends on the manifest being checksummed, whereas begin and finalize test
  // manifest.integrity themselves.
  QV_RETURN_IF_ERROR(refresh_checksum_if_checksummed(connection));

  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (!written.active_schema_migration.has_value()) {
    return EngineError::internal("schema migration progress update lost its active row");
  }
  QV_RETURN_IF_ERROR(schema_migration_identity_changed(*written.active_schema_migration, expected));
  // A guarded update that matched no row shows up here as an unchanged next_shard.
  if (written.active_schema_migration->next_shard != next_shard) {
    return EngineError::internal("schema migration progress update did not persist");
  }
  return std::move(*written.active_schema_migration);
}

Result<SchemaMigrationRecord> finalize_schema_migration(SqliteConnection& connection, std::uint16_t shard_count,
                                                        const SchemaMigrationRecord& expected) {
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.active_schema_migration.has_value()) return finished_elsewhere(connection, manifest, expected);
  const SchemaMigrationRecord& active = *manifest.active_schema_migration;
  QV_RETURN_IF_ERROR(schema_migration_identity_changed(active, expected));
  // Every shard must have been advanced before the row can be finalized.
  if (active.next_shard != active.shard_count) {
    return EngineError::failed_precondition("schema migration cannot finish before every shard is durable");
  }
  // The catalog moves first, then the journal row, then integrity. The row counts of the first two
  // writes are not checked; the reload below catches a write that matched nothing.
  QV_RETURN_IF_ERROR(run_bound_write(connection, kFinalizeCatalogSql,
                               {as_stored(active.target_generation), as_stored(active.source_generation)}));
  QV_RETURN_IF_ERROR(run_bound_write(connection, kFinalizeRowSql,
                               {stored_code(SchemaMigrationState::Complete), as_stored(active.target_generation),
                                stored_code(SchemaMigrationState::Active)}));
  if (manifest.integrity.has_value()) {
    QV_ASSIGN_OR_RETURN(const std::int64_t changed,
                        run_bound_write(connection, kFinalizeIntegritySql,
                                        {stored_code(DatabaseIntegrityState::Ready),
                                         stored_code(DatabaseIntegrityState::Migrating)}));
    // Any count other than one means integrity was not Migrating with a target digest, and this is
    // treated as corruption.
    if (changed != 1) {
      return EngineError::data_corruption("schema migration finalization found inconsistent integrity metadata");
    }
    QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));
  }

  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  // There must be no Active row left and the catalog must sit at the target generation; otherwise
  // an earlier guarded update matched no row.
  if (written.active_schema_migration.has_value() || !written.logical_catalog.has_value() ||
      manifest_generation(written) != active.target_generation) {
    return EngineError::internal("schema migration finalization did not publish its target generation");
  }
  // The row is read by id because it is no longer the manifest's active migration.
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> row,
                      read_schema_migration_journal(connection, written.shard_count, expected.migration_id));
  if (!row.has_value()) return EngineError::internal("schema migration finalization lost its journal row");
  if (row->state != SchemaMigrationState::Complete) {
    return EngineError::internal("schema migration finalization did not complete its journal row");
  }
  return std::move(*row);
}

}  // namespace quorvel
