/*
 * Thin wrappers over the root's shared catalog. Planning is skipped when the catalog has no tables
 * and is otherwise handed to plan_raw_statement, and both routing calls go through the catalog's
 * routing data.
 */
#include "engine/raw_sql_plan.h"

#include "catalog/routing.h"

namespace quorvel {

bool catalog_has_no_tables(const StorageRoot& storage) noexcept { return storage.catalog->logical.tables.empty(); }

Result<std::optional<RawSqlPlan>> plan_raw_catalog_sql(const StorageRoot& storage, StatementFrontEndCache& front_ends,
                                                       std::optional<std::string_view> routing_key,
                                                       std::string_view sql, std::span<const SqlValue> params,
                                                       RawSqlOperation operation) {
  // An empty optional, not an error, tells the caller to run the statement unplanned; only a
  // failed plan returns an error.
  if (catalog_has_no_tables(storage)) return std::optional<RawSqlPlan>();
  QV_ASSIGN_OR_RETURN(RawSqlPlan plan,
                      plan_raw_statement(*storage.catalog, front_ends, routing_key, sql, params, operation));
  return std::optional<RawSqlPlan>(std::move(plan));
}

ShardIndex route_by_shard_key(const StorageRoot& storage, std::string_view key) {
  return route_shard_key(storage.catalog->routing, key);
}

ShardIndex route_by_shard_key_hash(const StorageRoot& storage, std::uint64_t key_hash) {
  return route_shard_key_hash(storage.catalog->routing, key_hash);
}

}  // namespace quorvel
