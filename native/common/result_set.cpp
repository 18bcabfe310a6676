/*
 * Appends checked rows and sums a result's logical byte size from the header's per-column, per-row
 * and per-value costs.
 */
#include "common/result_set.h"

#include "common/invariant.h"

namespace quorvel {

void ResultSet::append_row(std::vector<SqlValue>&& row_values) {
  // A wrong width would misalign every later row in the flat vector, so it throws instead.
  if (row_values.size() != columns_.size()) {
    throw InvariantFailure("result row width differs from the column count");
  }
  for (SqlValue& value : row_values) values_.push_back(std::move(value));
  ++row_count_;
}

std::uint64_t result_set_logical_bytes(const ResultSet& result) noexcept {
  std::uint64_t total = kResultSetBaseBytes;
  for (const ResultColumn& column : result.columns()) total += column_logical_bytes(column);
  total += kRowLogicalBytes * result.row_count();
  for (const SqlValue& value : result.values()) total += value_logical_bytes(value);
  return total;
}

}  // namespace quorvel
