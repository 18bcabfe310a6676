/*
 * Plans a read against the logical catalog. plan_logical_query analyses the text through the
 * front-end cache, plans it in the default database with no routing key, insists that it is a
 * read, and asks resolve_prepared_read_shards for the physical shards. Shard resolution maps the
 * inference kind to shard 0, to every shard, or to the key targets; for a global table it first
 * checks that the table exists and is not catalog-placed. A read that spans two or more shards
 * must also pass the unchanged-scatter check before the translated SQL is returned with the shard
 * list.
 */
#include "planner/logical_query_plan.h"

#include <algorithm>
#include <utility>

#include "planner/unchanged_scatter_check.h"

namespace quorvel {

namespace {

// A global-table read names a non-sharded table of the catalog; a catalog-placed one is the
// engine's own and never reachable from client SQL.
Status check_global_table_read(const ShardKeyInference& inference, const LogicalCatalog& catalog) {
  const TableCatalogEntry* table = nullptr;
  // A missing table_id and a table_id that is not in the catalog both end in the same internal
  // error.
  if (inference.table_id) {
    const auto found = std::find_if(catalog.tables.begin(), catalog.tables.end(), [&](const TableCatalogEntry& t) {
      return t.table_id == *inference.table_id;
    });
    if (found != catalog.tables.end()) table = &*found;
  }
  if (table == nullptr) return EngineError::internal("non-sharded prepared planning lost its catalog table");
  switch (table->placement.kind) {
    case TablePlacementKind::Global:
      return ok_status();
    case TablePlacementKind::Catalog:
      return EngineError::permission_denied(kCatalogTableRefused);
    // Sharded placement contradicts a GlobalTable inference, so it leaves the switch and becomes
    // an internal error.
    case TablePlacementKind::Sharded:
      break;
  }
  return EngineError::internal("non-sharded prepared planning resolved a sharded table");
}

}  // namespace

Result<std::vector<ShardIndex>> resolve_prepared_read_shards(const BoundStatementPlan& plan,
                                                             const LogicalCatalog& catalog,
                                                             std::uint16_t shard_count) {
  std::vector<ShardIndex> shards;
  switch (plan.inference.kind) {
    case ShardKeyInferenceKind::GlobalTable:
      QV_RETURN_IF_ERROR(check_global_table_read(plan.inference, catalog));
      // A global table is read from shard 0 alone.
      shards.push_back(0);
      break;
    case ShardKeyInferenceKind::NoTable:
    case ShardKeyInferenceKind::NoMatch:
      shards.push_back(0);
      break;
    case ShardKeyInferenceKind::Unconstrained:
      shards.reserve(shard_count);
      // Example: shard_count 4 yields 0, 1, 2, 3; shard_count 0 yields nothing and fails the check
      // below.
      for (std::uint16_t s = 0; s < shard_count; ++s) shards.push_back(s);
      break;
    case ShardKeyInferenceKind::OneKey:
    case ShardKeyInferenceKind::SeveralKeys:
      shards.reserve(plan.targets.size());
      // Several keys can land on one shard; the duplicates are removed below.
      for (const RouteTarget& target : plan.targets) shards.push_back(target.shard);
      break;
  }
  // Sort, then drop adjacent duplicates: targets 3, 1, 3 become 1, 3.
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  // Because the list is sorted, bounding the last element bounds them all; an empty list fails
  // here too.
  if (shards.empty() || shards.back() >= shard_count) {
    return EngineError::internal("prepared read planning produced invalid physical targets");
  }
  return shards;
}

Result<LogicalQueryPlan> plan_logical_query(const ManifestCatalog& catalog, StatementFrontEndCache& front_ends,
                                            std::string_view sql, std::span<const SqlValue> params) {
  // The analysis is looked up for the catalog's current schema generation.
  const std::shared_ptr<const StatementFrontEnd> front_end = front_ends.analyse(
      FrontEndOperation::LogicalQuery, sql, read_schema_generation(catalog), kLogicalStatementCount);
  if (!front_end->ok()) return front_end->error();
  const sql::TranslatedBatch& translated = **front_end;
  const LogicalDatabase& database = default_logical_database(catalog.logical);
  QV_ASSIGN_OR_RETURN(BoundStatementPlan plan,
                      plan_bound_statements(StatementPlanningRequest{catalog, translated.batch, params,
                                                                     database.database_id, 0, std::nullopt}));
  if (plan.statement_class.behavior != StatementBehavior::Read) {
    return EngineError::invalid_query(kLogicalReadOnly);
  }
  QV_ASSIGN_OR_RETURN(std::vector<ShardIndex> shards,
                      resolve_prepared_read_shards(plan, catalog.logical, catalog.routing_catalog.shard_count));
  // Checked after resolution, so a read of a single shard skips the scatter check.
  if (shards.size() >= 2) QV_RETURN_IF_ERROR(check_unchanged_scatter(translated.batch));
  return LogicalQueryPlan{std::move(shards), translated.sql};
}

}  // namespace quorvel
