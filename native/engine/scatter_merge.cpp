#include "engine/scatter_merge.h"

#include <algorithm>
#include <string>

#include "sqlite/statement_execution.h"

namespace quorvel {

namespace {

bool same_columns(const ResultSet& a, const ResultSet& b) noexcept {
  if (a.column_count() != b.column_count()) return false;
  for (std::size_t i = 0; i < a.column_count(); ++i) {
    const ResultColumn& x = a.columns()[i];
    const ResultColumn& y = b.columns()[i];
    if (x.name != y.name || x.type != y.type) return false;
  }
  return true;
}

// The limits over the concatenation, in the order a single read counts them: the base and
// the first result's columns, then row by row the row test, the row and each value. The
// third count of the result-size rule, on purpose: statement_execution.cpp counts a one-shard
// read and scatter_shard_read.cpp each shard of a scatter as it is read, from SQLite's sizes;
// this one counts the merged rows from their values.
Status check_merged_limits(const std::vector<ScatterShardResult>& results, std::uint64_t max_rows,
                           std::uint64_t max_bytes) {
  if (max_bytes < kResultSetBaseBytes) return byte_limit_error();
  if (results.empty()) return ok_status();
  std::uint64_t total = kResultSetBaseBytes;
  for (const ResultColumn& column : results.front().result.columns()) {
    if (!add_within_limit(total, 1, max_bytes) || !add_within_limit(total, 8, max_bytes) ||
        !add_within_limit(total, column.name.size(), max_bytes)) {
      return byte_limit_error();
    }
  }
  std::uint64_t rows = 0;
  for (const ScatterShardResult& shard : results) {
    const ResultSet& result = shard.result;
    for (std::size_t r = 0; r < result.row_count(); ++r) {
      if (rows == max_rows) return row_limit_error();
      ++rows;
      if (!add_within_limit(total, kRowLogicalBytes, max_bytes)) return byte_limit_error();
      for (const SqlValue& value : result.row(r)) {
        if (!add_within_limit(total, 9, max_bytes) ||
            !add_within_limit(total, sql_value_payload_size(value), max_bytes)) {
          return byte_limit_error();
        }
      }
    }
  }
  return ok_status();
}

}  // namespace

Result<ResultSet> merge_scatter_results(std::vector<ScatterShardResult> results, std::uint64_t max_rows,
                                        std::uint64_t max_bytes) {
  std::stable_sort(results.begin(), results.end(),
                   [](const ScatterShardResult& a, const ScatterShardResult& b) { return a.shard < b.shard; });
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (results[i].shard == results[i - 1].shard) {
      return EngineError::internal("scatter query returned more than one result for shard " +
                                   std::to_string(results[i].shard));
    }
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (!same_columns(results[i].result, results.front().result)) {
      return EngineError::internal("scatter query returned column metadata on shard " +
                                   std::to_string(results[i].shard) + " that differs from shard " +
                                   std::to_string(results.front().shard));
    }
  }
  QV_RETURN_IF_ERROR(check_merged_limits(results, max_rows, max_bytes));
  if (results.empty()) return ResultSet();

  // Every result has the first one's width, so whole rows are appended by moving values.
  ResultSet merged = std::move(results.front().result);
  std::size_t total_rows = merged.row_count();
  for (std::size_t i = 1; i < results.size(); ++i) total_rows += results[i].result.row_count();
  merged.reserve_rows(total_rows);
  for (std::size_t i = 1; i < results.size(); ++i) {
    ResultSet& part = results[i].result;
    for (SqlValue& value : part.values()) merged.push_value(std::move(value));
    for (std::size_t r = 0; r < part.row_count(); ++r) merged.end_row();
  }
  return merged;
}

}  // namespace quorvel
