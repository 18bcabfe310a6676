// SqliteStatement: owns one prepared sqlite3_stmt (finalized on destruction) and runs it:
// bind, step, column reads, reset. Used only by the thread that holds its connection;
// no locking of its own. Failures come back as EngineErrors classified for the SQL's
// origin (User or Engine), with the SqliteAccessError as their source.
//
// Typical use:
//   QV_ASSIGN_OR_RETURN(SqliteStatement stmt, connection.prepare("SELECT a, b FROM t WHERE k = ?1"));
//   QV_RETURN_IF_ERROR(stmt.bind_all({SqliteBinding(std::int64_t{7})}));
//   while (true) {
//     QV_ASSIGN_OR_RETURN(bool row, stmt.step());
//     if (!row) break;
//     QV_ASSIGN_OR_RETURN(std::int64_t a, stmt.read_int64(0));
//   }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_error_classification.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// A value to bind. Text and blob views are copied by SQLite at bind time, so they only
// need to live for the bind call.
struct SqliteTextRef {
  std::string_view bytes;
};
struct SqliteBlobRef {
  std::span<const std::uint8_t> bytes;
};
using SqliteBinding = std::variant<std::nullptr_t, std::int64_t, double, SqliteTextRef, SqliteBlobRef>;

class SqliteStatement {
 public:
  SqliteStatement() noexcept = default;
  SqliteStatement(sqlite3_stmt* stmt, SqlOrigin origin) noexcept : stmt_(stmt), origin_(origin) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  sqlite3_stmt* handle() const noexcept { return stmt_; }
  sqlite3* connection_handle() const noexcept;
  SqlOrigin origin() const noexcept { return origin_; }
  void set_origin(SqlOrigin origin) noexcept { origin_ = origin; }
  bool readonly() const noexcept;

  // sqlite3_bind_parameter_count: the largest parameter number.
  int parameter_count() const noexcept;
  // WrongParameterCount (supplied 0) unless the statement takes no parameters.
  Status require_no_parameters() const;

  // Bind at a 1-based position. SQLite's refusal is a result-code failure.
  Status bind(int position, const SqliteBinding& value);
  // Binds values at 1, 2, ... after checking their number against parameter_count()
  // (WrongParameterCount: supplied, needed); nothing is bound on a mismatch.
  Status bind_all(std::span<const SqliteBinding> values);
  Status bind_all(std::initializer_list<SqliteBinding> values) {
    return bind_all(std::span<const SqliteBinding>(values.begin(), values.size()));
  }
  void clear_bindings() noexcept;

  // One step: true with a row ready, false when the statement completed.
  Result<bool> step();
  // Runs a statement for its effect: one step, then reset. Returns sqlite3_changes64;
  // a produced row is ExecuteReturnedRows.
  Result<std::int64_t> execute();
  // Resets for another run (bindings stay). Reports a failure of the last step again,
  // so callers that already have that failure ignore the result.
  Status reset();
  // Resets without reporting: for a statement whose failure is already in hand.
  void rewind() noexcept;

  // Result columns; valid after prepare.
  int column_count() const noexcept;
  std::string_view column_name(int column) const noexcept;

  // Unchecked reads of the current row (the column must be in range). Views stay valid
  // until the next step, reset, or another read of the same column in a different type.
  StorageClass column_storage_class(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  std::string_view column_text(int column) const noexcept;
  std::span<const std::uint8_t> column_blob(int column) const noexcept;

  // Checked typed reads of the current row. A column beyond the row is
  // InvalidColumnIndex; another storage class is InvalidColumnType (NULL included where
  // not optional; REAL is never converted); text must be valid UTF-8 (InvalidUtf8).
  Result<std::int64_t> read_int64(int column) const;
  Result<std::optional<std::int64_t>> read_optional_int64(int column) const;
  Result<bool> read_bool(int column) const;  // INTEGER, true when non-zero
  Result<std::string> read_text(int column) const;
  Result<std::optional<std::string>> read_optional_text(int column) const;
  Result<std::vector<std::uint8_t>> read_blob(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> read_optional_blob(int column) const;

  // Classifies an access failure for this statement's origin.
  EngineError fail(SqliteAccessError error) const;
  // A failing SQLite call on this statement's connection.
  EngineError fail_code(int code) const;

 private:
  // InvalidColumnIndex, or the storage class of a column in range.
  Result<StorageClass> checked_class(int column) const;
  EngineError type_error(int column, StorageClass found) const;
  Result<std::string> text_at(int column) const;

  sqlite3_stmt* stmt_ = nullptr;
  SqlOrigin origin_ = SqlOrigin::Engine;
};

}  // namespace quorvel
