// Statement planning: one statement of a normalized batch and its bound parameters become a
// BoundStatementPlan. It classifies the statement, infers its shard keys and routes each
// distinct key, recognizes an INSERT that leaves its generated ID to the system, guards
// explicit generated IDs, reconciles the session's routing key and enforces the single-shard
// rules of writes. Pure: reads immutable catalog snapshots and touches no storage.
//
// Every planned request starts with the analysis of its text: parsed as SQLite SQL, exactly
// one statement, held to the common subset, placeholders numbered and translated to the text
// the shards run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/routing.h"
#include "common/result.h"
#include "common/sql_value.h"
#include "planner/generated_key_insert.h"
#include "planner/shard_key_inference.h"
#include "planner/statement_class.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

// `count_message` is the InvalidArgument text for zero or several statements.
Result<sql::TranslatedBatch> analyse_single_statement(std::string_view sql, std::string_view count_message);

struct StatementPlanningRequest {
  const ManifestCatalog& catalog;  // tables, databases, routing and the allocation owners
  const sql::NormalizedBatch& batch;
  std::span<const SqlValue> params;
  std::int64_t database_id = 0;
  std::size_t statement_index = 0;
  std::optional<std::string_view> session_key;  // the session's routing key, as UTF-8 bytes
};

struct BoundStatementPlan {
  ShardKeyInference inference;
  std::optional<GeneratedKeyWrite> generated_write;
  std::vector<RouteTarget> targets;  // one per inferred key, in inference order
  std::int64_t database_id = 0;
  std::uint64_t schema_generation = 0;
  std::size_t statement_index = 0;
  std::optional<RouteTarget> explicit_target;  // the session key's route
  std::optional<ShardIndex> single_shard;       // set only for a sharded table on one shard
  RoutingConfiguration routing;
  StatementClass statement_class;
};

// Where the route targets of a plan land.
enum class TargetShape : std::uint8_t { None, One, Several };

Result<BoundStatementPlan> plan_bound_statements(const StatementPlanningRequest& request);

// The shard-key column of the statement's table for the kinds that name a sharded table
// (Unconstrained to SeveralKeys); none for NoTable and GlobalTable.
Result<std::optional<std::string_view>> lookup_inferred_table(const LogicalCatalog& catalog, std::int64_t database_id,
                                                             const ShardKeyInference& inference);

// An explicit native_range_v1 ID of an INSERT may not name a retired owner.
Status check_native_range_owner_ids(WriteRoutingPolicy policy, const TableCatalogEntry* table,
                                    const AllocationOwnerMap* owners, std::span<const ShardKeyValue> keys);

// Every route target must land on the session key's shard.
Status check_explicit_key_agrees(std::span<const RouteTarget> targets, const std::optional<RouteTarget>& explicit_target);

// The single-shard rules of INSERT, UPDATE and DELETE on a sharded table.
Status check_write_routing(WriteRoutingPolicy policy, TargetShape shape,
                           const std::optional<RouteTarget>& explicit_target,
                           const std::optional<GeneratedKeyWrite>& generated_write);

// Internal "shard-key inference is inconsistent during bound statement planning".
EngineError planning_inconsistency_error();

// PermissionDenied for client SQL on a catalog-placed table.
inline constexpr char kCatalogTableRefused[] = "catalog-placed tables cannot execute as client SQL";

}  // namespace quorvel
