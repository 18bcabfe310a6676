/*
 * Reads one statement of a normalized batch by index, either to pick the single-shard write rule
 * for its table or to spot an INSERT that lists both the shard key and a rowid name. Both
 * functions take the key column and its type from the caller. An index past the end is an internal
 * error for the classifier but just false for the INSERT check.
 */
#include "planner/write_routing_policy.h"

#include "planner/shard_key_inference.h"
#include "planner/sql_names.h"

namespace quorvel {

EngineError routing_policy_inconsistency_error() {
  return EngineError::internal("normalized SQL metadata is inconsistent during routing policy inspection");
}

Result<WriteRoutingPolicy> classify_write_routing_policy(const sql::NormalizedBatch& batch,
                                                         std::size_t statement_index, std::string_view key_column,
                                                         ShardKeyType key_type) {
  const auto statements = batch.statements();
  if (statement_index >= statements.size()) return routing_policy_inconsistency_error();
  const sql::Statement& statement = *statements[statement_index];
  // Only an UPDATE needs a further look: INSERT and DELETE map straight to their policy, and every
  // other statement type yields None.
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
    // A tuple assignment, or one naming other than exactly one column, is reported as inconsistent
    // metadata with its own internal error instead of being classified.
    if (assignment.tuple) return routing_policy_inconsistency_error();
    if (assignment.columns.size() != 1) return shard_key_inference_inconsistency_error();
    const sql::Identifier& target = assignment.columns[0];
    // The loop goes on after a match, so every assignment is still checked for consistency; e.g.
    // SET a = 1, ID = 2 with key column id sets the flag on the second item.
    assigns_key = assigns_key || resolves_to_column(target, key_column) ||
                  (key_type == ShardKeyType::Int64 && is_rowid_name(target));
  }
  return assigns_key ? WriteRoutingPolicy::UpdateAssigningKey : WriteRoutingPolicy::Update;
}

bool insert_lists_rowid_beside_key(const sql::NormalizedBatch& batch, std::size_t statement_index,
                                   std::string_view key_column, ShardKeyType key_type) noexcept {
  const auto statements = batch.statements();
  if (key_type != ShardKeyType::Int64 || statement_index >= statements.size()) return false;
  const auto* insert = statements[statement_index]->as<sql::InsertStatement>();
  if (insert == nullptr) return false;
  bool lists_key = false;
  bool lists_rowid_name = false;
  // Both flags are gathered over the whole list, so either order matches: (oid, id) and (id, oid)
  // both return true for key column id.
  for (const sql::Identifier& column : insert->columns) {
    lists_key = lists_key || resolves_to_column(column, key_column);
    lists_rowid_name = lists_rowid_name || is_rowid_name(column);
  }
  return lists_key && lists_rowid_name;
}

}  // namespace quorvel
