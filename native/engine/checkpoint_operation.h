// The WAL checkpoint operation: one passive checkpoint of every shard file, in shard order,
// as a database-level request (no session). It holds an operation lease, a schema-gate
// admission and one connection lease per shard, all handed to one blocking job that
// releases them before its reports reach the calling thread.
#pragma once

#include <span>
#include <vector>

#include "common/result.h"
#include "control/request_options.h"
#include "engine/engine.h"
#include "runtime/runtime.h"
#include "storage/wal_checkpoint.h"

namespace quorvel {

// One report per physical shard, in ascending shard order, or the first error.
Result<std::vector<CheckpointShardReport>> run_checkpoint(Runtime& runtime, const Engine& engine,
                                                          RequestOptions options);

// True when any shard's checkpoint was blocked (false for no report).
bool checkpoint_busy(std::span<const CheckpointShardReport> reports) noexcept;
// True when every shard copied back all of its WAL frames (true for no report); a shard
// whose checkpoint lock another connection held is not complete.
bool checkpoint_complete(std::span<const CheckpointShardReport> reports) noexcept;

}  // namespace quorvel
