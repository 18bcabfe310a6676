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

// What other connections did to the manifest since a mark.
enum class ManifestMove : std::uint8_t {
  None,      // nothing committed
  Moved,     // committed, and the manifest is not recorded Degraded
  Degraded,  // committed, and the manifest is recorded Degraded: damage was found, not a race
};

// Takes the mark; outside a transaction, before the reads whose result it guards.
Result<ManifestWriteMark> mark_manifest_writes(SqliteConnection& connection);

// Waits for the manifest's write lock, so no other connection is part-way through a shard step,
// and tells what other connections did since `mark`. Outside a transaction.
Result<ManifestMove> manifest_move_since(SqliteConnection& connection, std::uint16_t shard_count,
                                         ManifestWriteMark mark);

}  // namespace quorvel
