/*
 * Walks every statement of a batch and refuses the first SELECT whose result would change once its
 * rows come from several shards and are simply concatenated. Other statements pass untouched. For
 * each SELECT, the query-level ORDER BY and LIMIT are checked before any core, and the cores are
 * checked in order, so the first rule that fails decides the reported reason.
 */
#include "planner/unchanged_scatter_check.h"

#include <string>
#include <string_view>

#include "sql/expression_walk.h"

namespace quorvel {

namespace {

EngineError unsafe_scatter_error(std::string_view reason) {
  return EngineError::unsupported("statement is not safe for unchanged scatter execution: " + std::string(reason));
}

// The walk's result is returned as is, and the walk stops at the first Function node, so
// aggregate, window and scalar calls all count alike.
bool calls_a_function(const sql::Expr& expression) {
  return sql::walk_expression(expression, [](const sql::Expr& node) {
    return node.kind == sql::ExprKind::Function ? sql::WalkControl::Stop : sql::WalkControl::Continue;
  });
}

// Only expression projection items are walked, so a star item never counts; WHERE is walked after
// every item, and only when it is present.
bool core_calls_a_function(const sql::SelectCore& core) {
  for (const sql::ResultColumn& column : core.columns) {
    if (column.kind == sql::ResultColumnKind::Expression && calls_a_function(*column.expr)) return true;
  }
  return core.where != nullptr && calls_a_function(*core.where);
}

}  // namespace

Status check_unchanged_scatter(const sql::NormalizedBatch& batch) {
  for (const sql::Statement* statement : batch.statements()) {
    const auto* select = statement->as<sql::SelectStatement>();
    if (select == nullptr) continue;
    const sql::Select& query = *select->query;
    if (!query.order_by.empty()) return unsafe_scatter_error("ORDER BY requires a global merge plan");
    if (query.limit != nullptr) return unsafe_scatter_error("LIMIT, OFFSET, and FETCH require a global merge plan");
    for (const sql::SelectCore* core : query.cores) {
      if (core->distinct) return unsafe_scatter_error("DISTINCT requires global duplicate elimination");
      if (!core->group_by.empty()) return unsafe_scatter_error("GROUP BY requires global aggregation");
      if (core->having != nullptr) return unsafe_scatter_error("HAVING requires global aggregation");
      if (core_calls_a_function(*core)) {
        return unsafe_scatter_error("aggregate, window, and scalar functions need an explicit scatter policy");
      }
    }
  }
  return ok_status();
}

}  // namespace quorvel
