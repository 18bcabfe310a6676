// Read-only probes of a shard's application schema shared by the catalog conformance check
// and the registration check: application triggers, virtual tables, the physical table set,
// a table's columns and the persistent schema SQL that catalog writes reuse. Each runs on the
// caller's connection and thread, inside whatever transaction the caller holds; SQLite
// failures come back classified as engine-issued.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqlite/schema_rows.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// A trigger in main whose name does not begin "sqlite_".
Result<bool> shard_has_application_triggers(SqliteConnection& connection);
// Any virtual table in main.
Result<bool> shard_has_virtual_tables(SqliteConnection& connection);

// The tables and virtual tables of main other than SQLite's own and the shard metadata
// table, in byte order of name (so the list is also a set).
Result<std::vector<std::string>> list_physical_tables(SqliteConnection& connection);

// Every table and view name of main, SQLite's own included, in byte order.
Result<std::vector<std::string>> list_table_and_view_names(SqliteConnection& connection);

// pragma_table_xinfo of `table` in column order.
Result<std::vector<TableColumnRow>> read_table_columns(SqliteConnection& connection, std::string_view table);

// Every stored CREATE TABLE / CREATE INDEX text of main (index rows first, each group in
// byte order of name) must pass the reusable-schema SQL gate. FailedPrecondition "{type}
// {name} cannot participate in stateless catalog write reuse" with the gate's refusal as
// source.
Status check_persistent_schema_sql(SqliteConnection& connection);

// A one-row question (an EXISTS probe or a boolean expression): the first row's only column.
Result<bool> query_boolean(SqliteConnection& connection, std::string_view sql,
                          std::initializer_list<SqliteBinding> values = {});

}  // namespace quorvel
