// Readers of the manifest's shard catalog: configuration (shard count), downgrade fence,
// routing configuration, physical shards and the virtual-bucket map, plus the whole-manifest
// foreign-key check. Each reads inside the caller's transaction, refuses any content this
// version does not write, and keeps no state.
#pragma once

#include <cstdint>

#include "catalog/catalog.h"
#include "common/result.h"
#include "common/shard_types.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// The stored shard count: 2 to 64 and equal to `requested_shard_count`.
Result<std::uint16_t> read_manifest_configuration(SqliteConnection& connection,
                                                  std::uint16_t requested_shard_count);

// The one fence row must hold `schema_version`.
Status read_downgrade_fence(SqliteConnection& connection, std::uint32_t schema_version);

// Version 1 of every routing algorithm, 4096 buckets, map generation 1.
Result<RoutingConfiguration> read_routing_configuration(SqliteConnection& connection);

// Shards 0 .. shard_count - 1, each 'active'.
Status read_physical_shards(SqliteConnection& connection, std::uint16_t shard_count);

// Exactly the generation-1 contiguous map of `shard_count` shards.
Result<VirtualBucketTable> read_virtual_bucket_map(SqliteConnection& connection,
                                                   std::uint16_t shard_count);

// Any row of SQLite's foreign-key check is DataCorruption.
Status check_manifest_foreign_keys(SqliteConnection& connection);

}  // namespace quorvel
