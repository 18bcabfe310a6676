// Tells another connection's manifest commits apart from this connection's own. Shard checks
// run outside the manifest's write lock, so another process's migration can move the shards
// under them; every such move commits to the manifest while that process still holds the lock.
// A failed check is therefore believed only when no other connection has committed since the
// check's basis was read. Used on the thread that holds the manifest connection.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// SQLite's data_version of one connection: it changes when another connection commits, never
// for the connection's own commits.
struct ManifestWriteMark {
  std::int64_t data_version = 0;
};

// Takes the mark; outside a transaction, before the reads whose result it guards.
Result<ManifestWriteMark> mark_manifest_writes(SqliteConnection& connection);

// Waits for the manifest's write lock, so no other connection is part-way through a shard step,
// and tells whether another connection has committed since `mark`. Outside a transaction.
Result<bool> manifest_written_elsewhere_since(SqliteConnection& connection, ManifestWriteMark mark);

}  // namespace quorvel
