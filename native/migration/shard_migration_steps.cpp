/*
 * Wraps the shard-level migration calls so each runs as one controlled step of the migrating
 * request. Without a control, the apply falls back to the file variant, which opens its own
 * connection with a busy timeout. With a control, the connection is opened here and handed to
 * run_migration_controlled_step. The position checks run on a connection the caller already holds.
 */
#include "migration/shard_migration_steps.h"

#include "migration/migration_control.h"
#include "migration/shard_migration_position.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

Result<bool> prepare(SqliteConnection& connection, const ShardMigrationTarget& shard) {
  return prepare_migration_shard_connection(connection, shard.path, shard.shard_index, shard.source, shard.target,
                                            shard.layout);
}

}  // namespace

Status apply_schema_migration_to_shard(const ShardMigrationTarget& shard, std::string_view sql,
                                       const std::shared_ptr<RequestControl>& control,
                                       const std::optional<ApplicationSchemaFingerprint>& target_fingerprint) {
  // With no request control, the bare file variant performs the whole apply.
  if (control == nullptr) {
    QV_RETURN_IF_ERROR(apply_migration_on_shard_file(shard, sql, target_fingerprint));
    return ok_status();
  }
  QV_RETURN_IF_ERROR(require_shard_file(shard.path));
  // The connection is a local here, so its lifetime ends on return whatever the step's result.
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_connection(shard.path));
  // Whether the shard was migrated now or already stood at the target is not passed on.
  QV_RETURN_IF_ERROR(run_migration_controlled_step(connection, control, [&](SqliteConnection& opened) {
    return apply_migration_on_shard(opened, shard, sql, target_fingerprint);
  }));
  return ok_status();
}

Result<bool> check_shard_generation_step(SqliteConnection& connection,
                                         const std::shared_ptr<RequestControl>& control,
                                         const ShardMigrationTarget& shard) {
  // Checks only the generation position; no fingerprint is compared.
  return run_migration_controlled_step(connection, control,
                                       [&](SqliteConnection& opened) { return prepare(opened, shard); });
}

Result<bool> verify_shard_fingerprint_step(SqliteConnection& connection,
                                           const std::shared_ptr<RequestControl>& control,
                                           const ShardMigrationTarget& shard,
                                           const ApplicationSchemaFingerprint& source_fingerprint,
                                           const ApplicationSchemaFingerprint& target_fingerprint) {
  return run_migration_controlled_step(connection, control, [&](SqliteConnection& opened) -> Result<bool> {
    QV_ASSIGN_OR_RETURN(const bool at_target, prepare(opened, shard));
    // Example with source 7 and target 8: a shard at the target is checked at generation 8 against
    // target_fingerprint, and a shard at the source at generation 7 against source_fingerprint.
    const std::uint64_t generation = at_target ? shard.target : shard.source;
    QV_RETURN_IF_ERROR(
        check_trusted_fingerprint(opened, generation, at_target ? target_fingerprint : source_fingerprint));
    return at_target;
  });
}

}  // namespace quorvel
