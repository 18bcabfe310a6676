/*
 * Plans one catalog-routed raw execute or query. plan_raw_statement analyses the text through the
 * front-end cache, plans it in the default logical database with the session's routing key, and
 * hands the plan to classify_raw_statement. Classification first matches the statement's behavior
 * to the operation, then looks up its table and branches on placement. Catalog tables are refused
 * and global tables are read from shard 0. Sharded tables go to classify_sharded_statement, which
 * accepts only one fixed shard or an INSERT whose key must be generated. A read of no table also
 * runs on shard 0.
 */
#include "planner/raw_statement_plan.h"

#include <utility>

#include "sqlite/statement_execution.h"

namespace quorvel {
namespace {

// Execute accepts only writes and Query only reads; Schema and Session behaviors match neither.
StatementBehavior accepted_behavior(RawSqlOperation operation) noexcept {
  return operation == RawSqlOperation::Execute ? StatementBehavior::Write : StatementBehavior::Read;
}

RawStatementRoute fixed_shard(ShardIndex shard) noexcept {
  return RawStatementRoute{RawStatementRoute::Kind::FixedShard, shard};
}

Result<RawStatementRoute> classify_sharded_statement(const BoundStatementPlan& plan) {
  switch (plan.inference.kind) {
    case ShardKeyInferenceKind::Unconstrained:
      // An unconstrained statement is accepted only when planning produced a generated write; the
      // shard is left 0 because it is meaningful only for FixedShard.
      if (plan.generated_write) return RawStatementRoute{RawStatementRoute::Kind::GeneratedWrite, 0};
      // Without a generated write it gets the same refusal as NoMatch.
      [[fallthrough]];
    case ShardKeyInferenceKind::NoMatch:
      return EngineError::unsupported("raw sharded statement requires a finite single-shard key constraint");
    case ShardKeyInferenceKind::OneKey:
    case ShardKeyInferenceKind::SeveralKeys:
      // One or several keys are accepted only when planning resolved them to a single shard; keys
      // spread over several shards are refused.
      if (plan.single_shard) return fixed_shard(*plan.single_shard);
      return EngineError::unsupported("raw sharded statement does not have one executable physical shard");
    // NoTable and GlobalTable contradict a sharded placement and reach the internal error below.
    case ShardKeyInferenceKind::NoTable:
    case ShardKeyInferenceKind::GlobalTable:
      break;
  }
  return EngineError::internal("catalog-routed raw inference disagrees with sharded table placement");
}

}  // namespace

Result<RawStatementRoute> classify_raw_statement(const BoundStatementPlan& plan, const LogicalCatalog& catalog,
                                                 RawSqlOperation operation) {
  const StatementBehavior behavior = plan.statement_class.behavior;
  if (behavior != accepted_behavior(operation)) {
    // A mismatch on a schema or session statement gets its dedicated refusal; any other mismatch,
    // such as a read sent as Execute, is an invalid query.
    if (behavior == StatementBehavior::Schema || behavior == StatementBehavior::Session) {
      return EngineError::unsupported(std::string(kSessionStatementRefused));
    }
    return EngineError::invalid_query("raw statement behavior does not match the requested operation");
  }
  if (plan.inference.table_id) {
    const TableCatalogEntry* table = nullptr;
    // A linear search; the first entry with the identity wins.
    for (const TableCatalogEntry& candidate : catalog.tables) {
      if (candidate.table_id == *plan.inference.table_id) {
        table = &candidate;
        break;
      }
    }
    if (table == nullptr) return EngineError::internal("catalog-routed raw planning resolved an unknown table identity");
    switch (table->placement.kind) {
      case TablePlacementKind::Catalog:
        return EngineError::permission_denied(kCatalogTableRefused);
      case TablePlacementKind::Global:
        if (behavior == StatementBehavior::Read) return fixed_shard(0);
        // Writes to a global table are refused whatever their inference.
        return EngineError::unsupported("raw writes to global tables require an explicit replication operation");
      case TablePlacementKind::Sharded:
        return classify_sharded_statement(plan);
    }
  }
  // Without a table identity only a read of no table is accepted; every other combination is an
  // internal error.
  if (behavior == StatementBehavior::Read && plan.inference.kind == ShardKeyInferenceKind::NoTable) {
    return fixed_shard(0);
  }
  return EngineError::internal("catalog-routed raw planning lost its target table");
}

Result<RawSqlPlan> plan_raw_statement(const ManifestCatalog& catalog, StatementFrontEndCache& front_ends,
                                      std::optional<std::string_view> routing_key, std::string_view sql,
                                      std::span<const SqlValue> params, RawSqlOperation operation) {
  const std::shared_ptr<const StatementFrontEnd> front_end =
      front_ends.analyse(operation == RawSqlOperation::Execute ? FrontEndOperation::Execute : FrontEndOperation::Query,
                         sql, read_schema_generation(catalog),
                         "catalog-routed raw SQL must contain exactly one top-level statement");
  if (!front_end->ok()) return front_end->error();
  const sql::TranslatedBatch& translated = **front_end;
  // The routing key is passed through to planning, which reconciles it with the statement's keys.
  const StatementPlanningRequest request{catalog,
                                         translated.batch,
                                         params,
                                         default_logical_database(catalog.logical).database_id,
                                         0,
                                         routing_key};
  QV_ASSIGN_OR_RETURN(BoundStatementPlan plan, plan_bound_statements(request));
  QV_ASSIGN_OR_RETURN(RawStatementRoute route, classify_raw_statement(plan, catalog.logical, operation));
  // The chosen shard runs the translated text, not the request's text.
  return RawSqlPlan{translated.sql, route};
}

}  // namespace quorvel
