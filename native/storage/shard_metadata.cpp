/*
 * Checks that an opened shard file carries this layout's stamps and metadata row, and inserts that
 * row into new shards. verify_ready_shard reads application_id and user_version, compares the
 * generation and checks the journal mode. It then hands over to check_shard_metadata_table, which
 * checks the table definition (one schema object, matching normalized CREATE text, the exact
 * columns, STRICT), then the single row, then runs an integrity check. Read failures are wrapped
 * by shard_read_error; wrong contents are DataCorruption; a newer generation or a foreign
 * application ID is FailedPrecondition.
 */
#include "storage/shard_metadata.h"

#include <algorithm>
#include <string>

#include "common/hex.h"
#include "manifest/format/normalized_schema_sql.h"
#include "sqlite/pragma_access.h"
#include "sqlite/single_row_query.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

// The singleton is always 1 and is the INTEGER PRIMARY KEY, so a second insert into the same shard
// fails on the key.
constexpr std::string_view kInsertSql =
    "INSERT INTO quorvel_shard_metadata (singleton, layout_id, shard_id) VALUES (1, ?1, ?2)";
// NOCASE matches names the way SQLite resolves them, so an index or trigger named like the table
// also appears. LIMIT 2 is enough to tell one object from several.
constexpr std::string_view kSchemaObjectsSql =
    "SELECT type, name, sql FROM sqlite_schema WHERE name = 'quorvel_shard_metadata' COLLATE NOCASE LIMIT 2";
// table_xinfo also lists hidden columns. LIMIT 4 is one row more than the three expected, so an
// extra column still fails the comparison without the whole list being read.
constexpr std::string_view kColumnsSql =
    "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
    "FROM pragma_table_xinfo('quorvel_shard_metadata') LIMIT 4";
// Yields no row when the table is absent from main.
constexpr std::string_view kStrictSql =
    "SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = 'quorvel_shard_metadata'";
// Any second row already breaks the singleton rule; the limit only keeps the read bounded.
constexpr std::string_view kRowsSql =
    "SELECT singleton, layout_id, shard_id FROM quorvel_shard_metadata ORDER BY singleton LIMIT 3";
// Limited to this one table; an intact table yields exactly one row reading "ok".
constexpr std::string_view kIntegritySql = "PRAGMA main.integrity_check('quorvel_shard_metadata')";

constexpr char kIncompatibleSchema[] = "shard metadata table has an incompatible schema";

// None of these statements takes parameters, and nothing is bound, so a statement with
// placeholders is refused before it is stepped.
template <typename Row>
Result<std::vector<Row>> read_fixed_rows(SqliteStatement& statement) {
  QV_RETURN_IF_ERROR(statement.require_no_parameters());
  return collect_rows<Row>(statement);
}

// Prepares `sql` and collects its rows; any failure is a shard metadata read failure.
template <typename Row>
Result<std::vector<Row>> read_metadata_rows(SqliteConnection& connection, std::string_view sql,
                                            std::string_view failure_message) {
  // Prepare and row failures are wrapped in the same way, both carrying the caller's message.
  Result<SqliteStatement> statement = connection.prepare(sql);
  if (!statement.ok()) return shard_read_error(statement.error(), failure_message);
  Result<std::vector<Row>> rows = read_fixed_rows<Row>(*statement);
  if (!rows.ok()) return shard_read_error(rows.error(), failure_message);
  return rows;
}

const std::vector<TableXinfoRow>& expected_metadata_columns() {
  // Never destroyed: blocking threads may still validate connections while the process exits.
  static const std::vector<TableXinfoRow>& columns = *new std::vector<TableXinfoRow>{
      expected_metadata_column(0, "singleton", "INTEGER", false, 1),
      expected_metadata_column(1, "layout_id", "BLOB", true, 0),
      expected_metadata_column(2, "shard_id", "INTEGER", true, 0),
  };
  return columns;
}

Status check_metadata_definition(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(std::vector<SchemaObjectRow> objects,
                      read_metadata_rows<SchemaObjectRow>(connection, kSchemaObjectsSql,
                                                          "failed to inspect shard metadata schema"));
  // Zero objects (table missing) and two objects (another object sharing the name) are both
  // corruption.
  if (objects.size() != 1) return EngineError::data_corruption(kIncompatibleSchema);
  const SchemaObjectRow& object = objects.front();
  // The size check comes before normalizing, so oversized stored text is rejected without being
  // processed.
  if (object.type != "table" || object.name != kShardMetadataTableName || !object.sql ||
      object.sql->size() > kShardMetadataSqlLimit) {
    return EngineError::data_corruption(kIncompatibleSchema);
  }
  // Never destroyed: blocking threads may still validate connections while the process exits.
  static const std::string& canonical = *new std::string(normalize_schema_sql(kShardMetadataCreateSql));
  // Both sides pass through the same normalize_schema_sql, so only differences that survive
  // normalization cause a rejection.
  if (normalize_schema_sql(*object.sql) != canonical) {
    return EngineError::data_corruption(kIncompatibleSchema);
  }

  QV_ASSIGN_OR_RETURN(std::vector<TableXinfoRow> columns,
                      read_metadata_rows<TableXinfoRow>(connection, kColumnsSql,
                                                        "failed to inspect shard metadata columns"));
  // Vector equality also compares the count; with LIMIT 4, a fourth column makes the vectors
  // differ.
  if (columns != expected_metadata_columns()) {
    return EngineError::data_corruption("shard metadata table has incompatible columns");
  }

  Result<std::int64_t> strict = shard_metadata_is_strict(connection);
  if (!strict.ok() && !is_no_rows_error(strict.error())) {
    return shard_read_error(strict.error(), "failed to inspect shard metadata flags");
  }
  if (!strict.ok() || *strict != 1) return EngineError::data_corruption("shard metadata table is not STRICT");
  return ok_status();
}

}  // namespace

// Ordinary columns have no default and hidden 0, so only cid, name, type, notnull and pk vary.
TableXinfoRow expected_metadata_column(std::int64_t cid, std::string_view name, std::string_view declared_type,
                                       bool notnull, std::int64_t pk) {
  return TableXinfoRow{cid, std::string(name), std::string(declared_type), notnull, std::nullopt, pk, 0};
}

Result<std::vector<TableXinfoRow>> read_shard_metadata_columns(SqliteStatement& statement) {
  return read_fixed_rows<TableXinfoRow>(statement);
}

Result<std::vector<ShardMetadataRow>> read_shard_metadata_rows(SqliteStatement& statement) {
  return read_fixed_rows<ShardMetadataRow>(statement);
}

Result<std::int64_t> insert_shard_metadata(SqliteConnection& connection, std::span<const std::uint8_t> layout_id,
                                           std::uint16_t shard_index) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kInsertSql));
  // Binds ?1 and ?2 in order; the shard index is widened to int64 for SQLite.
  QV_RETURN_IF_ERROR(statement.bind_all({SqliteBinding(SqliteBlobRef{layout_id}),
                                         SqliteBinding(static_cast<std::int64_t>(shard_index))}));
  return statement.execute();
}

Result<ShardIdentity> read_shard_identity(SqliteConnection& connection) {
  ShardIdentity identity;
  // The application ID is read first; the generation is then read through the same path
  // read_shard_generation exposes.
  Result<std::int64_t> application_id = read_pragma<std::int64_t>(connection, "application_id");
  if (!application_id.ok()) return shard_read_error(application_id.error(), "failed to read shard application ID");
  identity.application_id = *application_id;
  QV_ASSIGN_OR_RETURN(identity.user_version, read_shard_generation(connection));
  return identity;
}

Result<std::int64_t> read_shard_generation(SqliteConnection& connection) {
  Result<std::int64_t> user_version = read_pragma<std::int64_t>(connection, "user_version");
  if (!user_version.ok()) return shard_read_error(user_version.error(), "failed to read shard schema generation");
  return user_version;
}

EngineError newer_shard_generation_error(std::uint16_t shard_index) {
  return EngineError::failed_precondition("shard " + std::to_string(shard_index) +
                                          " was written by a newer schema generation");
}

// Example: generation 4 with user_version 5 gives the newer-generation error, with user_version 3
// gives DataCorruption, and only 4 passes.
Status compare_shard_generation(std::uint16_t shard_index, std::int64_t user_version, std::int64_t generation) {
  if (user_version > generation) return newer_shard_generation_error(shard_index);
  if (user_version < generation) {
    return EngineError::data_corruption("shard " + std::to_string(shard_index) +
                                        " schema generation does not match its catalog");
  }
  return ok_status();
}

Status verify_ready_shard(SqliteConnection& connection, const std::filesystem::path& path,
                          std::uint16_t shard_index, std::int64_t generation,
                          std::span<const std::uint8_t> layout_id, std::int64_t expected_application_id) {
  QV_ASSIGN_OR_RETURN(ShardIdentity identity, read_shard_identity(connection));
  const std::string shard = std::to_string(shard_index);
  // Only a matching ID runs the generation, journal-mode and table checks, in that order.
  if (identity.application_id == expected_application_id) {
    QV_RETURN_IF_ERROR(compare_shard_generation(shard_index, identity.user_version, generation));
    QV_RETURN_IF_ERROR(read_shard_journal_mode(connection, path));
    return check_shard_metadata_table(connection, shard_index, layout_id);
  }
  // A nonzero foreign ID, shown in hex, is refused as belonging to something else. Zero means the
  // file was never stamped, which a Ready shard must have been.
  if (identity.application_id != 0) {
    return EngineError::failed_precondition("shard " + shard + " has foreign application identifier " +
                                            hex_text(identity.application_id));
  }
  return EngineError::data_corruption("ready shard " + shard + " is missing its Quorvel application ID");
}

Status check_shard_metadata_table(SqliteConnection& connection, std::uint16_t shard_index,
                                  std::span<const std::uint8_t> layout_id) {
  QV_RETURN_IF_ERROR(check_metadata_definition(connection));

  QV_ASSIGN_OR_RETURN(std::vector<ShardMetadataRow> rows,
                      read_metadata_rows<ShardMetadataRow>(connection, kRowsSql, "failed to read shard metadata"));
  // Exactly one row is required, and that row must be the singleton.
  if (rows.size() != 1 || rows.front().singleton != 1) {
    return EngineError::data_corruption("shard metadata must contain exactly its singleton row");
  }
  const ShardMetadataRow& row = rows.front();
  // The length is also checked, so a caller's layout_id that is equal but not 16 bytes long is
  // still rejected.
  if (!std::ranges::equal(row.layout_id, layout_id) || row.layout_id.size() != 16) {
    return EngineError::data_corruption("shard belongs to a different Quorvel layout");
  }
  // The stored int64 shard_id is compared with the uint16 index; a negative or larger stored value
  // simply mismatches.
  if (row.shard_id != shard_index) {
    return EngineError::data_corruption("shard metadata identifies physical shard " + std::to_string(row.shard_id) +
                                        ", expected " + std::to_string(shard_index));
  }
  // Run last, once definition and contents are known to match.
  return check_shard_metadata_integrity(connection);
}

Result<std::int64_t> shard_metadata_is_strict(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kStrictSql));
  // No bindings; column 0 of the single row is the strict flag.
  return query_single_row(statement, {}, [](const SqliteStatement& row) { return row.read_int64(0); });
}

Status check_shard_metadata_integrity(SqliteConnection& connection) {
  constexpr std::string_view kFailure = "failed to check shard metadata integrity";
  Result<SqliteStatement> statement = connection.prepare(kIntegritySql);
  if (!statement.ok()) return shard_read_error(statement.error(), kFailure);
  // The first step must yield a row; an empty result counts as a failed check.
  Result<bool> first = statement->step();
  if (!first.ok()) return shard_read_error(first.error(), kFailure);
  if (!*first) return EngineError::data_corruption("shard metadata integrity check failed");
  Result<std::string> verdict = statement->read_text(0);
  if (!verdict.ok()) return shard_read_error(verdict.error(), kFailure);
  // A second row means the check reported more than one line, which is corruption even when the
  // first line read "ok".
  Result<bool> second = statement->step();
  if (!second.ok()) return shard_read_error(second.error(), kFailure);
  if (*verdict != "ok" || *second) return EngineError::data_corruption("shard metadata integrity check failed");
  return ok_status();
}

}  // namespace quorvel
