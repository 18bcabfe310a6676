/*
 * Runs user SQL on one connection for the engine. It converts SqlValues to SQLite bindings and
 * SQLite columns back to SqlValues, reads rows under row and byte limits, and executes writes for
 * their change count. run_read_query converts the parameters, prepares through the connection's
 * cache and rejects statements that are not read-only; collect_limited_rows then binds, takes the
 * first step through the SchemaChangeWatch and copies rows into a ResultSet.
 * execute_bound_statement follows the same prepare path but runs through the watch's
 * execute_write. Text and blob bindings point into the SqlValues they came from, so the parameters
 * must stay alive until the statement has run.
 */
#include "sqlite/statement_execution.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <optional>

#include "sqlite/utf8_check.h"

namespace quorvel {

namespace {

// The failed conversion behind an unsigned parameter that does not fit SQLite's INTEGER.
class IntegerConversionError final : public ErrorSource {
 public:
  std::string display() const override { return "integer conversion out of range"; }
  std::string debug() const override { return "IntegerConversionError"; }
};

}  // namespace

// Gives the payload charged for one value of the current row: 8 bytes for INTEGER and REAL, the
// byte length for TEXT and BLOB, and 0 for NULL. Example: the text "héllo" charges 6.
std::uint64_t column_payload_bytes(const SqliteStatement& statement, int column) noexcept {
  sqlite3_stmt* stmt = statement.handle();
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 8;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, column));
    default:
      return 0;
  }
}

Result<SqliteBinding> bind_sql_value(const SqlValue& value) {
  switch (sql_value_tag(value)) {
    case SqlValueTag::Null:
      return SqliteBinding(nullptr);
    case SqlValueTag::Boolean:
      // Booleans become 1 or 0, so they read back as INTEGER rather than as bool.
      return SqliteBinding(std::int64_t{std::get<bool>(value) ? 1 : 0});
    case SqlValueTag::Int64:
      return SqliteBinding(std::get<std::int64_t>(value));
    case SqlValueTag::UInt64: {
      const std::uint64_t unsigned_value = std::get<std::uint64_t>(value);
      // Values above INT64_MAX, such as 9223372036854775808, would turn negative in the cast, so
      // they are refused. INT64_MAX itself binds.
      if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return EngineError(ErrorKind::NumericOutOfRange,
                           "unsigned integer " + std::to_string(unsigned_value) + " exceeds SQLite INTEGER range",
                           std::make_shared<IntegerConversionError>());
      }
      return SqliteBinding(static_cast<std::int64_t>(unsigned_value));
    }
    case SqlValueTag::Float64: {
      const double real = std::get<double>(value);
      if (std::isnan(real)) {
        return EngineError::unsupported("NaN has no lossless SQLite binding because SQLite converts it to NULL");
      }
      // Infinities pass through as REAL; NaN is the only refused double.
      return SqliteBinding(real);
    }
    case SqlValueTag::Decimal:
      return EngineError::unsupported("decimal value " + std::get<SqlDecimal>(value).text +
                                      " has no lossless SQLite binding");
    case SqlValueTag::Text:
      // The binding views the SqlText's bytes without copying them, so `value` must outlive every
      // use of the binding.
      return SqliteBinding(SqliteTextRef{std::get<SqlText>(value).bytes});
    case SqlValueTag::NonUtf8Text:
      return EngineError::invalid_text_encoding("non-UTF-8 text has no lossless SQLite binding");
    case SqlValueTag::Binary: {
      const std::string& bytes = std::get<SqlBinary>(value).bytes;
      return SqliteBinding(
          SqliteBlobRef{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())});
    }
  }
  // Reached only for a tag value that is outside the switch.
  throw InvariantFailure("every SqlValue tag has a binding rule");
}

Result<std::vector<SqliteBinding>> bind_sql_values(std::span<const SqlValue> values) {
  std::vector<SqliteBinding> bindings;
  bindings.reserve(values.size());
  for (const SqlValue& value : values) {
    QV_ASSIGN_OR_RETURN(SqliteBinding binding, bind_sql_value(value));
    // On the first refused value, the partly built vector is dropped and that failure is returned.
    bindings.push_back(binding);
  }
  return bindings;
}

Result<SqlValue> sql_value_from_sqlite(const SqliteStatement& statement, int column) {
  sqlite3_stmt* stmt = statement.handle();
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      if (text == nullptr) return statement.fail_code(SQLITE_NOMEM);
      std::string bytes(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      // Text that is not valid UTF-8 is kept byte for byte as SqlNonUtf8Text instead of failing.
      if (check_utf8(bytes)) return SqlValue(SqlNonUtf8Text{std::move(bytes)});
      return SqlValue(SqlText{std::move(bytes)});
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      // A zero-length blob legitimately has a null pointer, so a null pointer means out of memory
      // only when the size is non-zero.
      if (blob == nullptr && size != 0) return statement.fail_code(SQLITE_NOMEM);
      return SqlValue(SqlBinary{size == 0 ? std::string() : std::string(blob, size)});
    }
    default:
      return SqlValue(SqlNull{});
  }
}

std::string ResultSetShapeError::display() const {
  return "row " + std::to_string(row_index_) + " has " + std::to_string(actual_) +
         " values but the result set has " + std::to_string(expected_) + " columns";
}

std::string ResultSetShapeError::debug() const {
  return "ResultSetShapeError { row_index: " + std::to_string(row_index_) +
         ", expected: " + std::to_string(expected_) + ", actual: " + std::to_string(actual_) + " }";
}

// The shape error is copied into a new shared source.
EngineError shape_error_to_engine_error(ErrorKind kind, std::string_view message, ResultSetShapeError error) {
  return EngineError(kind, std::string(message), std::make_shared<ResultSetShapeError>(error));
}

EngineError row_limit_error() { return EngineError::limit_exceeded(std::string(kRowLimitExceeded)); }

EngineError byte_limit_error() { return EngineError::limit_exceeded(std::string(kByteLimitExceeded)); }

// The result-size rule of common/result_set.h (base, columns, rows, values) is counted in
// three places on purpose: here for a one-shard read, from SQLite's sizes before a value is
// materialized; in scatter_shard_read.cpp across the shards of a scatter, the base and
// columns once and each row as it arrives; and in scatter_merge.cpp over the merged rows,
// from their values.
bool charge_result_columns(const std::vector<ResultColumn>& columns, std::uint64_t& total,
                           std::uint64_t max_bytes) noexcept {
  // Charges the header of a result: the base once, then 1 + 8 bytes plus the name for each column.
  // Example: columns "a" and "bc" add kResultSetBaseBytes + 10 + 11.
  if (!add_within_limit(total, kResultSetBaseBytes, max_bytes)) return false;
  for (const ResultColumn& column : columns) {
    if (!add_within_limit(total, 1, max_bytes) || !add_within_limit(total, 8, max_bytes) ||
        !add_within_limit(total, column.name.size(), max_bytes)) {
      return false;
    }
  }
  return true;
}

Result<ResultSet> collect_limited_rows(SqliteConnection& connection, SchemaChangeWatch& watch,
                                       SqliteStatement& statement, std::vector<ResultColumn> columns,
                                       std::span<const SqliteBinding> bindings, std::uint64_t max_rows,
                                       std::uint64_t max_bytes) {
  // A limit below the base can never be met, so it fails before any bind or step.
  if (max_bytes < kResultSetBaseBytes) return byte_limit_error();
  std::uint64_t total = 0;
  if (!charge_result_columns(columns, total, max_bytes)) return byte_limit_error();
  QV_RETURN_IF_ERROR(statement.bind_all(bindings));
  // The first step goes through the watch. When the watch reports a re-prepare, the column list
  // and the header charge are rebuilt from the statement as it now stands.
  QV_ASSIGN_OR_RETURN(const SchemaChangeWatch::FirstStep first, watch.first_read_step(connection, statement));
  if (first.reprepared) {
    columns = statement_result_columns(statement);
    total = 0;
    if (!charge_result_columns(columns, total, max_bytes)) return byte_limit_error();
  }

  const std::size_t width = columns.size();
  ResultSet result(std::move(columns));
  // Kept although the columns follow a re-prepare: a row of another width is still refused.
  std::optional<ResultSetShapeError> shape_error;
  sqlite3_stmt* stmt = statement.handle();
  std::uint64_t rows = 0;
  for (bool has_row = first.has_row; has_row;) {
    // Checked before counting, so exactly max_rows rows are accepted: with max_rows 2 a third row
    // fails, and with 0 any row fails.
    if (rows == max_rows) return row_limit_error();
    const std::uint64_t row_index = rows++;
    if (!add_within_limit(total, kRowLogicalBytes, max_bytes)) return byte_limit_error();
    const int row_width = sqlite3_data_count(stmt);
    // Each value is charged 9 bytes plus its payload, taken from SQLite's sizes before anything is
    // copied. Example: a row holding an integer and the text "abc" adds kRowLogicalBytes + 17 +
    // 12.
    for (int c = 0; c < row_width; ++c) {
      if (!add_within_limit(total, 9, max_bytes) ||
          !add_within_limit(total, column_payload_bytes(statement, c), max_bytes)) {
        return byte_limit_error();
      }
    }
    // A row whose width differs from the columns is counted but not stored. After the first such
    // row no further rows are stored, yet stepping continues, so the row and byte limits still
    // apply and their errors take precedence over the shape error.
    if (static_cast<std::size_t>(row_width) != width) {
      if (!shape_error) shape_error.emplace(row_index, width, static_cast<std::uint64_t>(row_width));
    } else if (!shape_error) {
      for (int c = 0; c < row_width; ++c) {
        QV_ASSIGN_OR_RETURN(SqlValue value, sql_value_from_sqlite(statement, c));
        result.push_value(std::move(value));
      }
      result.end_row();
    }
    // Later steps go directly to the statement, not through the watch.
    QV_ASSIGN_OR_RETURN(has_row, statement.step());
  }
  // Only the first mismatching row is reported, with its index, the expected width and the actual
  // width.
  if (shape_error) return shape_error_to_engine_error(ErrorKind::Internal, kShardRowsMismatch, *shape_error);
  return result;
}

Result<CachedStatement> prepare_read_statement(SqliteConnection& connection, SchemaChangeWatch& watch,
                                               std::string_view sql) {
  Result<CachedStatement> statement = connection.prepare_cached(sql, SqlOrigin::User);
  if (!statement.ok()) return watch.check_failure(connection, std::move(statement).error());
  // SQLite's own read-only judgement decides. A writing statement is refused as InvalidQuery
  // kQueryNotReadOnly, after passing through check_failure like a failed prepare.
  if (!(*statement)->readonly()) {
    return watch.check_failure(connection, EngineError::invalid_query(std::string(kQueryNotReadOnly)));
  }
  return statement;
}

std::vector<ResultColumn> statement_result_columns(const SqliteStatement& statement) {
  const int count = statement.column_count();
  std::vector<ResultColumn> columns;
  columns.reserve(static_cast<std::size_t>(count));
  // Names come from column_name, where a missing name becomes an empty string.
  for (int c = 0; c < count; ++c) columns.push_back(ResultColumn{std::string(statement.column_name(c))});
  return columns;
}

Result<ResultSet> run_read_query(SqliteConnection& connection, SchemaChangeWatch& watch, std::string_view sql,
                                 std::span<const SqlValue> params, std::uint64_t max_rows,
                                 std::uint64_t max_bytes) {
  // Parameters are converted before preparing, so a value with no binding fails without touching
  // the cache.
  QV_ASSIGN_OR_RETURN(std::vector<SqliteBinding> bindings, bind_sql_values(params));
  QV_ASSIGN_OR_RETURN(CachedStatement statement, prepare_read_statement(connection, watch, sql));
  // The columns are read from the freshly prepared statement; collect_limited_rows replaces them
  // if the first step re-prepares.
  return collect_limited_rows(connection, watch, *statement, statement_result_columns(*statement), bindings,
                              max_rows, max_bytes);
}

Result<std::uint64_t> execute_bound_statement(SqliteConnection& connection, SchemaChangeWatch& watch,
                                              std::string_view sql, std::span<const SqlValue> params) {
  QV_ASSIGN_OR_RETURN(std::vector<SqliteBinding> bindings, bind_sql_values(params));
  Result<CachedStatement> statement = connection.prepare_cached(sql, SqlOrigin::User);
  if (!statement.ok()) return watch.check_failure(connection, std::move(statement).error());
  // A writing statement that returns columns, such as one with RETURNING, is refused as
  // ExecuteReturnedRows before anything is bound. A read-only statement is let through to
  // execute_write.
  if (!(*statement)->readonly() && (*statement)->column_count() > 0) {
    return watch.check_failure(connection, (*statement)->fail(SqliteAccessError::execute_returned_rows()));
  }
  QV_RETURN_IF_ERROR((*statement)->bind_all(bindings));
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, so a statement
  // that changed nothing would report an older statement's count.
  const sqlite3_int64 total_before = sqlite3_total_changes64(connection.handle());
  QV_ASSIGN_OR_RETURN(std::int64_t changes, watch.execute_write(connection, **statement));
  // Example: if an earlier UPDATE changed 3 rows and this statement changes none, changes still
  // holds 3, but the total is unchanged, so 0 is returned.
  if (sqlite3_total_changes64(connection.handle()) == total_before) return std::uint64_t{0};
  return static_cast<std::uint64_t>(changes);
}

// Returns true for an optional sign, digits with an optional fraction (at least one digit in all),
// and an optional exponent that needs its own digits, with nothing after. Examples: "-1.5e3", ".5"
// and "5." pass; ".", "1e", "+", "" and " 1" fail.
bool is_decimal_literal(std::string_view text) noexcept {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace quorvel
