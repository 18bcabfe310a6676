/*
 * Carries an Active journal row through every remaining shard. check_entry matches the row against
 * the loaded catalog. check_before_first_shard validates the integrity metadata, publishes its
 * checksums and returns the fingerprints. Each shard then runs under its own manifest write
 * transaction: reload the row, apply the batch, advance next_shard, commit. Afterwards every shard
 * is checked at the target, the row is finalized, and the generation and the target fingerprint
 * are published through root coordination. A reload that finds no Active row hands over to
 * confirm_completed_schema_migration.
 */
#include "migration/migration_driver.h"

#include <optional>
#include <utility>

#include "manifest/journals/schema_migration_journal.h"
#include "migration/controlled_manifest_steps.h"
#include "migration/controlled_manifest_transaction.h"
#include "migration/migration_completion.h"
#include "migration/migration_control.h"
#include "migration/migration_errors.h"
#include "migration/shard_migration_steps.h"
#include "migration/shard_migration_walks.h"
#include "storage/root_coordination.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

// The fingerprints of a manifest with integrity metadata; absent for a version-6 manifest.
struct FingerprintMode {
  ApplicationSchemaFingerprint source;
  ApplicationSchemaFingerprint target;
};

Status check_entry(const MigrationRun& run, const SchemaMigrationRecord& active) {
  const EngineError mismatch =
      EngineError::data_corruption("active schema migration does not match the loaded catalog");
  // Both a wrong state and a shard count that differs from the catalog's mean this row cannot
  // belong to this catalog.
  if (active.state != SchemaMigrationState::Active || active.shard_count != run.shard_count()) return mismatch;
  const std::uint64_t loaded = read_schema_generation(*run.storage.catalog);
  if (active.source_generation == loaded) return ok_status();
  // A handle whose catalog another process has migrated past is not damaged: it must reopen.
  QV_ASSIGN_OR_RETURN(MigrationIntegrityView view,
                      read_migration_integrity(run.manifest, run.shard_count(), run.control));
  // Example: loaded 4 and manifest 5 gives the reopen error. Loaded 4 and manifest 4, with a row
  // whose source is 3, stays DataCorruption.
  if (view.manifest_schema_generation > loaded) {
    return catalog_behind_manifest_error(loaded, view.manifest_schema_generation);
  }
  return mismatch;
}

// The checks before the first shard. Returns the fingerprints when the manifest has them.
Result<std::optional<FingerprintMode>> check_before_first_shard(const MigrationRun& run,
                                                                const JournaledShards& shards) {
  QV_ASSIGN_OR_RETURN(MigrationIntegrityView view,
                      read_migration_integrity(run.manifest, run.shard_count(), run.control));
  // A version-6 manifest carries no fingerprints, so only shard generations can be checked.
  if (!view.integrity.has_value()) {
    QV_RETURN_IF_ERROR(check_journaled_shard_generations(shards, run.control));
    return std::optional<FingerprintMode>();
  }
  const IntegrityMetadata& integrity = *view.integrity;
  if (integrity.database_state != DatabaseIntegrityState::Migrating) {
    return EngineError::data_corruption("active schema migration is not in its durable migrating state");
  }
  if (!integrity.committed_schema_digest.has_value()) {
    return EngineError::data_corruption("active schema migration is missing its source fingerprint");
  }
  if (!integrity.target_schema_digest.has_value()) {
    return EngineError::data_corruption("active schema migration is missing its target fingerprint");
  }
  RootCoordination& coordination = *run.storage.coordination;
  QV_RETURN_IF_ERROR(
      record_schema_checksums(coordination, integrity.committed_schema_digest, integrity.target_schema_digest));
  // The shards are verified against the target read back from coordination, not
  // integrity.target_schema_digest, and that read-back value becomes the driver's target.
  QV_ASSIGN_OR_RETURN(std::optional<ApplicationSchemaFingerprint> published, read_schema_checksums(coordination));
  if (!published.has_value()) {
    return EngineError::internal("root coordination did not publish the migration target fingerprint");
  }
  QV_RETURN_IF_ERROR(
      verify_journaled_shard_fingerprints(shards, *integrity.committed_schema_digest, *published, run.control));
  return std::optional<FingerprintMode>(FingerprintMode{*integrity.committed_schema_digest, *published});
}

// Reloads the journal inside `transaction`: the Active row when it still has this
// migration's identity, or none when the migration was completed elsewhere.
Result<std::optional<SchemaMigrationRecord>> reload_active(const MigrationRun& run,
                                                           const SchemaMigrationRecord& working) {
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> reloaded,
                      load_active_migration_controlled(run.manifest, run.control, run.shard_count()));
  // A row that is Active but has a different identity is an error from
  // schema_migration_identity_changed, not a reason to continue.
  if (reloaded.has_value()) QV_RETURN_IF_ERROR(schema_migration_identity_changed(*reloaded, working));
  return reloaded;
}

Status completed_elsewhere(const MigrationRun& run, ControlledManifestTransaction& transaction,
                           const SchemaMigrationRecord& working) {
  // Rolled back first so the manifest write lock is released before the completion is confirmed.
  QV_RETURN_IF_ERROR(transaction.rollback());
  return confirm_completed_schema_migration(run, working.sql_text);
}

}  // namespace

Status drive_schema_migration(const MigrationRun& run, SchemaMigrationRecord active) {
  QV_RETURN_IF_ERROR(check_entry(run, active));
  const std::filesystem::path shards_dir = migration_shards_dir(run.storage.root_path);
  const std::uint16_t shard_count = run.shard_count();
  SchemaMigrationRecord working = std::move(active);
  const JournaledShards resumed{shards_dir, shard_count, working.next_shard, working.source_generation,
                                working.target_generation, run.storage.layout};
  QV_ASSIGN_OR_RETURN(const std::optional<FingerprintMode> fingerprints,
                      check_before_first_shard(run, resumed));
  std::optional<ApplicationSchemaFingerprint> target_fingerprint;
  if (fingerprints.has_value()) target_fingerprint = fingerprints->target;

  // The loop condition uses the row reloaded under the lock, so a run that is resumed or overtaken
  // starts at whatever shard the journal names.
  while (working.next_shard < shard_count) {
    QV_RETURN_IF_ERROR(check_request_not_interrupted(run.control));
    // Held across the shard's own commit, so no other process can move the journal meanwhile.
    QV_ASSIGN_OR_RETURN(ControlledManifestTransaction transaction,
                        ControlledManifestTransaction::begin(run.manifest, run.control));
    QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> reloaded, reload_active(run, working));
    if (!reloaded.has_value()) return completed_elsewhere(run, transaction, working);
    working = std::move(*reloaded);
    // Another run already advanced the journal past the last shard, so this one commits its empty
    // transaction and goes to the final checks.
    if (working.next_shard == shard_count) {
      QV_RETURN_IF_ERROR(transaction.commit());
      break;
    }
    const std::uint16_t shard = working.next_shard;
    const std::filesystem::path path = shard_file_path(shards_dir, shard);
    const ShardMigrationTarget target{path, shard, working.source_generation, working.target_generation,
                                      run.storage.layout};
    if (Status applied = apply_schema_migration_to_shard(target, working.sql_text, run.control, target_fingerprint);
        !applied.ok()) {
      // The shard error's kind is kept and its message dropped. Example: a failure on shard 3
      // becomes "schema migration apply failed on shard 3".
      return shard_phase_error(applied.error().kind(), "apply", shard);
    }
    // Stopping here leaves shard `shard` migrated with the journal still naming it: the next
    // run finds it at the target generation and moves on.
    QV_RETURN_IF_ERROR(check_request_not_interrupted(run.control));
    const auto advance = [&](SqliteConnection& manifest) {
      // Example: after shard 2 the journal's next_shard becomes 3. For the last shard it becomes
      // shard_count, which ends the loop.
      return advance_schema_migration(manifest, shard_count, working, static_cast<std::uint16_t>(shard + 1));
    };
    // The advance runs inside the open transaction under the control frame. Its returned record
    // replaces working, so the next iteration's identity check compares against the advanced row.
    QV_ASSIGN_OR_RETURN(working, run_migration_controlled_step(run.manifest, run.control, advance));
    QV_RETURN_IF_ERROR(transaction.commit());
  }

  QV_RETURN_IF_ERROR(check_request_not_interrupted(run.control));
  // Built with next_shard equal to shard_count, so every shard is expected at the target
  // generation.
  const JournaledShards finished{shards_dir, shard_count, shard_count, working.source_generation,
                                 working.target_generation, run.storage.layout};
  if (fingerprints.has_value()) {
    QV_RETURN_IF_ERROR(
        verify_journaled_shard_fingerprints(finished, fingerprints->source, fingerprints->target, run.control));
  } else {
    QV_RETURN_IF_ERROR(check_journaled_shard_generations(finished, run.control));
  }
  QV_ASSIGN_OR_RETURN(ControlledManifestTransaction transaction,
                      ControlledManifestTransaction::begin(run.manifest, run.control));
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> reloaded, reload_active(run, working));
  if (!reloaded.has_value()) return completed_elsewhere(run, transaction, working);
  QV_ASSIGN_OR_RETURN(const SchemaMigrationRecord finalized,
                      finalize_migration_controlled(run.manifest, run.control, shard_count, *reloaded));
  QV_RETURN_IF_ERROR(transaction.commit());
  RootCoordination& coordination = *run.storage.coordination;
  // Published only after the finalize commit, so coordination never names a generation the
  // manifest has not committed.
  QV_RETURN_IF_ERROR(
      publish_schema_generation(coordination, finalized.source_generation, finalized.target_generation));
  if (fingerprints.has_value()) {
    // The target becomes the only recorded fingerprint and no target is pending.
    QV_RETURN_IF_ERROR(record_schema_checksums(coordination, fingerprints->target, std::nullopt));
  }
  return ok_status();
}

}  // namespace quorvel
