// Raw SQL planning for execute and query: whether a request's statement is planned against
// the table catalog at all, and the routing of a routing key through the catalog's bucket
// table. Runs on the thread that drives the operation; reads the shared catalog without a
// lock and does no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "planner/raw_statement_plan.h"
#include "storage/storage_root.h"

namespace quorvel {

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
