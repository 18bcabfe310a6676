/*
 * Decides whether a shard connection is fit for migration work and at which end of the step the
 * shard stands. check_migration_generation validates the source/target pair and the layout on
 * their own. check_migration_shard_identity compares them with the shard's own application id,
 * user_version, journal mode and metadata. prepare_migration_shard_connection chains both checks
 * with connection settings and returns the identity answer.
 */
#include "migration/shard_migration_position.h"

#include <limits>
#include <string>

#include "common/hex.h"
#include "manifest/format/tables.h"
#include "storage/shard_files.h"
#include "storage/shard_metadata.h"

namespace quorvel {

namespace {

// SQLite's user_version is a signed 32-bit value, so both generations must stay below 2^31.
constexpr std::uint64_t kUserVersionLimit = std::uint64_t{1} << 31;
constexpr std::uint16_t kMaxShardIndex = 63;

}  // namespace

Result<MigrationGenerations> check_migration_generation(std::uint64_t source, std::uint64_t target,
                                                        const ShardLayout& layout) {
  // Checked first so that source + 1 below cannot wrap around to zero.
  if (source == std::numeric_limits<std::uint64_t>::max()) {
    return EngineError::failed_precondition("schema migration source generation cannot be incremented");
  }
  // Example: source 5 allows only target 6. A target of 7 or 5 fails.
  if (target != source + 1) {
    return EngineError::failed_precondition("schema migration target must immediately follow its source generation");
  }
  if (layout.layout_state != ShardLayoutState::Ready || layout.shard_application_id != kShardApplicationId ||
      layout.shard_metadata_version != 1) {
    return EngineError::data_corruption("schema migration requires a ready supported shard layout");
  }
  if (source >= kUserVersionLimit || target >= kUserVersionLimit) {
    return EngineError::failed_precondition(kGenerationTooLarge);
  }
  // Both values are below 2^31 by this point, so the casts keep them unchanged.
  return MigrationGenerations{static_cast<std::int64_t>(source), static_cast<std::int64_t>(target)};
}

Result<bool> check_migration_shard_identity(SqliteConnection& connection, const std::filesystem::path& path,
                                            std::uint16_t shard_index, const MigrationGenerations& generations,
                                            const ShardLayout& layout) {
  QV_ASSIGN_OR_RETURN(ShardIdentity identity, read_shard_identity(connection));
  const std::string shard = std::to_string(shard_index);
  // A zero id means a shard missing its stamp (DataCorruption). Any other id means another
  // application's file, which is refused as a precondition failure.
  if (identity.application_id != layout.shard_application_id) {
    if (identity.application_id == 0) {
      return EngineError::data_corruption("schema-migration shard " + shard + " is missing its Quorvel application ID");
    }
    return EngineError::failed_precondition("schema-migration shard " + shard + " has foreign application identifier " +
                                            hex_text(identity.application_id));
  }
  // Example with source 5 and target 6: user_version 9 is newer than the target
  // (FailedPrecondition). A user_version of 3 is behind the source, which a migration step cannot
  // produce, so it is DataCorruption.
  if (identity.user_version != generations.source && identity.user_version != generations.target) {
    const std::string found = std::to_string(identity.user_version);
    if (identity.user_version > generations.target) {
      return EngineError::failed_precondition("shard " + shard + " schema generation " + found +
                                              " is newer than migration target " +
                                              std::to_string(generations.target));
    }
    return EngineError::data_corruption("shard " + shard + " schema generation " + found +
                                        " is neither migration source " + std::to_string(generations.source) +
                                        " nor target " + std::to_string(generations.target));
  }
  QV_RETURN_IF_ERROR(read_shard_journal_mode(connection, path));
  QV_RETURN_IF_ERROR(check_shard_metadata_table(connection, shard_index, layout.layout_id));
  // Past the checks above the version is either the source or the target, so this is true exactly
  // at the target.
  return identity.user_version != generations.source;
}

Result<bool> prepare_migration_shard_connection(SqliteConnection& connection, const std::filesystem::path& path,
                                                std::uint16_t shard_index, std::uint64_t source,
                                                std::uint64_t target, const ShardLayout& layout) {
  QV_RETURN_IF_ERROR(enable_shard_cell_size_check(connection));
  // Shard indices above 63 are rejected before the generations or the file are examined.
  if (shard_index > kMaxShardIndex) return shard_index_out_of_range_error(shard_index);
  QV_ASSIGN_OR_RETURN(const MigrationGenerations generations, check_migration_generation(source, target, layout));
  QV_RETURN_IF_ERROR(require_writable_shard(connection));
  QV_ASSIGN_OR_RETURN(const bool at_target,
                      check_migration_shard_identity(connection, path, shard_index, generations, layout));
  QV_RETURN_IF_ERROR(set_shard_durability_pragmas(connection));
  return at_target;
}

}  // namespace quorvel
