/*
 * Checks the shards after a migration is found complete and publishes the result.
 * confirm_completed_schema_migration re-reads the journal and takes one integrity snapshot. It
 * then checks shard generations, or fingerprints against the committed digest, before recording
 * checksums and publishing the generation. reconcile_catalog_after_migration compares the loaded
 * catalog generation with the migration's two ends. It then validates every shard as a pooled
 * connection would, reports a stale handle or damage, or verifies fingerprints against the trusted
 * one and publishes. Neither writes the manifest.
 */
#include "migration/migration_completion.h"

#include "migration/controlled_manifest_steps.h"
#include "migration/migration_control.h"
#include "migration/migration_errors.h"
#include "migration/shard_migration_walks.h"
#include "storage/root_coordination.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

// Every shard must carry the trusted fingerprint at the loaded generation. Damage is left to
// the migrate task to mark, once it has ruled out another process's migration moving the
// shards under these checks.
Status validate_shards_past_target(const StorageRoot& storage, const std::shared_ptr<RequestControl>& control) {
  const std::uint16_t shard_count = storage.catalog->routing_catalog.shard_count;
  // Interruption is checked before each shard is opened, so a cancelled request stops between
  // shards. The first failing shard's error is returned and later shards go unchecked.
  for (std::uint16_t index = 0; index < shard_count; ++index) {
    QV_RETURN_IF_ERROR(check_request_not_interrupted(control));
    QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_file(storage, index));
    QV_RETURN_IF_ERROR(run_migration_controlled_step(connection, control, [&](SqliteConnection& opened) {
      return validate_shard_connection(storage, opened, index);
    }));
  }
  return ok_status();
}

}  // namespace

Status confirm_completed_schema_migration(const MigrationRun& run, std::string_view sql) {
  QV_ASSIGN_OR_RETURN(SchemaMigrationLookup lookup,
                      lookup_schema_migration_request(run.manifest, run.shard_count(), run.storage.layout, sql,
                                                      run.control));
  // Any other lookup kind means the journal row moved under this run, and that is reported as a
  // failed precondition rather than as corruption.
  if (lookup.kind != SchemaMigrationLookupKind::AlreadyComplete) {
    return EngineError::failed_precondition("schema migration changed while it was being applied");
  }
  const SchemaMigrationRecord& completed = *lookup.record;
  QV_ASSIGN_OR_RETURN(MigrationIntegrityView view,
                      read_migration_integrity(run.manifest, run.shard_count(), run.control));
  const std::filesystem::path shards_dir = migration_shards_dir(run.storage.root_path);
  const JournaledShards shards{shards_dir, run.shard_count(), run.shard_count(), completed.source_generation,
                               completed.target_generation, run.storage.layout};
  RootCoordination& coordination = *run.storage.coordination;
  // Without an integrity row there are no fingerprints to compare, so only shard generations are
  // checked and no checksums are recorded.
  if (!view.integrity.has_value()) {
    QV_RETURN_IF_ERROR(check_journaled_shard_generations(shards, run.control));
    return publish_schema_generation(coordination, completed.source_generation, completed.target_generation);
  }
  const std::optional<Digest>& committed = view.integrity->committed_schema_digest;
  // An integrity row without a committed digest is treated as corruption, since the fingerprint
  // checks below need it.
  if (!committed.has_value()) {
    return EngineError::data_corruption("completed schema migration is missing its committed fingerprint");
  }
  // The committed digest serves as both expected fingerprints and is then recorded with no second
  // checksum.
  QV_RETURN_IF_ERROR(verify_journaled_shard_fingerprints(shards, *committed, *committed, run.control));
  QV_RETURN_IF_ERROR(record_schema_checksums(coordination, *committed, std::nullopt));
  return publish_schema_generation(coordination, completed.source_generation, completed.target_generation);
}

Status reconcile_catalog_after_migration(const StorageRoot& storage, std::uint64_t source, std::uint64_t target,
                                         std::uint64_t manifest_generation,
                                         const std::shared_ptr<RequestControl>& control) {
  const std::uint64_t loaded = read_schema_generation(*storage.catalog);
  // A catalog already past the target means later migrations have run. Every shard gets full
  // validation, and nothing is published.
  if (loaded > target) return validate_shards_past_target(storage, control);
  // Example: for source 4 and target 5, a loaded generation of 3 with manifest generation 6 gives
  // the catalog-behind error, while loaded 3 with manifest generation 3 or lower is reported as
  // corruption.
  if (loaded != source && loaded != target) {
    // Migrated by another process since this handle loaded its catalog: nothing is damaged.
    if (manifest_generation > loaded) return catalog_behind_manifest_error(loaded, manifest_generation);
    return EngineError::data_corruption("completed schema migration does not match the loaded catalog generation");
  }
  RootCoordination& coordination = *storage.coordination;
  // At either end of the migration, the trusted fingerprint from coordination is the expected
  // value for every shard, and the target is then published.
  QV_ASSIGN_OR_RETURN(const ApplicationSchemaFingerprint trusted, trusted_schema_fingerprint(coordination));
  const std::filesystem::path shards_dir = migration_shards_dir(storage.root_path);
  const std::uint16_t shard_count = storage.catalog->routing_catalog.shard_count;
  const JournaledShards shards{shards_dir, shard_count, shard_count, source, target, storage.layout};
  QV_RETURN_IF_ERROR(verify_journaled_shard_fingerprints(shards, trusted, trusted, control));
  return publish_schema_generation(coordination, source, target);
}

}  // namespace quorvel
