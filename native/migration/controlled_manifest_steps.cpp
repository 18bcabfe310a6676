/*
 * Runs each manifest step of a migration through run_migration_controlled_step with the request's
 * control. The lookup and the start first open a ControlledManifestTransaction, run the layout
 * check and the journal operation inside it, and then commit. The integrity read issues its own
 * BEGIN and COMMIT on the manifest connection. Load and finalize add no transaction and work
 * inside the caller's. An error from a step returns before commit, and the unfinished transaction
 * object rolls back when it goes out of scope.
 */
#include "migration/controlled_manifest_steps.h"

#include <utility>

#include "manifest/open/open.h"
#include "migration/controlled_manifest_transaction.h"
#include "migration/migration_control.h"

namespace quorvel {

Result<SchemaMigrationLookup> lookup_schema_migration_request(SqliteConnection& connection,
                                                              std::uint16_t shard_count,
                                                              const ShardLayout& root_layout, std::string_view sql,
                                                              const std::shared_ptr<RequestControl>& control) {
  QV_ASSIGN_OR_RETURN(ControlledManifestTransaction transaction,
                      ControlledManifestTransaction::begin(connection, control));
  // The layout check runs first, so a manifest whose shard layout no longer matches the root's
  // fails before the journal is consulted.
  QV_ASSIGN_OR_RETURN(SchemaMigrationLookup lookup,
                      run_migration_controlled_step(connection, control, [&](SqliteConnection& manifest)
                                                        -> Result<SchemaMigrationLookup> {
                        QV_RETURN_IF_ERROR(check_manifest_layout_matches_root(manifest, shard_count, root_layout));
                        return check_schema_migration_request(manifest, shard_count, sql);
                      }));
  // A lookup that only reads still commits to end the write transaction; if COMMIT fails, the
  // lookup result is discarded and the error returned.
  QV_RETURN_IF_ERROR(transaction.commit());
  return lookup;
}

Result<MigrationIntegrityView> read_migration_integrity(SqliteConnection& connection, std::uint16_t shard_count,
                                                        const std::shared_ptr<RequestControl>& control) {
  return run_migration_controlled_step(connection, control, [&](SqliteConnection& manifest)
                                           -> Result<MigrationIntegrityView> {
    // One read transaction, so the integrity row and the catalog come from one snapshot.
    QV_RETURN_IF_ERROR(manifest.execute_batch("BEGIN"));
    // The whole manifest is loaded and validated even though only the integrity row and the
    // catalog generation are kept.
    Result<ValidatedManifest> loaded = load_current_manifest(manifest, shard_count);
    // On a load error the read transaction is rolled back, ignoring ROLLBACK's own status, so the
    // load error is the one returned.
    if (!loaded.ok()) {
      (void)manifest.execute_batch("ROLLBACK");
      return std::move(loaded).error();
    }
    // A failed COMMIT is followed by a best-effort ROLLBACK so the connection is not left inside
    // the transaction.
    if (Status ended = manifest.execute_batch("COMMIT"); !ended.ok()) {
      (void)manifest.execute_batch("ROLLBACK");
      return std::move(ended).error();
    }
    // The generation is taken from the loaded copy after COMMIT. A manifest without a logical
    // catalog reports 0.
    const std::uint64_t generation =
        loaded->logical_catalog ? loaded->logical_catalog->schema.schema_generation.load() : 0;
    return MigrationIntegrityView{std::move(loaded->integrity), generation};
  });
}

Result<SchemaMigrationRecord> start_schema_migration(SqliteConnection& connection,
                                                     const StartSchemaMigrationRequest& request,
                                                     SchemaMigrationGuard& guard) {
  QV_ASSIGN_OR_RETURN(ControlledManifestTransaction transaction,
                      ControlledManifestTransaction::begin(connection, request.control));
  // The layout check and the journal start run in the transaction opened above. Any error returns
  // before commit, so the guard is never touched.
  QV_ASSIGN_OR_RETURN(SchemaMigrationRecord record,
                      run_migration_controlled_step(connection, request.control, [&](SqliteConnection& manifest)
                                                        -> Result<SchemaMigrationRecord> {
                        QV_RETURN_IF_ERROR(
                            check_manifest_layout_matches_root(manifest, request.shard_count, request.root_layout));
                        return begin_schema_migration(manifest, request.shard_count, request.source_generation,
                                                      request.sql, request.source_fingerprint,
                                                      request.target_fingerprint);
                      }));
  // Passing the guard makes its restore state PartialMigration just before COMMIT runs, inside the
  // same controlled step.
  QV_RETURN_IF_ERROR(transaction.commit(&guard));
  return record;
}

Result<std::optional<SchemaMigrationRecord>> load_active_migration_controlled(
    SqliteConnection& connection, const std::shared_ptr<RequestControl>& control, std::uint16_t shard_count) {
  // Only the control frame is added here; the read relies on whatever transaction the caller
  // already holds.
  return run_migration_controlled_step(connection, control, [&](SqliteConnection& manifest) {
    return load_active_schema_migration(manifest, shard_count);
  });
}

Result<SchemaMigrationRecord> finalize_migration_controlled(SqliteConnection& connection,
                                                            const std::shared_ptr<RequestControl>& control,
                                                            std::uint16_t shard_count,
                                                            const SchemaMigrationRecord& active) {
  // Like the load, this writes within the caller's transaction and leaves committing to the
  // caller.
  return run_migration_controlled_step(connection, control, [&](SqliteConnection& manifest) {
    return finalize_schema_migration(manifest, shard_count, active);
  });
}

}  // namespace quorvel
