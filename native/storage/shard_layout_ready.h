// Bringing a new or adopted root's shard files into existence and marking its shard layout
// Ready in the manifest, in one IMMEDIATE manifest transaction that re-validates the layout
// before and after the write. Runs on the thread that holds the manifest connection.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// What bringing the shard files into existence needs.
struct ShardFileContext {
  std::filesystem::path shards_dir;
  std::uint16_t shard_count = 0;
  std::uint64_t schema_generation = 0;
};

// Opens or creates every shard file as the layout allows, then Creating/Adopting -> Ready.
// Returns the layout in state Ready, which the handle keeps from then on.
Result<ShardLayout> mark_shard_layout_ready(SqliteConnection& connection, std::uint16_t shard_count,
                                            const ShardLayout& startup_layout,
                                            const ShardFileContext& context);

}  // namespace quorvel
