// Where a shard stands in an application-schema migration: the generation rules of a
// migration step, the identity of a shard file against the layout, and the preparation of a
// connection for migration work, which answers whether the shard is at the source or the
// target generation. Runs on the migrating thread with a connection of the caller's; only
// connection settings change, never the shard's content.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// Source and target as user_version values: the target must follow the source, the layout
// must be Ready and supported, and both must fit user_version.
struct MigrationGenerations {
  std::int64_t source = 0;
  std::int64_t target = 0;
};
Result<MigrationGenerations> check_migration_generation(std::uint64_t source, std::uint64_t target,
                                                        const ShardLayout& layout);

// True when the shard's user_version is the target, false when it is the source; anything
// else, a foreign or missing application id, another journal mode or metadata naming another
// shard or layout fails.
Result<bool> check_migration_shard_identity(SqliteConnection& connection, const std::filesystem::path& path,
                                            std::uint16_t shard_index, const MigrationGenerations& generations,
                                            const ShardLayout& layout);

// Cell-size checks, the generation rules, a writable shard, its identity, then synchronous
// FULL and foreign keys on. Returns whether the shard is at the target generation.
Result<bool> prepare_migration_shard_connection(SqliteConnection& connection, const std::filesystem::path& path,
                                                std::uint16_t shard_index, std::uint64_t source,
                                                std::uint64_t target, const ShardLayout& layout);

}  // namespace quorvel
