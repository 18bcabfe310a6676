/*
 * Classifies how one INSERT treats a table's generated-key column and turns that into the
 * planner's generated write. classify_generated_key_insert sorts a statement of the batch into one
 * of four cases: the column is listed, it is omitted in a single VALUES row, it is omitted in
 * several rows, or the statement is not an INSERT. plan_omitted_generated_key calls it only for
 * the Insert policy on a table with a generated-ID policy, and maps each case to a write, to
 * nothing, or to an error.
 */
#include "planner/generated_key_insert.h"

#include "common/ascii_case.h"
#include "planner/sql_names.h"
#include "planner/statement_plan.h"

namespace quorvel {

Result<GeneratedKeyUse> classify_generated_key_insert(const sql::NormalizedBatch& batch, std::size_t statement_index,
                                                      std::string_view generated_column) {
  const auto statements = batch.statements();
  // An index past the batch's statements is a routing-policy inconsistency, not a client error.
  if (statement_index >= statements.size()) return routing_policy_inconsistency_error();
  const auto* insert = statements[statement_index]->as<sql::InsertStatement>();
  if (insert == nullptr) return GeneratedKeyUse::NotAnInsert;

  bool listed = false;
  for (const sql::Identifier& column : insert->columns) {
    // Only a quoted spelling is refused: a quoted "ID" against generated column id differs in
    // bytes but matches ignoring ASCII case, so counting it as unlisted would let SQLite fill the
    // generated column while the planner believes it was omitted.
    if (column.quoted() && column.text != generated_column && equals_ascii_nocase(column.text, generated_column)) {
      return EngineError::invalid_query(
          "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column");
    }
    // The loop keeps visiting columns after a match, so a later quoted alias is still refused.
    listed = listed || names_column(column, generated_column);
  }
  if (listed) return GeneratedKeyUse::Listed;

  const sql::Select* source = insert->source;
  // An omission is classified only for a single VALUES core with at least one row; a missing
  // source, a compound select or a non-VALUES select is an inconsistency.
  if (source == nullptr || source->cores.size() != 1 || source->cores[0]->kind != sql::SelectCoreKind::Values ||
      source->cores[0]->rows.empty()) {
    return routing_policy_inconsistency_error();
  }
  return source->cores[0]->rows.size() == 1 ? GeneratedKeyUse::OmittedInSingleRow
                                            : GeneratedKeyUse::OmittedInSeveralRows;
}

Result<std::optional<GeneratedKeyWrite>> plan_omitted_generated_key(const sql::NormalizedBatch& batch,
                                                                    std::size_t statement_index,
                                                                    WriteRoutingPolicy policy,
                                                                    const TableCatalogEntry* table,
                                                                    ShardKeyInferenceKind kind) {
  // Any other policy, a missing table, or a table without a generated-ID policy needs no generated
  // write.
  if (policy != WriteRoutingPolicy::Insert || table == nullptr ||
      table->generated_id_policy == GeneratedIdPolicy::None) {
    return std::optional<GeneratedKeyWrite>();
  }
  QV_ASSIGN_OR_RETURN(GeneratedKeyUse use, classify_generated_key_insert(batch, statement_index, table->generated_column));
  switch (use) {
    case GeneratedKeyUse::Listed:
      return std::optional<GeneratedKeyWrite>();
    case GeneratedKeyUse::OmittedInSingleRow:
      // Any inference kind other than Unconstrained for a single-row omission is treated as a
      // planning inconsistency.
      if (kind != ShardKeyInferenceKind::Unconstrained) return planning_inconsistency_error();
      return std::optional<GeneratedKeyWrite>(
          GeneratedKeyWrite{table->generated_id_policy, table->generated_column, table->table_id});
    case GeneratedKeyUse::OmittedInSeveralRows:
      return EngineError::unsupported("multi-row INSERT with an omitted generated key is not supported");
    // NotAnInsert falls through to the inconsistency error below.
    case GeneratedKeyUse::NotAnInsert:
      break;
  }
  return planning_inconsistency_error();
}

}  // namespace quorvel
