/*
 * Runs the user's migration SQL on one shard connection statement by statement, with the migration
 * authorizer installed only for the batch's duration. It also supplies the checks around the
 * batch: a snapshot of the sqlite_schema rows that touch reserved names, compared before and
 * after, and a foreign-key scan. Snapshots come back in a fixed order, so comparing two of them is
 * plain vector equality.
 */
#include "migration/shard_migration_batch.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "storage/authorizer.h"

namespace quorvel {

namespace {

// Ordering by type, name and tbl_name makes two snapshots of the same schema compare equal element
// by element.
constexpr std::string_view kSchemaObjectsSql =
    "SELECT type, name, tbl_name, sql\n"
    "             FROM sqlite_schema\n"
    "             ORDER BY type, name, tbl_name";
constexpr std::string_view kForeignKeyCheckSql = "PRAGMA main.foreign_key_check";

Result<ReservedSchemaObject> read_schema_object(const SqliteStatement& row) {
  ReservedSchemaObject object;
  QV_ASSIGN_OR_RETURN(object.type, row.read_text(0));
  QV_ASSIGN_OR_RETURN(object.name, row.read_text(1));
  QV_ASSIGN_OR_RETURN(object.tbl_name, row.read_text(2));
  // sql is optional because sqlite_schema stores NULL there for automatically created indexes.
  QV_ASSIGN_OR_RETURN(object.sql, row.read_optional_text(3));
  return object;
}

EngineError user_sql_error(sqlite3* db, int rc) {
  return classify_sqlite_error(SqliteAccessError::from_result_code(db, rc), SqlOrigin::User);
}

// Each statement is prepared from the remaining text and stepped once; text holding only
// blanks, comments or empty statements prepares to nothing and is skipped.
Status run_batch_statements(SqliteConnection& connection, std::string_view sql) {
  sqlite3* db = connection.handle();
  // sqlite3_prepare_v2 takes the length as an int, so text of INT_MAX bytes or more is refused as
  // too big before the cast.
  if (sql.size() >= static_cast<std::size_t>(INT_MAX)) return user_sql_error(db, SQLITE_TOOBIG);
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // tail is set to the first byte after the statement just prepared, which walks the batch one
    // statement at a time.
    const int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &raw, &tail);
    if (rc != SQLITE_OK) {
      return classify_sqlite_error(SqliteAccessError::prepare_failure(db, rc, std::string_view(rest, end - rest)),
                                   SqlOrigin::User);
    }
    if (raw != nullptr) {
      SqliteStatement statement(raw, SqlOrigin::User);
      // The statement is stepped once, so a statement that returns rows yields only its first row.
      QV_RETURN_IF_ERROR(statement.step());
    }
    // A tail that does not move forward ends the loop, so it cannot spin on the same text.
    if (tail == nullptr || tail <= rest) break;
    rest = tail;
  }
  return ok_status();
}

}  // namespace

Result<std::vector<ReservedSchemaObject>> snapshot_schema_objects(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kSchemaObjectsSql));
  QV_RETURN_IF_ERROR(statement.require_no_parameters());
  std::vector<ReservedSchemaObject> reserved;
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(ReservedSchemaObject object, read_schema_object(statement));
    // Both name and tbl_name are tested, so an index or trigger on a reserved table counts as
    // reserved too.
    if (is_reserved_name(object.name) || is_reserved_name(object.tbl_name)) reserved.push_back(std::move(object));
  }
  return reserved;
}

Status check_reserved_namespace_unchanged(const std::vector<ReservedSchemaObject>& before,
                                          SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(std::vector<ReservedSchemaObject> after, snapshot_schema_objects(connection));
  // Any reserved object added, removed, renamed or redefined, including a change only to its sql
  // text, makes the vectors differ.
  if (after == before) return ok_status();
  return EngineError::permission_denied("schema migration attempted to change the reserved Quorvel namespace");
}

Status execute_migration_batch(SqliteConnection& connection, std::string_view sql) {
  sqlite3* db = connection.handle();
  // If installing the authorizer fails, no statement of the batch runs.
  if (const int rc = set_migration_authorizer(db); rc != SQLITE_OK) return connection.fail_code(rc);
  Status executed = run_batch_statements(connection, sql);
  // The authorizer is removed whether or not the batch succeeded. If removing it fails, that error
  // is returned in place of the batch's result.
  if (const int rc = sqlite3_set_authorizer(db, nullptr, nullptr); rc != SQLITE_OK) return connection.fail_code(rc);
  return executed;
}

Status check_preflight_foreign_keys(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kForeignKeyCheckSql));
  QV_RETURN_IF_ERROR(statement.require_no_parameters());
  QV_ASSIGN_OR_RETURN(const bool violation, statement.step());
  if (!violation) return ok_status();
  return EngineError(ErrorKind::ForeignKeyViolation, "schema migration preflight found a foreign-key violation");
}

}  // namespace quorvel
