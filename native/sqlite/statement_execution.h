// Statement execution on one shard connection: binding SqlValue parameters, reading SQLite
// values back, running a read within the request's row and logical byte limits, and running
// an execute statement for its changed-row count, each under the connection's schema change
// watch. Runs on the blocking thread that holds the connection's lease (inside a controlled
// operation); no locks of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/sql_value.h"
#include "sqlite/schema_change_watch.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

inline constexpr std::string_view kQueryNotReadOnly = "query statements must be read-only";
inline constexpr std::string_view kSessionStatementRefused =
    "schema and session statements require a dedicated engine operation";
inline constexpr std::string_view kRowLimitExceeded = "query result exceeds the configured row limit";
inline constexpr std::string_view kByteLimitExceeded = "query result exceeds the configured logical byte limit";
inline constexpr std::string_view kShardRowsMismatch = "SQLite returned rows that do not match their column metadata";

// The SQLite binding of one value; text and blob bindings view the value's bytes, so the
// value must outlive the bind. Refuses what SQLite cannot hold losslessly.
Result<SqliteBinding> bind_sql_value(const SqlValue& value);
// All parameters in order; the first refusal is the result.
Result<std::vector<SqliteBinding>> bind_sql_values(std::span<const SqlValue> values);

// The current row's column as a SqlValue (TEXT that is not UTF-8 becomes NonUtf8Text).
// Only a value SQLite could not materialize (out of memory) fails.
Result<SqlValue> sql_value_from_sqlite(const SqliteStatement& statement, int column);

// The first row whose width differs from the column count.
class ResultSetShapeError final : public ErrorSource {
 public:
  ResultSetShapeError(std::uint64_t row_index, std::uint64_t expected, std::uint64_t actual) noexcept
      : row_index_(row_index), expected_(expected), actual_(actual) {}
  std::uint64_t row_index() const noexcept { return row_index_; }
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t actual() const noexcept { return actual_; }
  // "row {row_index} has {actual} values but the result set has {expected} columns"
  std::string display() const override;
  std::string debug() const override;

 private:
  std::uint64_t row_index_;
  std::uint64_t expected_;
  std::uint64_t actual_;
};

// The logical payload of the current row's column: 8 for INTEGER and REAL, the byte length
// for TEXT and BLOB, 0 for NULL.
std::uint64_t column_payload_bytes(const SqliteStatement& statement, int column) noexcept;

EngineError shape_error_to_engine_error(ErrorKind kind, std::string_view message, ResultSetShapeError error);
EngineError row_limit_error();
EngineError byte_limit_error();

// Charges the result's base and its columns (1, 8 and the name's length each) to `total`;
// false when that passes `max_bytes`.
bool charge_result_columns(const std::vector<ResultColumn>& columns, std::uint64_t& total,
                           std::uint64_t max_bytes) noexcept;

// Steps a prepared read of `connection` into a ResultSet, enforcing the limits as rows arrive
// (a row is counted before its values, and sized from SQLite before it is materialized). When
// SQLite compiled the statement again at its first step under a schema the watch accepts,
// the columns are read again and charged anew.
Result<ResultSet> collect_limited_rows(SqliteConnection& connection, SchemaChangeWatch& watch,
                                       SqliteStatement& statement, std::vector<ResultColumn> columns,
                                       std::span<const SqliteBinding> bindings, std::uint64_t max_rows,
                                       std::uint64_t max_bytes);

// Prepares a query's SQL (user SQL, through the cache) and requires SQLite's read-only test.
// A refusal on a schema the watch rejects reports the rejection.
Result<CachedStatement> prepare_read_statement(SqliteConnection& connection, SchemaChangeWatch& watch,
                                               std::string_view sql);
// The result columns of a prepared statement, each of type Unknown.
std::vector<ResultColumn> statement_result_columns(const SqliteStatement& statement);

// The read of a query request: user SQL, read-only, within the limits.
Result<ResultSet> run_read_query(SqliteConnection& connection, SchemaChangeWatch& watch, std::string_view sql,
                                 std::span<const SqlValue> params, std::uint64_t max_rows,
                                 std::uint64_t max_bytes);

// The statement of an execute request, stepped once under the watch's write guard; the
// number of rows it changed (0 when the connection's total-changes counter did not move). A
// writing statement with result columns is refused before it runs, so it never writes and
// then reports a failure.
Result<std::uint64_t> execute_bound_statement(SqliteConnection& connection, SchemaChangeWatch& watch,
                                              std::string_view sql, std::span<const SqlValue> params);

// Optional sign, digits with an optional fraction (at least one digit), optional exponent.
bool is_decimal_literal(std::string_view text) noexcept;

}  // namespace quorvel
