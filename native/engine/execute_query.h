// Execute and query: the session operations that run one client statement on one physical
// shard. Each request takes, in order, an operation lease, a schema-gate admission, the
// session lock, a connection lease and a blocking permit, and hands them all to one job on a
// blocking thread, which releases them before its result reaches the waiting thread. The
// operation's own steps run on the calling thread; nothing is shared but the request control.
//
// Their raw SQL planning decides whether a statement is planned against the table catalog at
// all and routes a routing key through the catalog's bucket table; it reads the shared catalog
// without a lock and does no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "control/request_options.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "planner/raw_statement_plan.h"
#include "runtime/runtime.h"
#include "storage/storage_root.h"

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

// True when the catalog registers no table: requests then run as written on the shard of
// the session's routing key.
bool catalog_has_no_tables(const StorageRoot& storage) noexcept;

// None when the catalog registers no table (nothing is parsed); otherwise the statement
// planned against the catalog, its analysis kept in `front_ends`. `routing_key` is the
// session's key when it has one.
Result<std::optional<RawSqlPlan>> plan_raw_catalog_sql(const StorageRoot& storage, StatementFrontEndCache& front_ends,
                                                       std::optional<std::string_view> routing_key,
                                                       std::string_view sql, std::span<const SqlValue> params,
                                                       RawSqlOperation operation);

// The physical shard of a key under the catalog's virtual-bucket table.
ShardIndex route_by_shard_key(const StorageRoot& storage, std::string_view key);
// The same for a key whose shard_key_hash is already known.
ShardIndex route_by_shard_key_hash(const StorageRoot& storage, std::uint64_t key_hash);

}  // namespace quorvel
