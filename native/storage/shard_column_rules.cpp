#include "storage/shard_column_rules.h"

#include <optional>
#include <string>

#include "common/ascii_case.h"
#include "sqlite/column_metadata.h"
#include "storage/shard_schema_probes.h"

namespace quorvel {

namespace {

// Reports whether the table has an index whose origin is 'pk', that is, one SQLite made for a
// PRIMARY KEY constraint.
constexpr std::string_view kPrimaryKeyIndexSql =
    "SELECT EXISTS( SELECT 1 FROM pragma_index_list(?1) WHERE origin = 'pk' )";
// Exactly one visible column of that name, without default, first primary-key column, and
// no other primary-key column in the table.
constexpr std::string_view kIntegerPrimaryKeyShapeSql =
    "SELECT COUNT(*) = 1 AND COALESCE(MAX(dflt_value IS NULL), 0) = 1 AND COALESCE(MAX(pk), 0) = 1 AND "
    "COALESCE(MAX(hidden), 1) = 0 AND (SELECT COUNT(*) FROM pragma_table_xinfo(?1) WHERE pk <> 0) = 1 "
    "FROM pragma_table_xinfo(?1) WHERE name = ?2 COLLATE BINARY";

// Only text is upper-cased, so upper_word must already be upper case; "bigint" matches "INT" at
// offset 3.
bool contains_ascii_nocase(std::string_view text, std::string_view upper_word) noexcept {
  if (text.size() < upper_word.size()) return false;
  for (std::size_t i = 0; i + upper_word.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < upper_word.size() && match; ++j) match = ascii_upper(text[i + j]) == upper_word[j];
    if (match) return true;
  }
  return false;
}

// SQLite's own blanks. A declared type never starts or ends with one, and a byte of any other
// character (a non-ASCII space included) is part of the type as SQLite compares it.
bool is_sqlite_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Strips SQLite's five blank bytes from both ends only; blanks inside the text stay.
std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_sqlite_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_sqlite_blank(text.back())) text.remove_suffix(1);
  return text;
}

Result<bool> is_integer_primary_key(SqliteConnection& connection, std::string_view table, std::string_view column,
                                    bool autoincrement) {
  QV_ASSIGN_OR_RETURN(const std::optional<TableColumnMetadata> metadata,
                      read_table_column_metadata(connection, table, column));
  // The declared type must equal INTEGER, ignoring case, so INT or BIGINT fail here before the
  // shape query runs.
  if (!metadata || !equals_ascii_nocase(metadata->declared_type, "INTEGER") || !metadata->primary_key ||
      metadata->autoincrement != autoincrement) {
    return false;
  }
  // The shape query then requires that column to be visible, to have no default and to be the
  // table's only primary-key column.
  return query_boolean(connection, kIntegerPrimaryKeyShapeSql,
                      {SqliteBinding(SqliteTextRef{table}), SqliteBinding(SqliteTextRef{column})});
}

}  // namespace

// Rules apply in this order and the first match wins: "FLOATING POINT" contains INT and is
// Integer, "CHARINT" is Integer too, an empty type is Blob, and "DECIMAL" falls through to
// Numeric.
SqliteAffinity declared_type_affinity(std::string_view declared_type) noexcept {
  if (contains_ascii_nocase(declared_type, "INT")) return SqliteAffinity::Integer;
  if (contains_ascii_nocase(declared_type, "CHAR") || contains_ascii_nocase(declared_type, "CLOB") ||
      contains_ascii_nocase(declared_type, "TEXT")) {
    return SqliteAffinity::Text;
  }
  if (declared_type.empty() || contains_ascii_nocase(declared_type, "BLOB")) return SqliteAffinity::Blob;
  if (contains_ascii_nocase(declared_type, "REAL") || contains_ascii_nocase(declared_type, "FLOA") ||
      contains_ascii_nocase(declared_type, "DOUB")) {
    return SqliteAffinity::Real;
  }
  return SqliteAffinity::Numeric;
}

bool affinity_fits_shard_key(SqliteAffinity affinity, ShardKeyType key_type) noexcept {
  switch (key_type) {
    case ShardKeyType::Int64: return affinity == SqliteAffinity::Integer;
    case ShardKeyType::Text: return affinity == SqliteAffinity::Text;
    case ShardKeyType::Blob: return affinity == SqliteAffinity::Blob;
    // A table without a shard key accepts no affinity.
    case ShardKeyType::None: return false;
  }
  return false;
}

Result<bool> table_has_primary_key_index(SqliteConnection& connection, std::string_view table,
                                         std::string_view declared_type, std::int64_t notnull, std::int64_t pk) {
  // A nonzero notnull answers true with no query. Otherwise only a primary-key column declared
  // integer is examined, with blanks trimmed and case ignored (so " INTEGER " passes), and the
  // answer is true when no index of origin 'pk' exists.
  if (notnull != 0) return true;
  if (pk == 0 || !equals_ascii_nocase(trim_blanks(declared_type), "integer")) return false;
  QV_ASSIGN_OR_RETURN(const bool has_index, query_boolean(connection, kPrimaryKeyIndexSql,
                                                         {SqliteBinding(SqliteTextRef{table})}));
  return !has_index;
}

Result<bool> is_integer_primary_key_autoincrement(SqliteConnection& connection, std::string_view table,
                                                  std::string_view column) {
  return is_integer_primary_key(connection, table, column, true);
}

Result<bool> is_integer_primary_key_without_autoincrement(SqliteConnection& connection, std::string_view table,
                                                          std::string_view column) {
  return is_integer_primary_key(connection, table, column, false);
}

Result<bool> column_uses_binary_collation(SqliteConnection& connection, std::string_view table,
                                          std::string_view column) {
  QV_ASSIGN_OR_RETURN(const std::optional<TableColumnMetadata> metadata,
                      read_table_column_metadata(connection, table, column));
  // A column without metadata counts as not BINARY, and the collation name is compared ignoring
  // case.
  return metadata.has_value() && equals_ascii_nocase(metadata->collation, "BINARY");
}

// For column id, table t and shard 2 the message reads "generated column id on table t must be
// exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard 2".
EngineError native_range_column_shape_error(std::string_view column, std::string_view table, std::uint16_t shard) {
  return EngineError::failed_precondition("generated column " + std::string(column) + " on table " +
                                          std::string(table) +
                                          " must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard " +
                                          std::to_string(shard));
}

}  // namespace quorvel
