// Reader of the physical shard layout: the singleton row of quorvel_shard_layout, checked
// field by field into a ShardLayout. Reads inside the caller's transaction; no state.
#pragma once

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

Result<ShardLayout> read_shard_layout(SqliteConnection& connection);

}  // namespace quorvel
