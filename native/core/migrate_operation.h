// The migrate operation: the engine side of Session.migrate. It takes the root's schema gate
// exclusively (refusing new operations on the root at once), waits until the operations
// admitted earlier have ended, and runs the whole migration as one job on a blocking thread,
// which settles the gate: Open after a published migration, the remembered state otherwise.
// Driven on the calling thread; the job owns the guard, the lease, the session lock and the
// worker permit and releases them before its result is delivered.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/shard_types.h"
#include "core/engine.h"
#include "core/request_options.h"
#include "core/session.h"
#include "runtime/runtime.h"

namespace quorvel {

// Every shard index, ascending, once the migration is applied everywhere and published.
Result<std::vector<ShardIndex>> run_migration(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                              std::string sql, RequestOptions options);

}  // namespace quorvel
