/*
 * Rehearses a new migration batch on each shard in index order before anything durable is written.
 * Each trial opens its own connection, checks the shard's generation and trusted fingerprint, and
 * runs the batch through preflight_shard_migration. The first failing shard ends the preflight.
 * The outcome holds the trusted fingerprint, the source generation and the one target fingerprint
 * that every trial had to agree on.
 */
#include "migration/migration_preflight.h"

#include <limits>
#include <optional>

#include "manifest/journals/schema_migration_journal.h"
#include "migration/migration_control.h"
#include "migration/migration_errors.h"
#include "migration/shard_migration_apply.h"
#include "migration/shard_migration_position.h"
#include "migration/shard_migration_walks.h"
#include "storage/root_coordination.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

// The trial of one shard on a connection of its own, closed when it returns.
Result<ShardPreflightOutcome> trial_shard(const StorageRoot& storage, const ShardMigrationTarget& shard,
                                          std::string_view sql, const ApplicationSchemaFingerprint& trusted,
                                          const std::shared_ptr<RequestControl>& control) {
  // A missing shard file fails here, before opening a connection could create one.
  QV_RETURN_IF_ERROR(require_shard_file(shard.path));
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_connection(shard.path));
  // Under a control the frame's busy handler takes the place of the timeout.
  if (control == nullptr) QV_RETURN_IF_ERROR(connection.set_busy_timeout(kDefaultBusyTimeoutMs));
  return run_migration_controlled_step(connection, control, [&](SqliteConnection& opened)
                                           -> Result<ShardPreflightOutcome> {
    QV_RETURN_IF_ERROR(prepare_migration_shard_connection(opened, shard.path, shard.shard_index, shard.source,
                                                          shard.target, shard.layout));
    QV_RETURN_IF_ERROR(check_trusted_fingerprint(opened, shard.source, trusted));
    return preflight_shard_migration(opened, shard, sql, storage.catalog->logical.tables,
                                     active_generated_tables(*storage.catalog));
  });
}

}  // namespace

Result<MigrationPreflightOutcome> preflight_schema_migration(const StorageRoot& storage, std::string_view sql,
                                                             const std::shared_ptr<RequestControl>& control) {
  const std::uint64_t source = read_schema_generation(*storage.catalog);
  // The target is source + 1, which would overflow at the maximum generation.
  if (source == std::numeric_limits<std::uint64_t>::max()) {
    return EngineError::failed_precondition(kSchemaGenerationExhausted);
  }
  const std::filesystem::path shards_dir = migration_shards_dir(storage.root_path);
  QV_ASSIGN_OR_RETURN(const ApplicationSchemaFingerprint trusted, trusted_schema_fingerprint(*storage.coordination));
  const std::uint16_t shard_count = storage.catalog->routing_catalog.shard_count;
  std::optional<ApplicationSchemaFingerprint> target_fingerprint;
  for (std::uint16_t index = 0; index < shard_count; ++index) {
    QV_RETURN_IF_ERROR(check_request_not_interrupted(control));
    const std::filesystem::path path = shard_file_path(shards_dir, index);
    const ShardMigrationTarget shard{path, index, source, source + 1, storage.layout};
    Result<ShardPreflightOutcome> trial = trial_shard(storage, shard, sql, trusted, control);
    // Any trial failure is reported by kind as a preflight failure of that shard index.
    if (!trial.ok()) return shard_phase_error(trial.error().kind(), "preflight", index);
    // A shard already at the target with no active journal cannot come from a migration this root
    // recorded.
    if (trial->at_target) {
      return EngineError::data_corruption("schema migration preflight found shard " + std::to_string(index) +
                                          " at the target generation without an active journal");
    }
    // Example: shards 0 and 1 produce fingerprint A and shard 2 produces B, so the preflight stops
    // at shard 2.
    if (target_fingerprint.has_value() && *target_fingerprint != trial->target_fingerprint) {
      return EngineError::data_corruption("schema migration produced inconsistent target fingerprints across shards");
    }
    target_fingerprint = trial->target_fingerprint;
  }
  QV_RETURN_IF_ERROR(check_request_not_interrupted(control));
  // Only a zero shard count leaves this unset, since each successful trial sets it.
  if (!target_fingerprint.has_value()) {
    return EngineError::internal("schema migration preflight did not inspect any shards");
  }
  return MigrationPreflightOutcome{trusted, source, *target_fingerprint};
}

}  // namespace quorvel
