// The writers of the manifest's two state rows after the open: the shard layout becoming
// Ready, the verified application-schema checksum being published, and the database being
// recorded as Degraded; plus the integrity-state read the open uses. Each writer is one
// IMMEDIATE transaction that re-validates the whole manifest under the write lock, updates
// with a compare-and-set condition, refreshes the semantic checksum and re-validates before
// it commits. They run on the thread that holds the manifest connection.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/blake3.h"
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

// The integrity metadata of the current manifest; FailedPrecondition "database manifest
// predates integrity metadata" for a version-6 manifest.
Result<IntegrityMetadata> load_integrity_metadata(SqliteConnection& connection,
                                                  std::uint16_t shard_count);

// Unverified -> Ready with `verified` as the committed digest; a Ready manifest with the same
// digest is left as it is. Returns the integrity metadata as committed.
Result<IntegrityMetadata> publish_ready_schema_checksum(SqliteConnection& connection,
                                                        std::uint16_t shard_count,
                                                        const Digest& verified);

// Unverified, Ready or Migrating -> Degraded, provided the stored layout still equals
// `handle_layout` in every field. Already Degraded commits without writing.
Status record_database_degradation(SqliteConnection& connection, std::uint16_t shard_count,
                                   const ShardLayout& handle_layout);

// Opens or creates every shard file as the layout allows, then Creating/Adopting -> Ready.
// Returns the layout in state Ready, which the handle keeps from then on.
Result<ShardLayout> mark_shard_layout_ready(SqliteConnection& connection, std::uint16_t shard_count,
                                            const ShardLayout& startup_layout,
                                            const ShardFileContext& context);

// Same identity, and either `current` is Ready or both states are equal; otherwise
// DataCorruption "physical shard layout identity changed during startup".
Status check_shard_layout_unchanged(const ShardLayout& current, const ShardLayout& startup);

}  // namespace quorvel
