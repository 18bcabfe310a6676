// The logical query operation: a read planned through the logical catalog instead of the
// session's routing key. One target runs as a query on that shard; several run as a scatter
// read whose coordinating task takes over the request's holds. While the catalog registers
// no table it is exactly the query operation (routing key required) and reports its one
// shard. The operation's own steps run on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "control/request_context.h"
#include "control/request_options.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "planner/logical_query_plan.h"
#include "runtime/runtime.h"
#include "storage/schema_gate.h"

namespace quorvel {

struct LogicalQueryOutcome {
  ResultSet result;
  std::vector<ShardIndex> shards;  // ascending; one element when run as a plain query
};

Result<LogicalQueryOutcome> query_logical_request(Runtime& runtime, const std::shared_ptr<const Engine>& engine,
                                                  const SessionHandle& session, std::string sql,
                                                  std::vector<SqlValue> params, RequestOptions options);

// What a planned logical query holds when its plan is run.
struct LogicalQueryHolds {
  SchemaOperationGuard gate;
  SessionLock session_lock;
};

// Runs a plan for the request of `context`: its one target as a query on that shard, or a
// scatter read over its targets. Takes over the holds; the request is finished and the
// context's drop guard disarmed when it returns.
Result<LogicalQueryOutcome> run_logical_query_plan(Runtime& runtime, const std::shared_ptr<const Engine>& engine,
                                                   std::uint64_t session_id, RequestContext& context,
                                                   LogicalQueryHolds holds, LogicalQueryPlan plan,
                                                   std::vector<SqlValue> params);

}  // namespace quorvel
