// A fixed catalog for the planner tests and the statement helpers around it: four shards
// under the initial contiguous bucket map, one table of every placement and key type, and
// an allocation-owner map with a retired owner and an unassigned slot. Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/routing.h"
#include "planner/statement_plan.h"
#include "support/result_checks.h"

namespace quorvel::test_support {

inline constexpr std::uint16_t kPlannerShards = 4;

// Table ids of the fixed catalog.
enum PlannerTable : std::int64_t {
  kAccounts = 1,  // Int64 key `id`
  kTenants = 2,   // Text key `name`
  kFiles = 3,     // Blob key `digest`
  kOrders = 4,    // Int64 key `order_id`, native_range_v1
  kTickets = 5,   // Int64 key `ticket_id`, hilo_v1
  kSettings = 6,  // Global
  kRegistry = 7,  // Catalog
  kArchive = 8,   // Int64 key `id`, in the second database
};

// Owner slots 1, 2, 3 and 6 are active on shards 1, 2, 3 and 0; slot 5 is retired on
// shard 0; slot 4 belongs to no owner.
inline AllocationOwnerMap planner_owner_map() {
  return must(build_allocation_owner_map(
      kPlannerShards, {{1, 1, false}, {2, 2, false}, {3, 3, false}, {5, 0, true}, {6, 0, false}}));
}

inline ManifestCatalog planner_catalog() {
  ManifestCatalog catalog;
  catalog.routing_catalog.shard_count = kPlannerShards;
  for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
    catalog.routing_catalog.buckets.shard_of_bucket[bucket] =
        static_cast<ShardIndex>(bucket / (kVirtualBucketCount / kPlannerShards));
  }
  catalog.logical.schema.default_database_id = 1;
  catalog.logical.schema.schema_generation = 3;
  catalog.logical.databases = {{1, "main"}, {2, "history"}};
  const auto sharded = [](std::int64_t id, std::string name, std::string key, ShardKeyType type,
                          GeneratedIdPolicy policy = GeneratedIdPolicy::None, std::int64_t database = 1) {
    std::string generated = policy == GeneratedIdPolicy::None ? std::string() : key;
    return TableCatalogEntry{id, database, std::move(name), TablePlacement::sharded(std::move(key), type),
                             policy, std::move(generated)};
  };
  catalog.logical.tables = {
      sharded(kAccounts, "accounts", "id", ShardKeyType::Int64),
      sharded(kFiles, "files", "digest", ShardKeyType::Blob),
      sharded(kOrders, "orders", "order_id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1),
      TableCatalogEntry{kRegistry, 1, "registry", TablePlacement::catalog(), GeneratedIdPolicy::None, {}},
      TableCatalogEntry{kSettings, 1, "settings", TablePlacement::global(), GeneratedIdPolicy::None, {}},
      sharded(kTenants, "tenants", "name", ShardKeyType::Text),
      sharded(kTickets, "tickets", "ticket_id", ShardKeyType::Int64, GeneratedIdPolicy::HiloV1),
      sharded(kArchive, "archive", "id", ShardKeyType::Int64, GeneratedIdPolicy::None, 2),
  };
  catalog.native_range_tables = {kOrders};
  catalog.hilo_tables = {kTickets};
  catalog.allocation_owners = planner_owner_map();
  return catalog;
}

// The fixed catalog, built once per test program.
inline const ManifestCatalog& shared_planner_catalog() {
  static const ManifestCatalog catalog = planner_catalog();
  return catalog;
}

// The shard a key's bytes route to under the fixed catalog.
inline ShardIndex shard_of_bytes(std::string_view bytes) {
  return route_shard_key(shared_planner_catalog().routing_catalog, bytes);
}
inline ShardIndex shard_of(std::int64_t key) { return shard_of_bytes(std::to_string(key)); }

// The first key at or above `from` whose decimal text routes to `shard`.
inline std::int64_t int_key_on_shard(ShardIndex shard, std::int64_t from = 1) {
  for (std::int64_t key = from;; ++key) {
    if (shard_of(key) == shard) return key;
  }
}

// The native_range_v1 ID of an owner slot and local sequence.
inline std::int64_t native_id(std::uint16_t slot, std::int64_t sequence) {
  return native_range_of_slot(slot).low + sequence;
}

// The request's one statement analysed and planned against `catalog`.
inline Result<BoundStatementPlan> plan_statement(const ManifestCatalog& catalog, const std::string& sql,
                                                 const std::vector<SqlValue>& params = {},
                                                 std::optional<std::string_view> session_key = std::nullopt) {
  Result<sql::TranslatedBatch> translated = analyse_single_statement(sql, "one statement");
  if (!translated.ok()) return std::move(translated).error();
  return plan_bound_statements(StatementPlanningRequest{catalog, translated->batch, params, 1, 0, session_key});
}

}  // namespace quorvel::test_support
