// The body of one migrate request: decides whether the SQL is a new migration (preflight,
// then journal start and drive), an interrupted one (drive from the journal) or a completed
// one (reconcile), on a manifest connection of its own that it closes before returning. Runs
// on one blocking thread while the engine holds the root's schema gate exclusively; the task
// only ever moves the guard's restore state to PartialMigration, once the work is durable.
// DataCorruption from any step marks the database degraded.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/shard_types.h"
#include "core/request_control.h"
#include "storage/schema_gate.h"
#include "storage/storage_root.h"

namespace quorvel {

// Every shard index, ascending, on success.
Result<std::vector<ShardIndex>> run_schema_migration_task(const StorageRoot& storage, std::string_view sql,
                                                          SchemaMigrationGuard& guard,
                                                          const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
