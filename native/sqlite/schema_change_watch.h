// SchemaChangeWatch: keeps a connection from running statements against a schema that
// another connection (another process's migration) changed under it. It remembers the main
// database's data version from when its owner last verified the schema; a request compares
// it at fixed points and asks the owner to verify again only when it moved. The version
// moves with every commit, this connection's own (which a guarded write accounts for) and,
// from the next transaction on, every other connection's. Owned with its connection and used
// only by the thread holding that connection; no locks.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_statement.h"

struct sqlite3_stmt;

namespace quorvel {

class SchemaChangeWatch {
 public:
  SchemaChangeWatch(const SchemaChangeWatch&) = delete;
  SchemaChangeWatch& operator=(const SchemaChangeWatch&) = delete;

  // Installs the commit hook that guards writes. The watch must outlive the connection.
  void attach(SqliteConnection& connection) noexcept;

  // Ok when the main database has not changed since the last verification, or when the
  // owner's verification accepts it as it is now; that state then counts as verified.
  Status check(SqliteConnection& connection);
  // A statement's own failure, unless the check rejects the schema: a statement that failed
  // because the schema changed under it then reports the change instead.
  EngineError check_failure(SqliteConnection& connection, EngineError failure);
  // True once a verification rejected the schema; the connection must not be used again.
  bool rejected() const noexcept { return rejected_; }

  // The first step of a read, then the check (a pending row keeps the statement's read
  // transaction, so the verification sees the snapshot the row came from). `reprepared`
  // tells that SQLite compiled the statement again during the step, so its result columns
  // may differ from those read before it.
  struct FirstStep {
    bool has_row = false;
    bool reprepared = false;
  };
  Result<FirstStep> first_read_step(SqliteConnection& connection, SqliteStatement& statement);

  // Steps a bound write once and resets it, after the check; sqlite3_changes64. Its commit
  // is vetoed when SQLite re-prepared it during the step (another connection changed the
  // schema after the check); the statement then leaves nothing behind, and runs once more
  // when the verification accepts the schema.
  Result<std::int64_t> execute_write(SqliteConnection& connection, SqliteStatement& statement);

 protected:
  SchemaChangeWatch() = default;
  ~SchemaChangeWatch() = default;

  // Verifies the schema as the connection sees it now (inside the running statement's read
  // transaction when one is open). A rejection comes back through reject().
  virtual Status verify_schema(SqliteConnection& connection) = 0;
  EngineError reject(EngineError verdict) noexcept;

 private:
  static int on_commit(void* watch) noexcept;

  bool verified_ = false;
  bool rejected_ = false;
  std::uint32_t verified_data_version_ = 0;
  // Set while execute_write steps its statement.
  sqlite3_stmt* guarded_ = nullptr;
  int reprepares_before_step_ = 0;
  bool vetoed_ = false;
  bool committed_ = false;
  std::uint32_t data_version_at_commit_ = 0;
};

}  // namespace quorvel
