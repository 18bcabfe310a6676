// The walks over every shard that hold each one to the journal's next_shard: shards below it
// at the target generation, shards above it at the source, the shard at next_shard (being
// applied when the migration stopped) at either, reported. One shard connection at a time,
// opened and closed by the walk on the migrating thread; each shard's check is a controlled
// step when a request control is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.h"
#include "control/request_control.h"
#include "manifest/validated_manifest.h"
#include "storage/schema_fingerprint.h"

namespace quorvel {

// The root's "shards" directory, where the walks and the migration steps find shard files.
std::filesystem::path migration_shards_dir(const std::filesystem::path& root_path);

struct JournaledShards {
  const std::filesystem::path& shards_dir;
  std::uint16_t shard_count = 0;
  std::uint16_t next_shard = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  const ShardLayout& layout;
};

// The position of the shard at next_shard (true: at the target), none when next_shard is the
// shard count.
using PendingShardState = std::optional<bool>;

// By generation alone.
Result<PendingShardState> check_journaled_shard_generations(const JournaledShards& shards,
                                                            const std::shared_ptr<RequestControl>& control);

// By generation, and each shard's fingerprint must be the target fingerprint at the target
// generation and the source fingerprint at the source.
Result<PendingShardState> verify_journaled_shard_fingerprints(const JournaledShards& shards,
                                                              const ApplicationSchemaFingerprint& source_fingerprint,
                                                              const ApplicationSchemaFingerprint& target_fingerprint,
                                                              const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
