/*
 * Runs fixed catalog queries against the main schema of a shard connection and turns their results
 * into booleans, name lists, column rows or a pass/fail status. Each probe prepares its statement
 * on the caller's connection. The existence probes go through query_boolean, which reads column 0
 * of the single row it expects. The list probes go through read_names, which collects the first
 * text column of every row. check_persistent_schema_sql is the one probe with a rule of its own:
 * it hands each stored CREATE text to the reusable-schema gate and stops at the first refusal.
 */
#include "storage/shard_schema_probes.h"

#include "sql/schema_sql_gates.h"
#include "sqlite/single_row_query.h"
#include "sqlite/text_column.h"

namespace quorvel {

namespace {

// GLOB is case-sensitive, so only names with SQLite's exact reserved prefix are excluded; EXISTS
// makes the result a single 0 or 1 row.
constexpr std::string_view kTriggerProbeSql =
    "SELECT EXISTS( SELECT 1 FROM main.sqlite_schema WHERE type = 'trigger' AND name NOT GLOB 'sqlite_*' )";
constexpr std::string_view kVirtualTableProbeSql =
    "SELECT EXISTS( SELECT 1 FROM pragma_table_list WHERE schema = 'main' AND type = 'virtual' )";
// The shard metadata table is left out along with SQLite's own, so only application tables remain;
// COLLATE BINARY gives byte order whatever the column's collation.
constexpr std::string_view kPhysicalTablesSql =
    "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') AND name NOT GLOB "
    "'sqlite_*' AND name <> 'quorvel_shard_metadata' ORDER BY name COLLATE BINARY";
constexpr std::string_view kTableAndViewNamesSql =
    "SELECT name FROM main.sqlite_schema WHERE type IN ('table', 'view') ORDER BY name COLLATE BINARY";
// xinfo rather than table_info, so hidden and generated columns are listed too, told apart by the
// hidden flag; ?1 is the table name.
constexpr std::string_view kTableColumnsSql =
    "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1) ORDER BY cid";
// sql IS NOT NULL drops automatic indexes, which store no SQL text; ordering by type puts every
// 'index' row before every 'table' row.
constexpr std::string_view kPersistentSchemaSql =
    "SELECT type, name, sql FROM main.sqlite_schema WHERE type IN ('table', 'index') AND sql IS NOT NULL AND name "
    "NOT GLOB 'sqlite_*' ORDER BY type, name COLLATE BINARY";

Result<std::vector<std::string>> read_names(SqliteConnection& connection, std::string_view sql) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  return collect_text_column(statement);
}

}  // namespace

Result<bool> query_boolean(SqliteConnection& connection, std::string_view sql,
                          std::initializer_list<SqliteBinding> values) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  return query_single_row(statement, values, [](const SqliteStatement& row) { return row.read_bool(0); });
}

Result<bool> shard_has_application_triggers(SqliteConnection& connection) {
  return query_boolean(connection, kTriggerProbeSql);
}

Result<bool> shard_has_virtual_tables(SqliteConnection& connection) {
  return query_boolean(connection, kVirtualTableProbeSql);
}

Result<std::vector<std::string>> list_physical_tables(SqliteConnection& connection) {
  return read_names(connection, kPhysicalTablesSql);
}

Result<std::vector<std::string>> list_table_and_view_names(SqliteConnection& connection) {
  return read_names(connection, kTableAndViewNamesSql);
}

Result<std::vector<TableColumnRow>> read_table_columns(SqliteConnection& connection, std::string_view table) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kTableColumnsSql));
  // The name is bound as a parameter rather than spliced into the SQL, so quotes or other
  // characters in it need no escaping.
  QV_RETURN_IF_ERROR(statement.bind_all({SqliteBinding(SqliteTextRef{table})}));
  return collect_rows<TableColumnRow>(statement);
}

Status check_persistent_schema_sql(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kPersistentSchemaSql));
  // Rows are gathered first; the loop then returns at the first text the gate refuses, so later
  // rows go unchecked.
  QV_ASSIGN_OR_RETURN(const std::vector<SchemaSqlRow> rows, collect_rows<SchemaSqlRow>(statement));
  for (const SchemaSqlRow& row : rows) {
    Status reusable = sql::check_reusable_schema_sql(row.sql);
    if (!reusable.ok()) {
      return EngineError(ErrorKind::FailedPrecondition,
                         row.type + " " + row.name + " cannot participate in stateless catalog write reuse",
                         reusable.error().as_source());
    }
  }
  return ok_status();
}

}  // namespace quorvel
