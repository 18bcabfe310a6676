// The writers of the manifest tables: one upgrade step per schema version (2 to 12) and the
// initializers that build a fresh manifest from them. Each runs its statements in order on
// the caller's manifest connection, inside the caller's open write transaction, and stops at
// the first failure (classified as engine-issued SQL); stamping the version and refreshing
// the checksum are the caller's. The connection is used by one thread at a time.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// An upgrade step or initializer: the manifest connection and the shard count.
using ManifestStep = Status (*)(SqliteConnection& connection, std::uint16_t shard_count);

// quorvel_manifest with (1, shard count) and the fence at 2.
Status create_typed_manifest(SqliteConnection& connection, std::uint16_t shard_count);

Status upgrade_manifest_to_v2(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v3(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v4(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v5(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v6(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v7(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v8(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v9(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v10(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v11(SqliteConnection& connection, std::uint16_t shard_count);
Status upgrade_manifest_to_v12(SqliteConnection& connection, std::uint16_t shard_count);

// The fence at 5 and quorvel_shard_layout with a fresh random layout id in `state`.
Status create_physical_shard_layout(SqliteConnection& connection, ShardLayoutState state);

// A fresh manifest up to version 6 (layout Creating), and up to version 12.
Status create_manifest_schema_v6(SqliteConnection& connection, std::uint16_t shard_count);
Status create_manifest_schema(SqliteConnection& connection, std::uint16_t shard_count);
// The same over an interrupted legacy initialization: drops the empty key/value table first.
Status create_manifest_schema_v6_over_legacy(SqliteConnection& connection, std::uint16_t shard_count);
Status create_manifest_schema_over_legacy(SqliteConnection& connection, std::uint16_t shard_count);

}  // namespace quorvel
