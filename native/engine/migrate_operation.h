// The migrate operation, the engine side of Session.migrate: takes the root's schema gate
// exclusively (new operations on the root are refused at once), waits for the operations
// admitted earlier, and runs the migration as one blocking job that settles the gate. Driven
// on the calling thread; the job owns the guard, the lease, the session lock and the worker
// permit and releases them before its result is delivered.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/shard_types.h"
#include "control/request_options.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "runtime/runtime.h"

namespace quorvel {

// Every shard index, ascending, once the migration is applied everywhere and published.
Result<std::vector<ShardIndex>> run_migration(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                              std::string sql, RequestOptions options);

}  // namespace quorvel
