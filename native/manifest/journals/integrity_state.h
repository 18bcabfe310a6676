// The writers of the manifest's two state rows after the open: the shard layout becoming
// Ready, the verified application-schema checksum being published, and the database being
// recorded as Degraded; plus the integrity-state and layout reads the open uses. Each writer is one
// IMMEDIATE transaction that re-validates the whole manifest under the write lock, updates
// with a compare-and-set condition, refreshes the semantic checksum and re-validates before
// it commits. They run on the thread that holds the manifest connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/blake3.h"
#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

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

// The layout of a current-version manifest, or Internal `not_current` (not at the current
// version) / `no_layout` (validated without a layout). Runs in the caller's transaction.
Result<ShardLayout> read_current_shard_layout(SqliteConnection& connection, std::uint16_t shard_count,
                                              std::string_view not_current, std::string_view no_layout);

// Stores `layout` as Ready and refreshes the semantic checksum, in the caller's transaction.
Status store_shard_layout_ready(SqliteConnection& connection, const ShardLayout& layout);

// Same identity, and either `current` is Ready or both states are equal; otherwise
// DataCorruption "physical shard layout identity changed during startup".
Status check_shard_layout_unchanged(const ShardLayout& current, const ShardLayout& startup);

}  // namespace quorvel
