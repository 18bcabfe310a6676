#include "migration/schema_migration_task.h"

#include <utility>

#include "manifest/format/file.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/write_watch.h"
#include "migration/controlled_manifest_steps.h"
#include "migration/migration_completion.h"
#include "migration/migration_control.h"
#include "migration/migration_driver.h"
#include "migration/migration_errors.h"
#include "migration/migration_preflight.h"
#include "storage/database_degradation.h"
#include "storage/root_coordination.h"
#include "storage/schema_gate.h"

namespace quorvel {

namespace {

// The trusted and target fingerprints a durable migration state carries, published to every
// handle of the root.
Result<MigrationIntegrityView> publish_durable_checksums(const MigrationRun& run) {
  QV_ASSIGN_OR_RETURN(MigrationIntegrityView view,
                      read_migration_integrity(run.manifest, run.shard_count(), run.control));
  if (view.integrity.has_value()) {
    QV_RETURN_IF_ERROR(record_schema_checksums(*run.storage.coordination, view.integrity->committed_schema_digest,
                                               view.integrity->target_schema_digest));
  }
  return view;
}

// A completed migration: the checksums the manifest committed are trusted (not the
// preflight's, whose source schema the shards no longer carry), then the catalog reconciled.
Status reconcile_completed(const MigrationRun& run, const SchemaMigrationRecord& completed) {
  QV_ASSIGN_OR_RETURN(MigrationIntegrityView view, publish_durable_checksums(run));
  return reconcile_catalog_after_migration(run.storage, completed.source_generation, completed.target_generation,
                                           view.manifest_schema_generation, run.control);
}

Status run_new_migration(const MigrationRun& run, std::string_view sql, SchemaMigrationGuard& guard,
                         const SchemaMigrationLookup& lookup) {
  const std::uint64_t loaded = read_schema_generation(*run.storage.catalog);
  // Another process migrated the root since this handle loaded its catalog: the shards no
  // longer stand where this handle expects them, which is not damage.
  if (lookup.manifest_schema_generation > loaded) {
    return catalog_behind_manifest_error(loaded, lookup.manifest_schema_generation);
  }
  QV_ASSIGN_OR_RETURN(const MigrationPreflightOutcome preflight,
                      preflight_schema_migration(run.storage, sql, run.control));
  const StartSchemaMigrationRequest start{run.storage.layout,           sql,
                                          preflight.source_generation,  preflight.source_fingerprint,
                                          preflight.target_fingerprint, run.control,
                                          run.shard_count()};
  QV_ASSIGN_OR_RETURN(SchemaMigrationRecord record, start_schema_migration(run.manifest, start, guard));
  if (record.state == SchemaMigrationState::Complete) return reconcile_completed(run, record);
  QV_RETURN_IF_ERROR(record_schema_checksums(*run.storage.coordination, preflight.source_fingerprint,
                                             preflight.target_fingerprint));
  return drive_schema_migration(run, std::move(record));
}

Status run_looked_up_migration(const MigrationRun& run, std::string_view sql, SchemaMigrationGuard& guard) {
  QV_ASSIGN_OR_RETURN(SchemaMigrationLookup lookup,
                      lookup_schema_migration_request(run.manifest, run.shard_count(), run.storage.layout, sql,
                                                      run.control));
  if (lookup.kind == SchemaMigrationLookupKind::New) return run_new_migration(run, sql, guard, lookup);
  if (lookup.kind == SchemaMigrationLookupKind::AlreadyComplete) return reconcile_completed(run, *lookup.record);
  QV_RETURN_IF_ERROR(publish_durable_checksums(run));
  guard.set_restore_state(SchemaGateState::PartialMigration);
  return drive_schema_migration(run, std::move(*lookup.record));
}

// Shard checks run outside the manifest's write lock, so damage they report may only be
// another process's migration moving the shards under them. It is believed when no other
// connection has committed to the manifest since the run began, or when one has recorded
// Degraded; otherwise the run ends Busy, and a retry checks again from the state that process
// left.
Status settle_damage(const MigrationRun& run, ManifestWriteMark mark, Status result) {
  if (result.ok() || result.error().kind() != ErrorKind::DataCorruption) return result;
  // Bare, with the connection's 5 s busy timeout: whether damage is believed must not depend
  // on the request's deadline.
  QV_ASSIGN_OR_RETURN(const ManifestMove move, manifest_move_since(run.manifest, run.shard_count(), mark));
  if (move != ManifestMove::Moved) return result;
  return EngineError(ErrorKind::Busy, kMigrationInProgress,
                     result.error().as_source());
}

Status run_migration(const StorageRoot& storage, std::string_view sql, SchemaMigrationGuard& guard,
                     const std::shared_ptr<RequestControl>& control) {
  QV_ASSIGN_OR_RETURN(SqliteConnection manifest,
                      open_existing_manifest(storage.root_path / kManifestFileName));
  QV_ASSIGN_OR_RETURN(const ManifestWriteMark mark,
                      run_migration_controlled_step(manifest, control, [](SqliteConnection& opened)
                                                        -> Result<ManifestWriteMark> {
                        QV_RETURN_IF_ERROR(configure_manifest_connection(opened));
                        QV_RETURN_IF_ERROR(enable_manifest_wal(opened));
                        // Before the first read of the manifest, so every later commit of
                        // another process moves it.
                        return mark_manifest_writes(opened);
                      }));
  const MigrationRun run{storage, manifest, control};
  return settle_damage(run, mark, run_looked_up_migration(run, sql, guard));
}

}  // namespace

Result<std::vector<ShardIndex>> run_schema_migration_task(const StorageRoot& storage, std::string_view sql,
                                                          SchemaMigrationGuard& guard,
                                                          const std::shared_ptr<RequestControl>& control) {
  QV_RETURN_IF_ERROR(check_request_not_interrupted(control));
  QV_RETURN_IF_ERROR(validate_schema_migration_sql(sql));
  // The manifest connection is closed when run_migration returns, before any degradation.
  Status migrated = run_migration(storage, sql, guard, control);
  if (!migrated.ok()) {
    if (migrated.error().kind() == ErrorKind::DataCorruption) mark_database_degraded(storage);
    return std::move(migrated).error();
  }
  std::vector<ShardIndex> shards(storage.catalog->routing_catalog.shard_count);
  for (std::size_t index = 0; index < shards.size(); ++index) shards[index] = static_cast<ShardIndex>(index);
  return shards;
}

}  // namespace quorvel
