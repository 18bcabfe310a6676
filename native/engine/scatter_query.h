// Scatter execution: one logical read on two or more shards at once. run_scatter_query is
// the coordinating task (on a task thread); it owns the request's holds until the merge is
// done and starts one shard task per target, at most kMaxRunningScatterShards at a time.
// Each shard task has a RequestControl of its own, checks out a connection of its shard and
// runs the read as blocking work charged to the scatter's shared budget. The first failure
// cancels the scatter token; every started task is still waited for. The coordinator's
// results list, first error and task set are its own and need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "control/lifecycle.h"
#include "control/request_control.h"
#include "control/suspended_requests.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "runtime/cancellation_token.h"
#include "runtime/instant.h"
#include "runtime/runtime.h"
#include "storage/schema_gate.h"
#include "storage/shard_pool.h"

namespace quorvel {

inline constexpr std::size_t kMaxRunningScatterShards = 8;
inline constexpr char kScatterTaskFailed[] = "scatter query task failed";

// Everything the coordinating task takes over from the request.
struct ScatterQuery {
  ConnectionOwner owner;
  // What the requests suspended beneath the caller hold (a caller inside a signal handler):
  // the shard tasks run on other threads, so the request hands it to them.
  HeldBeneath held_beneath;
  std::vector<ShardIndex> targets;  // at least two, ascending, distinct
  Deadline deadline;
  OperationLease operation;
  SchemaOperationGuard gate;
  SessionLock session_lock;
  std::shared_ptr<const Engine> engine;
  std::shared_ptr<const std::string> sql;
  std::shared_ptr<const std::vector<SqlValue>> params;
  CancellationToken scatter_token;          // cancelled at the first failure or by the request
  std::shared_ptr<RequestControl> control;  // the request's
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
};

// The coordinating task: the shards' results merged in shard order, or the first failure,
// after finish_request on the request's control; the session lock, the gate admission and
// the operation lease are released, in that order, before it returns.
Result<ResultSet> run_scatter_query(Runtime& runtime, ScatterQuery query);

}  // namespace quorvel
