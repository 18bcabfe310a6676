#include "planner/write_routing_policy.h"

#include "planner/shard_key_inference.h"
#include "planner/sql_names.h"

namespace quorvel {

EngineError routing_policy_inconsistency_error() {
  return EngineError::internal("normalized SQL metadata is inconsistent during routing policy inspection");
}

Result<WriteRoutingPolicy> classify_write_routing_policy(const sql::NormalizedBatch& batch,
                                                         std::size_t statement_index, std::string_view key_column) {
  const auto statements = batch.statements();
  if (statement_index >= statements.size()) return routing_policy_inconsistency_error();
  const sql::Statement& statement = *statements[statement_index];
  switch (statement.type) {
    case sql::StatementType::Insert:
      return WriteRoutingPolicy::Insert;
    case sql::StatementType::Delete:
      return WriteRoutingPolicy::Delete;
    case sql::StatementType::Update:
      break;
    default:
      return WriteRoutingPolicy::None;
  }
  bool assigns_key = false;
  for (const sql::Assignment& assignment : statement.as<sql::UpdateStatement>()->assignments) {
    if (assignment.tuple) return routing_policy_inconsistency_error();
    if (assignment.columns.size() != 1) return shard_key_inference_inconsistency_error();
    assigns_key = assigns_key || resolves_to_column(assignment.columns[0], key_column);
  }
  return assigns_key ? WriteRoutingPolicy::UpdateAssigningKey : WriteRoutingPolicy::Update;
}

}  // namespace quorvel
