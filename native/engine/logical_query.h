// The logical query operation: a read planned through the logical catalog instead of the
// session's routing key. While the catalog registers no table it is exactly the query
// operation (routing key required) and reports its one shard.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "control/request_options.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "runtime/runtime.h"

namespace quorvel {

struct LogicalQueryOutcome {
  ResultSet result;
  std::vector<ShardIndex> shards;  // ascending; one element when run as a plain query
};

Result<LogicalQueryOutcome> query_logical_request(Runtime& runtime, const Engine& engine,
                                                  const SessionHandle& session, std::string sql,
                                                  std::vector<SqlValue> params, RequestOptions options);

}  // namespace quorvel
