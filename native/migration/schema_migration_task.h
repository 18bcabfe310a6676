// The body of one migrate request: a new migration is preflighted, journaled and driven; an
// interrupted one driven from the journal; a completed one reconciled. Owns a manifest
// connection that it closes before returning. Runs on one blocking thread while the engine
// holds the root's schema gate; it moves the guard's restore state only to PartialMigration,
// once work is durable. DataCorruption from any step marks the database degraded, unless
// another process committed to the manifest meanwhile: that run ends Busy instead.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/shard_types.h"
#include "control/request_control.h"
#include "storage/schema_gate.h"
#include "storage/storage_root.h"

namespace quorvel {

// Every shard index, ascending, on success.
Result<std::vector<ShardIndex>> run_schema_migration_task(const StorageRoot& storage, std::string_view sql,
                                                          SchemaMigrationGuard& guard,
                                                          const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
