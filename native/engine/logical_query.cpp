#include "engine/logical_query.h"

#include <utility>

#include "engine/execute_query.h"
#include "engine/raw_sql_plan.h"

namespace quorvel {
namespace {

constexpr char kLogicalPlanningUnavailable[] = "catalog-routed SQL planning is not available in this build";

}  // namespace

Result<LogicalQueryOutcome> query_logical_request(Runtime& runtime, const Engine& engine,
                                                  const SessionHandle& session, std::string sql,
                                                  std::vector<SqlValue> params, RequestOptions options) {
  if (!catalog_has_no_tables(*engine.storage)) return EngineError::unsupported(kLogicalPlanningUnavailable);
  QV_ASSIGN_OR_RETURN(QueryOutcome outcome,
                      query_request(runtime, engine, session, std::move(sql), std::move(params), std::move(options)));
  return LogicalQueryOutcome{std::move(outcome.result), {outcome.shard}};
}

}  // namespace quorvel
