/*
 * Runs one shard's part of a scatter read and charges its columns and rows to a budget that all
 * shards share under one mutex. A shard read converts the parameters, prepares the statement under
 * the schema watch, registers the columns, binds, and takes the first step. If SQLite re-prepared
 * during that step it registers the columns again, and it then charges each row before collecting
 * it. The first shard to register fixes the columns, and every other shard must match them.
 */
#include "sqlite/scatter_shard_read.h"

#include <sqlite3.h>

#include <limits>
#include <string>

#include "sqlite/statement_execution.h"

namespace quorvel {

namespace {

// Columns match only when the counts are equal and, position by position, the names and types are
// equal.
bool same_columns(const std::vector<ResultColumn>& a, const std::vector<ResultColumn>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type) return false;
  }
  return true;
}

// The result-size rule, counted as statement_execution.cpp counts a one-shard read but over
// the whole scatter: the base and columns once (register_columns), each row on any shard as
// it arrives (charge_row). scatter_merge.cpp counts the merged rows again from their values.
//
// The logical size of the current row: 8, plus 9 and the payload per value; saturates, so
// an overflow exceeds any limit.
std::uint64_t current_row_bytes(const SqliteStatement& statement, int width) noexcept {
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = kRowLogicalBytes;
  for (int c = 0; c < width; ++c) {
    // With kRowLogicalBytes as the base, two values with payloads 8 and 5 add 17 and 14. Once a
    // sum would pass the maximum, the saturated value is returned, which no limit admits.
    if (!add_within_limit(total, 9 + column_payload_bytes(statement, c), kSaturated)) return kSaturated;
  }
  return total;
}

}  // namespace

Status ScatterReadBudget::register_columns(const std::vector<ResultColumn>& columns, std::uint64_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (columns_) {
    if (!same_columns(*columns_, columns)) return EngineError::internal(std::string(kScatterColumnsInconsistent));
    return ok_status();
  }
  // Charged on a copy, so a refused registration leaves bytes_ and columns_ unset for the next
  // caller.
  std::uint64_t total = bytes_;
  if (!charge_result_columns(columns, total, max_bytes)) return byte_limit_error();
  bytes_ = total;
  columns_.emplace(columns);
  return ok_status();
}

Status ScatterReadBudget::charge_row(std::uint64_t row_bytes, std::uint64_t max_rows, std::uint64_t max_bytes) {
  std::lock_guard lock(mutex_);
  // Rows are checked first: with max_rows 2 the third row fails whatever its size, and max_rows 0
  // refuses the first row.
  if (rows_ >= max_rows) return row_limit_error();
  std::uint64_t total = bytes_;
  if (!add_within_limit(total, row_bytes, max_bytes)) return byte_limit_error();
  ++rows_;
  bytes_ = total;
  return ok_status();
}

std::uint64_t ScatterReadBudget::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

std::uint64_t ScatterReadBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

ScatterReadShare new_scatter_read_budget(std::uint64_t max_rows, std::uint64_t max_bytes) {
  return ScatterReadShare{std::make_shared<ScatterReadBudget>(), max_rows, max_bytes};
}

Result<ResultSet> run_scatter_shard_read(SqliteConnection& connection, SchemaChangeWatch& watch,
                                         std::string_view sql, std::span<const SqlValue> params,
                                         const ScatterReadShare& share) {
  // Parameters are converted before anything is prepared, so a value that cannot be bound fails
  // before any statement exists.
  QV_ASSIGN_OR_RETURN(std::vector<SqliteBinding> bindings, bind_sql_values(params));
  QV_ASSIGN_OR_RETURN(CachedStatement statement, prepare_read_statement(connection, watch, sql));
  std::vector<ResultColumn> columns = statement_result_columns(*statement);
  QV_RETURN_IF_ERROR(share.budget->register_columns(columns, share.max_bytes));
  QV_RETURN_IF_ERROR(statement->bind_all(bindings));
  QV_ASSIGN_OR_RETURN(const SchemaChangeWatch::FirstStep first, watch.first_read_step(connection, *statement));
  if (first.reprepared) {
    columns = statement_result_columns(*statement);
    QV_RETURN_IF_ERROR(share.budget->register_columns(columns, share.max_bytes));
  }

  const std::size_t width = columns.size();
  ResultSet result(std::move(columns));
  // Kept although the columns follow a re-prepare: a row of another width is still refused.
  std::optional<ResultSetShapeError> shape_error;
  std::uint64_t rows = 0;
  for (bool has_row = first.has_row; has_row;) {
    // sqlite3_data_count gives the width of the row now pending, which is compared with the
    // columns read from the prepared statement.
    const int row_width = sqlite3_data_count(statement->handle());
    QV_RETURN_IF_ERROR(
        share.budget->charge_row(current_row_bytes(*statement, row_width), share.max_rows, share.max_bytes));
    const std::uint64_t row_index = rows++;
    if (static_cast<std::size_t>(row_width) != width) {
      // Only the first mismatch is recorded; later rows are stepped and charged but no longer
      // collected.
      if (!shape_error) shape_error.emplace(row_index, width, static_cast<std::uint64_t>(row_width));
    } else if (!shape_error) {
      for (int c = 0; c < row_width; ++c) {
        QV_ASSIGN_OR_RETURN(SqlValue value, sql_value_from_sqlite(*statement, c));
        result.push_value(std::move(value));
      }
      result.end_row();
    }
    QV_ASSIGN_OR_RETURN(has_row, statement->step());
  }
  if (shape_error) return shape_error_to_engine_error(ErrorKind::Internal, kShardRowsMismatch, *shape_error);
  return result;
}

}  // namespace quorvel
