// SqliteConnection: owns one sqlite3 handle opened with SQLITE_OPEN_NOMUTEX, its
// prepared-statement cache and its InterruptHandle. Used by one thread at a time (the
// holder of its lease); only interrupt_handle() may be used from other threads.
// Destruction finalizes cached statements, clears the interrupt handle, then calls
// sqlite3_close_v2. Statements prepared from it must be destroyed first.
//
// Failures are EngineErrors classified for the SQL's origin (SqlOrigin::Engine unless
// the caller runs user SQL), carrying the SqliteAccessError as source.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "sqlite/interrupt_handle.h"
#include "sqlite/sqlite_error_classification.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/statement_cache.h"

struct sqlite3;

namespace quorvel {

inline constexpr int kDefaultBusyTimeoutMs = 5000;
inline constexpr char kNoStatementText[] = "SQL text contains no statement";

class SqliteConnection {
 public:
  // Opens `path` (always a plain file name: a name starting "file:" is never read as a
  // URI) with `flags | SQLITE_OPEN_NOMUTEX`,
  // switches on extended result codes and sets a busy timeout of 5000 ms. A path with a
  // NUL byte is InvalidPath before any system call; a failed open closes the handle.
  static Result<SqliteConnection> open(std::string_view path, int flags);

  ~SqliteConnection();
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // The raw handle, for hooks and calls this layer does not wrap. Never close it.
  sqlite3* handle() const noexcept;
  // Shared with interrupt callbacks; cleared before the handle closes.
  const std::shared_ptr<InterruptHandle>& interrupt_handle() const noexcept;

  // Prepares exactly one statement (not cached, not persistent). SQL with a NUL byte is
  // NulInData; a text with a further statement after the first is MultipleStatements; a
  // syntax or name error with an offset is an input error naming the SQL text. User SQL
  // that prepares to nothing (blanks, comments, empty statements) is InvalidArgument
  // kNoStatementText, engine SQL a misuse.
  Result<SqliteStatement> prepare(std::string_view sql, SqlOrigin origin = SqlOrigin::Engine);
  // As prepare, through the cache, with SQLITE_PREPARE_PERSISTENT.
  Result<CachedStatement> prepare_cached(std::string_view sql, SqlOrigin origin = SqlOrigin::Engine);
  // Runs every statement of `sql` in order, each to completion; rows are ignored.
  Status execute_batch(std::string_view sql, SqlOrigin origin = SqlOrigin::Engine);

  // sqlite3_changes64: rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  // True outside an explicit transaction.
  bool is_autocommit() const noexcept;
  Status set_busy_timeout(int milliseconds);

  void set_statement_cache_capacity(std::size_t capacity);
  // Finalizes every cached statement (e.g. before closing or after a schema change).
  void clear_statement_cache() noexcept;
  std::size_t cached_statement_count() const noexcept;

  // Classifies a failing call on this connection (for code that calls SQLite directly
  // through handle()).
  EngineError fail_code(int code, SqlOrigin origin = SqlOrigin::Engine) const;

 private:
  struct State;
  explicit SqliteConnection(std::unique_ptr<State> state) noexcept;
  Result<SqliteStatement> prepare_one(std::string_view sql, unsigned flags, SqlOrigin origin);

  // Heap-held so that the cache address stays fixed when the connection moves.
  std::unique_ptr<State> state_;
};

}  // namespace quorvel
