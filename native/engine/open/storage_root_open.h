// Opening a database directory end to end: root and shards directory, manifest open and
// upgrade, interrupted migrations and table registrations finished, shard files, integrity
// state and root registration. The open runs on one blocking thread and holds the root's
// schema gate exclusively from start to end. Other processes are not held off: when another
// process's migration moves the manifest while the open checks shards, the open starts again
// from the manifest load rather than take the move for damage.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/storage_root.h"

namespace quorvel {

// Creates or opens the root at `path` with `shard_count` shards, finishing interrupted
// durable work first. Blocks: run it on a blocking thread. Busy "an application-schema
// migration is already in progress" when other processes' migrations kept moving the manifest.
Result<StorageRoot> open_storage_root(std::string path, std::uint16_t shard_count);

}  // namespace quorvel
