#include "manifest/format/structure.h"

#include <string>
#include <variant>

#include "manifest/errors.h"
#include "manifest/format/normalized_schema_sql.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {

namespace {

// The escaped pattern leaves out exactly SQLite's own objects; a bare `_` would match any
// character and hide objects such as "sqliteXhide" from the comparison.
constexpr std::string_view kInventorySql =
    "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "ORDER BY type, name LIMIT 65";

// The schema = 'main' filter keeps a same-named table in another attached or temp schema from
// supplying the flag; no row means the table is not listed, which the caller treats as a mismatch.
constexpr std::string_view kStrictFlagSql =
    "SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1";

// Returns the full length in characters but at most 4097 characters of text, one more than
// kMaxDefinitionLength, so an overlong definition is detected from the length column without being
// read whole.
constexpr std::string_view kDefinitionSql =
    "SELECT length(sql), substr(sql, 1, 4097) FROM sqlite_schema WHERE type = 'table' AND name = ?1";

// ORDER BY key puts "schema_version" before "shard_count" (bytewise 'c' < 'h'), the order the
// caller checks. LIMIT 4 is enough to see that more than the expected 2 rows exist.
constexpr std::string_view kLegacyRowsSql =
    "SELECT key, value FROM quorvel_metadata ORDER BY key LIMIT 4";

// Upper bound on the character length of a stored CREATE text; anything longer is reported as
// incompatible schema SQL before normalization is attempted.
constexpr std::int64_t kMaxDefinitionLength = 4096;

// Pairs a manifest table name with its fixed xinfo query; check_table_columns looks the statement
// up by name, so a table missing here cannot be validated.
struct ColumnStatement {
  std::string_view table;
  std::string_view sql;
};

// One fixed statement per manifest table, so no table name is ever spliced into SQL.
#define QV_XINFO(table)                                                                 \
  ColumnStatement{#table, "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden " \
                          "FROM pragma_table_xinfo('" #table "') LIMIT ?1"}

// Each name here must equal the name field of the matching ManifestTableForm in tables.cpp,
// including quorvel_metadata for the legacy and fence forms; a lookup miss returns an internal
// error, not corruption.
constexpr ColumnStatement kColumnStatements[] = {
    QV_XINFO(quorvel_manifest),
    QV_XINFO(quorvel_metadata),
    QV_XINFO(quorvel_routing),
    QV_XINFO(quorvel_physical_shards),
    QV_XINFO(quorvel_virtual_buckets),
    QV_XINFO(quorvel_logical_databases),
    QV_XINFO(quorvel_schema_catalog),
    QV_XINFO(quorvel_tables),
    QV_XINFO(quorvel_shard_layout),
    QV_XINFO(quorvel_schema_migrations),
    QV_XINFO(quorvel_integrity),
    QV_XINFO(quorvel_generated_ids),
    QV_XINFO(quorvel_allocation_owners),
    QV_XINFO(quorvel_table_provisioning),
    QV_XINFO(quorvel_table_provisioning_declarations),
    QV_XINFO(quorvel_hilo_leases),
    QV_XINFO(quorvel_generated_table_ddl),
};

#undef QV_XINFO

struct StoredColumn {
  std::int64_t cid = 0;
  std::string name;
  std::string type;
  std::int64_t not_null = 0;
  std::optional<std::string> default_value;
  std::int64_t pk = 0;
  std::int64_t hidden = 0;
};

// not_null is compared as zero versus nonzero because ExpectedColumn holds a bool; default_value
// matches only when both sides are absent or both hold the same text, and manifest columns are
// expected to have none.
bool column_matches(const StoredColumn& stored, const ExpectedColumn& expected) {
  return stored.cid == expected.cid && stored.name == expected.name &&
         stored.type == expected.type && (stored.not_null != 0) == expected.not_null &&
         stored.default_value == expected.default_value && stored.pk == expected.pk &&
         stored.hidden == expected.hidden;
}

// Column indexes follow the SELECT list of QV_XINFO: cid, name, type, notnull, dflt_value, pk,
// hidden; the first failing read aborts the row.
Result<StoredColumn> read_stored_column(const SqliteStatement& statement) {
  StoredColumn column;
  QV_ASSIGN_OR_RETURN(column.cid, statement.read_int64(0));
  QV_ASSIGN_OR_RETURN(column.name, statement.read_text(1));
  QV_ASSIGN_OR_RETURN(column.type, statement.read_text(2));
  QV_ASSIGN_OR_RETURN(column.not_null, statement.read_int64(3));
  QV_ASSIGN_OR_RETURN(column.default_value, statement.read_optional_text(4));
  QV_ASSIGN_OR_RETURN(column.pk, statement.read_int64(5));
  QV_ASSIGN_OR_RETURN(column.hidden, statement.read_int64(6));
  return column;
}

Result<std::vector<StoredColumn>> read_stored_columns(SqliteConnection& connection,
                                                      std::string_view sql,
                                                      std::size_t expected_count) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  // One column more than expected, so an added column is seen.
  QV_RETURN_IF_ERROR(statement.bind_all({SqliteBinding(static_cast<std::int64_t>(expected_count + 1))}));
  // Reserves for the bound limit, which is also the most rows the query can return.
  std::vector<StoredColumn> columns;
  columns.reserve(expected_count + 1);
  // Steps until the statement reports no row; any step or decode error ends the read and is
  // returned unchanged.
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(StoredColumn column, read_stored_column(statement));
    columns.push_back(std::move(column));
  }
  return columns;
}

// The strict flag of a table, or none when pragma_table_list does not list it.
Result<std::optional<std::int64_t>> read_strict_flag(SqliteConnection& connection,
                                                     std::string_view table) {
  const SqliteBinding name[] = {SqliteTextRef{table}};
  return run_single_row_query(connection, kStrictFlagSql, name, decode_integer_column);
}

struct StoredDefinition {
  std::int64_t length = 0;
  std::string sql;
};

// Column 0 is length(sql) and column 1 the truncated text.
Result<StoredDefinition> decode_stored_definition(const SqliteStatement& row) {
  StoredDefinition definition;
  QV_ASSIGN_OR_RETURN(definition.length, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(definition.sql, row.read_text(1));
  return definition;
}

Result<StoredDefinition> read_stored_definition(SqliteConnection& connection, std::string_view table) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kDefinitionSql));
  const SqliteBinding name[] = {SqliteTextRef{table}};
  QV_ASSIGN_OR_RETURN(std::optional<StoredDefinition> definition,
                      run_single_row_query(statement, name, decode_stored_definition));
  // A missing table reads as a failed read, not as a mismatch.
  if (!definition.has_value()) return statement.fail(SqliteAccessError::no_rows());
  // Exactly one row exists here because sqlite_schema names are unique within the main schema.
  return std::move(*definition);
}

struct LegacyRow {
  std::string key;
  std::string value;
};

// Returns rows in key order, at most four; an absent table surfaces as a prepare error rather than
// an empty result.
Result<std::vector<LegacyRow>> read_legacy_rows(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kLegacyRowsSql));
  std::vector<LegacyRow> rows;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    LegacyRow entry;
    QV_ASSIGN_OR_RETURN(entry.key, statement.read_text(0));
    QV_ASSIGN_OR_RETURN(entry.value, statement.read_text(1));
    rows.push_back(std::move(entry));
  }
  return rows;
}

// An unsigned 16-bit decimal with an optional leading '+', read left to right so the first
// offending character decides the error.
std::variant<std::uint16_t, IntegerParseError> parse_u16_decimal(std::string_view text) {
  // An empty string is its own error kind, distinct from a bad digit.
  if (text.empty()) return IntegerParseError::Empty;
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" counts as an invalid digit, not as empty.
    if (text.empty()) return IntegerParseError::InvalidDigit;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return IntegerParseError::InvalidDigit;
    // The accumulator is 32-bit and is tested after each digit, so it never exceeds 655359; for
    // "65536" the last digit gives 65536 > 65535 and PosOverflow is returned, while "70000x" also
    // overflows before reaching the x.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return IntegerParseError::PosOverflow;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Steps through at most 65 rows; since the longest expected list has 18 objects, even a truncated
// inventory of 65 is longer and still fails to match.
Result<ManifestObjectInventory> inventory_manifest_objects(SqliteConnection& connection) {
  auto read = [&]() -> Result<ManifestObjectInventory> {
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kInventorySql));
    ManifestObjectInventory inventory;
    while (true) {
      QV_ASSIGN_OR_RETURN(bool row, statement.step());
      if (!row) break;
      ManifestObject object;
      QV_ASSIGN_OR_RETURN(object.type, statement.read_text(0));
      QV_ASSIGN_OR_RETURN(object.name, statement.read_text(1));
      inventory.push_back(std::move(object));
    }
    return inventory;
  };
  // Read errors are passed through with_read_context with the given message attached.
  return with_read_context(read(), "failed to inspect manifest schema");
}

// Plain positional comparison: it relies on both the inventory query and the expected lists being
// sorted bytewise by type then name, so any extra, missing or reordered object makes it return
// false.
bool inventory_matches(const ManifestObjectInventory& inventory,
                       std::span<const ExpectedObject> expected) noexcept {
  if (inventory.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (inventory[i].type != expected[i].type || inventory[i].name != expected[i].name) return false;
  }
  return true;
}

Status check_manifest_inventory(const ManifestObjectInventory& inventory,
                                std::span<const ExpectedObject> expected, std::uint32_t version) {
  if (inventory_matches(inventory, expected)) return ok_status();
  return EngineError::data_corruption("manifest schema version " + std::to_string(version) +
                                      " has unexpected database objects");
}

// Columns are compared before the STRICT flag, and both are read in the caller's transaction so
// they describe one snapshot.
Status check_table_columns(SqliteConnection& connection, std::string_view table,
                           std::span<const ExpectedColumn> expected, bool strict) {
  const ColumnStatement* statement = nullptr;
  for (const ColumnStatement& candidate : kColumnStatements) {
    if (candidate.table == table) statement = &candidate;
  }
  // An unknown name means the caller passed a form absent from kColumnStatements, which is
  // reported as an internal error rather than file corruption.
  if (statement == nullptr) {
    return EngineError::internal("attempted to validate an unknown manifest table");
  }
  QV_ASSIGN_OR_RETURN(
      std::vector<StoredColumn> columns,
      with_read_context(read_stored_columns(connection, statement->sql, expected.size()),
                        "failed to inspect manifest table"));
  // A size difference alone fails the match, including one extra column picked up by the
  // expected_count + 1 limit; otherwise each row is compared in cid order until the first
  // difference.
  bool matches = columns.size() == expected.size();
  for (std::size_t i = 0; matches && i < expected.size(); ++i) {
    matches = column_matches(columns[i], expected[i]);
  }
  if (!matches) {
    return EngineError::data_corruption("manifest table " + std::string(table) +
                                        " has an incompatible definition");
  }
  QV_ASSIGN_OR_RETURN(std::optional<std::int64_t> strict_flag,
                      with_read_context(read_strict_flag(connection, table),
                                        "failed to inspect manifest table flags"));
  if (!strict_flag.has_value() || *strict_flag != (strict ? 1 : 0)) {
    return EngineError::data_corruption("manifest table " + std::string(table) +
                                        " has incompatible table flags");
  }
  return ok_status();
}

Status check_table_definition_sql(SqliteConnection& connection, std::string_view table,
                                  std::string_view expected_sql) {
  QV_ASSIGN_OR_RETURN(StoredDefinition stored,
                      with_read_context(read_stored_definition(connection, table),
                                        "failed to read manifest table SQL"));
  // The length test comes first, so a text truncated by substr is never compared as if it were
  // whole; below the limit, layout-only differences such as extra line breaks or indentation still
  // match.
  if (stored.length > kMaxDefinitionLength ||
      normalize_schema_sql(stored.sql) != normalize_schema_sql(expected_sql)) {
    return EngineError::data_corruption("manifest table " + std::string(table) +
                                        " has incompatible schema SQL");
  }
  return ok_status();
}

// Stops at the first failing check, so a column mismatch is reported without reading the CREATE
// text.
Status check_manifest_table(SqliteConnection& connection, const ManifestTableForm& form) {
  QV_RETURN_IF_ERROR(check_table_columns(connection, form.name, form.columns, form.strict));
  return check_table_definition_sql(connection, form.name, form.create_sql);
}

// Accepts either no rows, which gives rows_present false and shard_count 0, or exactly the two
// version-1 keys with canonical values.
Result<LegacyManifestMetadata> read_legacy_manifest_metadata(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(std::vector<LegacyRow> rows,
                      with_read_context(read_legacy_rows(connection),
                                        "failed to read legacy manifest metadata"));
  if (rows.empty()) return LegacyManifestMetadata{};
  // Any row count other than 2 fails here; for example, three rows read under LIMIT 4 give size 3.
  if (rows.size() != 2 || rows[0].key != "schema_version" || rows[1].key != "shard_count") {
    return EngineError::data_corruption("legacy manifest has incomplete or unexpected metadata");
  }
  // Only the exact text "1" is accepted, so " 1" or "01" is corruption.
  if (rows[0].value != "1") {
    return EngineError::data_corruption("legacy manifest has an invalid schema-version value");
  }
  // Parse errors keep their IntegerParseError kind through legacy_metadata_error.
  const auto parsed = parse_u16_decimal(rows[1].value);
  if (const auto* error = std::get_if<IntegerParseError>(&parsed)) {
    return legacy_metadata_error(ErrorKind::DataCorruption, "manifest has an invalid shard count",
                                 *error);
  }
  const std::uint16_t count = std::get<std::uint16_t>(parsed);
  // Round-tripping through std::to_string rejects non-canonical spellings that parsed
  // successfully, such as "+8" or "08", because both print back as "8".
  if (std::to_string(count) != rows[1].value) {
    return EngineError::data_corruption("legacy manifest shard count is not canonically encoded");
  }
  // The parsed count is then checked by shard_count_error, and any error it returns is passed to
  // the caller.
  QV_RETURN_IF_ERROR(shard_count_error(count));
  return LegacyManifestMetadata{true, count};
}

}  // namespace quorvel
