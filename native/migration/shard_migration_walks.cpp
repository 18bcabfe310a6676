/*
 * Checks that every shard file of a schema migration agrees with the journal's next_shard, either
 * by generation alone or by generation and schema fingerprint. Both public entry points give
 * walk_journaled_shards a per-shard position check. The walk first validates the layout format,
 * the generation pair and next_shard, and scans the shard directory. It then opens each shard in
 * index order, asks the check whether that shard is at the target, and destroys the connection
 * before judging the answer. Shards below next_shard must be at the target and shards above it at
 * the source; the shard at next_shard may be at either, and its answer is returned.
 */
#include "migration/shard_migration_walks.h"

#include <string>

#include "migration/shard_migration_position.h"
#include "migration/shard_migration_steps.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

// The shared walk; `position(connection, shard)` yields whether the shard is at the target.
template <typename Position>
Result<PendingShardState> walk_journaled_shards(const JournaledShards& shards, Position&& position) {
  QV_RETURN_IF_ERROR(check_shard_layout_format(shards.shard_count, shards.source, shards.layout.shard_application_id,
                                               shards.layout.shard_metadata_version));
  QV_RETURN_IF_ERROR(check_migration_generation(shards.source, shards.target, shards.layout));
  // next_shard equal to shard_count is accepted: no index in the loop equals it, so no shard is
  // pending and the result stays empty.
  if (shards.next_shard > shards.shard_count) {
    return EngineError::data_corruption("schema migration next shard " + std::to_string(shards.next_shard) +
                                        " exceeds shard count " + std::to_string(shards.shard_count));
  }
  QV_RETURN_IF_ERROR(scan_shard_directory(shards.shards_dir, shards.shard_count, false));
  PendingShardState pending;
  for (std::uint16_t index = 0; index < shards.shard_count; ++index) {
    const std::filesystem::path path = shard_file_path(shards.shards_dir, index);
    QV_RETURN_IF_ERROR(require_shard_file(path));
    bool at_target = false;
    {
      // Scoped so each connection is destroyed before the next shard is opened; a failing open or
      // position check returns that error at once.
      QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_connection(path));
      const ShardMigrationTarget shard{path, index, shards.source, shards.target, shards.layout};
      QV_ASSIGN_OR_RETURN(at_target, position(connection, shard));
    }
    // The pending shard is recorded whichever way it stands and skips the ordering check.
    if (index == shards.next_shard) {
      pending = at_target;
      continue;
    }
    const bool below = index < shards.next_shard;
    // Example: with next_shard 3, shard 1 is below and must report true, while shard 5 is above
    // and must report false; any mismatch is data corruption naming the generation the shard
    // should hold.
    if (at_target != below) {
      return EngineError::data_corruption("schema migration shard " + std::to_string(index) +
                                          " is not at its journaled " + (below ? "target" : "source") +
                                          " generation");
    }
  }
  return pending;
}

}  // namespace

std::filesystem::path migration_shards_dir(const std::filesystem::path& root_path) { return root_path / "shards"; }

Result<PendingShardState> check_journaled_shard_generations(const JournaledShards& shards,
                                                            const std::shared_ptr<RequestControl>& control) {
  // control is captured by reference, which holds because the walk calls the lambda only before it
  // returns.
  return walk_journaled_shards(shards, [&](SqliteConnection& connection, const ShardMigrationTarget& shard) {
    return check_shard_generation_step(connection, control, shard);
  });
}

Result<PendingShardState> verify_journaled_shard_fingerprints(const JournaledShards& shards,
                                                              const ApplicationSchemaFingerprint& source_fingerprint,
                                                              const ApplicationSchemaFingerprint& target_fingerprint,
                                                              const std::shared_ptr<RequestControl>& control) {
  return walk_journaled_shards(shards, [&](SqliteConnection& connection, const ShardMigrationTarget& shard) {
    return verify_shard_fingerprint_step(connection, control, shard, source_fingerprint, target_fingerprint);
  });
}

}  // namespace quorvel
