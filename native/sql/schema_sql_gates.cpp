/*
 * Two gates over schema SQL, each of which parses the whole batch with parse_sql_batch and returns
 * an error at the first statement that fails its test. The migration gate refuses statements that
 * move rows, drop tables or create triggers. The reuse gate refuses statements with an expression
 * that calls changes, total_changes or last_insert_rowid.
 */
#include "sql/schema_sql_gates.h"

#include <array>

#include "common/ascii_case.h"
#include "sql/expression_walk.h"
#include "sql/parse_entry.h"

namespace quorvel::sql {

namespace {

bool is_counter_function(std::string_view name) noexcept {
  // The comparison ignores ASCII case, so CHANGES and Last_Insert_Rowid both match.
  static constexpr std::array<std::string_view, 3> kNames = {"changes", "total_changes", "last_insert_rowid"};
  for (const std::string_view counter : kNames) {
    if (equals_ascii_nocase(name, counter)) return true;
  }
  return false;
}

bool moves_rows_drops_tables_or_creates_triggers(const Statement& statement) {
  switch (statement.type) {
    case StatementType::Truncate:
    case StatementType::Insert:
    case StatementType::Update:
    case StatementType::Delete:
    case StatementType::Merge:
    case StatementType::CreateTrigger:
      return true;
    // Only dropping a table is refused; every other kind of DROP passes.
    case StatementType::Drop:
      return statement.as<DropStatement>()->object == DropObject::Table;
    case StatementType::CreateTable:
      // CREATE TABLE ... AS with a query fills the new table with rows, while a plain CREATE TABLE
      // passes.
      return statement.as<CreateTableStatement>()->as_query != nullptr;
    default:
      return false;
  }
}

}  // namespace

bool calls_counter_function(const Statement& statement) {
  // The CounterFunctionProbe: stops at the first call of a counter function.
  return walk_statement_expressions(statement, [](const Expr& expression) {
    const auto* call = expression.as<FunctionExpr>();
    return call && is_counter_function(call->name.text) ? WalkControl::Stop : WalkControl::Continue;
  });
}

Status check_catalog_migration_sql(std::string_view sql) {
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  // A parse error is returned as is here, whereas the reuse gate wraps it.
  if (!batch.ok()) return std::move(batch).error();
  for (const Statement* statement : batch->statements()) {
    if (moves_rows_drops_tables_or_creates_triggers(*statement)) {
      return EngineError::failed_precondition(
          "authoritative-catalog schema migrations cannot move rows, drop tables, or create triggers");
    }
  }
  return ok_status();
}

Status check_reusable_schema_sql(std::string_view sql) {
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  if (!batch.ok()) {
    // A parse failure becomes a FailedPrecondition that keeps the parse error as its source.
    return EngineError(ErrorKind::FailedPrecondition,
                       "persistent SQLite schema SQL could not be validated for stateless write reuse",
                       batch.error().as_source());
  }
  for (const Statement* statement : batch->statements()) {
    if (calls_counter_function(*statement)) {
      return EngineError::failed_precondition(
          "persistent SQLite schema expressions cannot use connection-local counter functions");
    }
  }
  return ok_status();
}

}  // namespace quorvel::sql
