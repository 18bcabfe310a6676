// Column rules a registered table's columns are held to on a shard: physically non-null,
// declared-type affinity, the two generated-ID column shapes and BINARY collation. Shared by
// the catalog conformance check and the registration check. Read-only, on the caller's
// connection and thread; SQLite failures come back classified as engine-issued.
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/catalog.h"
#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

enum class SqliteAffinity : std::uint8_t { Integer, Text, Blob, Real, Numeric };

// SQLite's affinity rules on a declared type (ASCII upper-cased, first substring test wins):
// INT -> Integer; CHAR, CLOB, TEXT -> Text; BLOB or empty -> Blob; REAL, FLOA, DOUB -> Real;
// otherwise Numeric.
SqliteAffinity declared_type_affinity(std::string_view declared_type) noexcept;

// Integer for Int64 keys, Text for Text keys, Blob for Blob keys.
bool affinity_fits_shard_key(SqliteAffinity affinity, ShardKeyType key_type) noexcept;

// Whether a column of `table` is physically non-null: NOT NULL, or the rowid alias (a primary
// key declared exactly INTEGER in a table without a primary-key index). Queries SQLite only
// for a primary-key INTEGER column without NOT NULL.
Result<bool> table_has_primary_key_index(SqliteConnection& connection, std::string_view table,
                                         std::string_view declared_type, std::int64_t notnull, std::int64_t pk);

// The column is the table's only primary-key column, declared exactly INTEGER (ASCII case
// ignored), visible and without default, with (or without) AUTOINCREMENT. False for a missing
// table or column.
Result<bool> is_integer_primary_key_autoincrement(SqliteConnection& connection, std::string_view table,
                                                  std::string_view column);
Result<bool> is_integer_primary_key_without_autoincrement(SqliteConnection& connection, std::string_view table,
                                                          std::string_view column);
// FailedPrecondition "generated column {column} on table {table} must be exactly INTEGER
// PRIMARY KEY AUTOINCREMENT on physical shard {shard}".
EngineError native_range_column_shape_error(std::string_view column, std::string_view table, std::uint16_t shard);

// The column's collation is BINARY (ASCII case ignored). False for a missing table or column.
Result<bool> column_uses_binary_collation(SqliteConnection& connection, std::string_view table,
                                          std::string_view column);

}  // namespace quorvel
