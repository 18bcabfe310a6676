// SQLite's own column metadata of a table column in schema main (the C API's table column
// metadata call): declared type, collation and the NOT NULL, primary-key and AUTOINCREMENT
// flags. Runs on the caller's thread with the caller's connection; no state of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

struct TableColumnMetadata {
  std::string declared_type;  // empty when the column has none
  std::string collation;
  bool not_null = false;
  bool primary_key = false;
  bool autoincrement = false;
};

// None when main has no such table or the table no such column; any other failure (a
// schema that cannot be read, memory) comes back classified as engine-issued.
Result<std::optional<TableColumnMetadata>> read_table_column_metadata(SqliteConnection& connection,
                                                                     std::string_view table,
                                                                     std::string_view column);

}  // namespace quorvel
