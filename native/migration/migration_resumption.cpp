/*
 * Finishes at open a migration whose Active journal row survived a previous process. With
 * integrity metadata, the durable state and every shard's fingerprint are checked first. A
 * version-6 manifest goes straight to the driver, which then checks generations alone. Both paths
 * drive with a null control.
 */
#include "migration/migration_resumption.h"

#include "migration/migration_driver.h"
#include "migration/shard_migration_walks.h"

namespace quorvel {

Status check_active_migration_integrity(const StorageRoot& storage, const SchemaMigrationRecord& active,
                                        const IntegrityMetadata& integrity) {
  // An Active row requires the Migrating state and both digests. Anything else is treated as
  // damage, not as something to repair.
  if (integrity.database_state != DatabaseIntegrityState::Migrating) {
    return EngineError::data_corruption("active schema migration has an inconsistent database integrity state");
  }
  if (!integrity.committed_schema_digest.has_value()) {
    return EngineError::data_corruption("active schema migration is missing its source checksum");
  }
  if (!integrity.target_schema_digest.has_value()) {
    return EngineError::data_corruption("active schema migration is missing its target checksum");
  }
  const std::filesystem::path shards_dir = migration_shards_dir(storage.root_path);
  const JournaledShards shards{shards_dir,          storage.catalog->routing_catalog.shard_count,
                               active.next_shard,   active.source_generation,
                               active.target_generation, storage.layout};
  QV_RETURN_IF_ERROR(verify_journaled_shard_fingerprints(shards, *integrity.committed_schema_digest,
                                                         *integrity.target_schema_digest, nullptr));
  return ok_status();
}

Status resume_schema_migration_at_open(const StorageRoot& storage, SqliteConnection& manifest,
                                       const SchemaMigrationRecord& active, const IntegrityMetadata& integrity) {
  QV_RETURN_IF_ERROR(check_active_migration_integrity(storage, active, integrity));
  return drive_schema_migration(MigrationRun{storage, manifest, nullptr}, active);
}

Status finish_v6_schema_migration_at_open(const StorageRoot& storage, SqliteConnection& manifest,
                                          const SchemaMigrationRecord& active) {
  // No integrity metadata exists to check here, so the driver's own entry and generation checks
  // are the only guards.
  return drive_schema_migration(MigrationRun{storage, manifest, nullptr}, active);
}

}  // namespace quorvel
