// Typed pragma operations on the caller's connection, on the caller's thread; no state
// between calls. Each builds "PRAGMA name" or "PRAGMA name=value" (no blanks, no schema
// qualifier; integers in decimal, texts as single-quoted literals with quotes doubled)
// and returns its result or the access layer's failure, classified as engine-issued.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// Sets the pragma and runs the statement to completion.
Status set_pragma(SqliteConnection& connection, std::string_view name, std::int64_t value);
Status set_pragma(SqliteConnection& connection, std::string_view name, std::string_view value);

// Reads the first row's first column as T (std::int64_t or std::string): the statement
// must take no parameters; no row is NoRows; another storage class is
// InvalidColumnType. Further rows are not read.
template <typename T>
Result<T> read_pragma(SqliteConnection& connection, std::string_view name);
extern template Result<std::int64_t> read_pragma<std::int64_t>(SqliteConnection&, std::string_view);
extern template Result<std::string> read_pragma<std::string>(SqliteConnection&, std::string_view);

// Sets a text pragma and reads the first row's first column as text (for journal_mode,
// the mode now in force).
Result<std::string> set_pragma_and_read(SqliteConnection& connection, std::string_view name,
                                        std::string_view value);

// The statement texts the operations above send.
std::string pragma_read_sql(std::string_view name);
std::string pragma_set_sql(std::string_view name, std::int64_t value);
std::string pragma_set_sql(std::string_view name, std::string_view value);

}  // namespace quorvel
