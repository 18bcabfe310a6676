/*
 * Looks up one column of a table in schema main through sqlite3_table_column_metadata and turns
 * the answer into a TableColumnMetadata. It gives an empty optional when a name holds a NUL byte
 * or SQLite reports SQLITE_ERROR, and the connection's failure for any other code.
 */
#include "sqlite/column_metadata.h"

#include <sqlite3.h>

#include <cstring>

namespace quorvel {

Result<std::optional<TableColumnMetadata>> read_table_column_metadata(SqliteConnection& connection,
                                                                     std::string_view table,
                                                                     std::string_view column) {
  // SQLite takes C strings: a name with a NUL byte can name no object.
  if (std::memchr(table.data(), 0, table.size()) != nullptr || std::memchr(column.data(), 0, column.size()) != nullptr) {
    return std::optional<TableColumnMetadata>();
  }
  // Owned copies supply the NUL-terminated strings the C call needs, since string_view data need
  // not end in NUL.
  const std::string table_name(table);
  const std::string column_name(column);
  const char* declared_type = nullptr;
  const char* collation = nullptr;
  int not_null = 0;
  int primary_key = 0;
  int autoincrement = 0;
  const int rc = sqlite3_table_column_metadata(connection.handle(), "main", table_name.c_str(), column_name.c_str(),
                                               &declared_type, &collation, &not_null, &primary_key, &autoincrement);
  // SQLITE_ERROR is the call's answer for a missing table or column.
  if (rc == SQLITE_ERROR) return std::optional<TableColumnMetadata>();
  if (rc != SQLITE_OK) return connection.fail_code(rc);
  TableColumnMetadata metadata;
  // Null text pointers leave the fields empty; the strings they point to belong to SQLite, so they
  // are copied here.
  if (declared_type != nullptr) metadata.declared_type = declared_type;
  if (collation != nullptr) metadata.collation = collation;
  metadata.not_null = not_null != 0;
  metadata.primary_key = primary_key != 0;
  metadata.autoincrement = autoincrement != 0;
  return std::optional<TableColumnMetadata>(std::move(metadata));
}

}  // namespace quorvel
