// Schema SQL gates: checks on schema SQL that the storage and migration subsystems are
// about to rely on. Both parse the text with parse_sql_batch and only read the trees.
//  - check_catalog_migration_sql: a migration of a database with an authoritative table
//    catalog may change the schema, but must not move rows, drop tables or create triggers.
//  - check_reusable_schema_sql: stored CREATE SQL may not call SQLite's connection-local
//    counter functions (changes, total_changes, last_insert_rowid) anywhere.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/ast.h"

namespace quorvel::sql {

Status check_catalog_migration_sql(std::string_view sql);
Status check_reusable_schema_sql(std::string_view sql);

// Whether any expression of the statement calls a connection-local counter function
// (a call whose one-part name, quoted or not, is one of them in any ASCII case).
bool calls_counter_function(const Statement& statement);

}  // namespace quorvel::sql
