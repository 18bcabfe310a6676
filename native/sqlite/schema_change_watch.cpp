#include "sqlite/schema_change_watch.h"

#include <sqlite3.h>

namespace quorvel {

namespace {

// The main database's data version: moved by every commit through this connection, and by
// every commit through any other once this connection starts its next transaction.
std::uint32_t data_version(sqlite3* db) noexcept {
  unsigned int version = 0;
  // A null schema name is main, which every connection has.
  (void)sqlite3_file_control(db, nullptr, SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

int reprepare_count(sqlite3_stmt* stmt) noexcept { return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0); }

}  // namespace

void SchemaChangeWatch::attach(SqliteConnection& connection) noexcept {
  sqlite3_commit_hook(connection.handle(), &SchemaChangeWatch::on_commit, this);
}

Status SchemaChangeWatch::check(SqliteConnection& connection) {
  sqlite3* db = connection.handle();
  if (verified_ && data_version(db) == verified_data_version_) return ok_status();
  QV_RETURN_IF_ERROR(verify_schema(connection));
  // Read after the verification: outside a transaction, its read may have moved the version.
  verified_data_version_ = data_version(db);
  verified_ = true;
  return ok_status();
}

EngineError SchemaChangeWatch::check_failure(SqliteConnection& connection, EngineError failure) {
  Status checked = check(connection);
  // A verification that could not run proves nothing; the statement's own failure stands.
  if (!checked.ok() && rejected_) return std::move(checked).error();
  return failure;
}

EngineError SchemaChangeWatch::reject(EngineError verdict) noexcept {
  rejected_ = true;
  return verdict;
}

Result<SchemaChangeWatch::FirstStep> SchemaChangeWatch::first_read_step(SqliteConnection& connection,
                                                                       SqliteStatement& statement) {
  const int reprepares = reprepare_count(statement.handle());
  Result<bool> stepped = statement.step();
  if (!stepped.ok()) return check_failure(connection, std::move(stepped).error());
  QV_RETURN_IF_ERROR(check(connection));
  return FirstStep{*stepped, reprepare_count(statement.handle()) != reprepares};
}

Result<std::int64_t> SchemaChangeWatch::execute_write(SqliteConnection& connection, SqliteStatement& statement) {
  QV_RETURN_IF_ERROR(check(connection));
  struct Guard {
    SchemaChangeWatch& watch;
    explicit Guard(SchemaChangeWatch& w, sqlite3_stmt* stmt) noexcept : watch(w) {
      watch.guarded_ = stmt;
      watch.reprepares_before_step_ = reprepare_count(stmt);
      watch.vetoed_ = false;
      watch.committed_ = false;
    }
    ~Guard() { watch.guarded_ = nullptr; }
  };
  for (int run = 0;; ++run) {
    Result<std::int64_t> changes = [&] {
      Guard guard(*this, statement.handle());
      return statement.execute();
    }();
    if (changes.ok()) {
      // A commit through this connection moves the version by one. A version that had moved
      // before the commit, or moves by more, shows another connection's commit met when the
      // transaction started; the next check verifies it.
      if (committed_ && verified_ && data_version_at_commit_ == verified_data_version_ &&
          data_version(connection.handle()) == verified_data_version_ + 1) {
        ++verified_data_version_;
      }
      return changes;
    }
    if (!vetoed_) return check_failure(connection, std::move(changes).error());
    QV_RETURN_IF_ERROR(check(connection));
    // Compiled again a second time under a schema the verification accepts: given up as
    // SQLite gives up a statement whose schema keeps changing.
    if (run == 1) return statement.fail_code(SQLITE_SCHEMA);
  }
}

int SchemaChangeWatch::on_commit(void* context) noexcept {
  SchemaChangeWatch& watch = *static_cast<SchemaChangeWatch*>(context);
  if (watch.guarded_ == nullptr) return 0;
  // The statement was compiled again after the check, under a schema nobody verified.
  if (reprepare_count(watch.guarded_) != watch.reprepares_before_step_) {
    watch.vetoed_ = true;
    return 1;
  }
  watch.committed_ = true;
  watch.data_version_at_commit_ = data_version(sqlite3_db_handle(watch.guarded_));
  return 0;
}

}  // namespace quorvel
