// Execute and query: the session operations that run one client statement on one physical
// shard. Each request takes, in order, an operation lease, a schema-gate admission, the
// session lock, a connection lease and a blocking permit, and hands them all to one job on a
// blocking thread, which releases them before its result reaches the waiting thread. The
// operation's own steps run on the calling thread; nothing is shared but the request control.
#pragma once

#include <optional>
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

struct GeneratedKey {
  std::string column;
  SqlValue value;
};

struct ExecuteOutcome {
  std::optional<GeneratedKey> generated_key;  // always absent: generated-key writes are refused
  std::uint64_t rows_affected = 0;
  ShardIndex shard = 0;
};

struct QueryOutcome {
  ResultSet result;
  ShardIndex shard = 0;
};

// Runs a writing statement. With an empty catalog the statement runs as written on the
// shard of the session's routing key ("the session has no routing key" without one).
Result<ExecuteOutcome> execute_request(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                       std::string sql, std::vector<SqlValue> params, RequestOptions options);

// Runs a read; always requires the session's routing key.
Result<QueryOutcome> query_request(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                   std::string sql, std::vector<SqlValue> params, RequestOptions options);

}  // namespace quorvel
