// ResultSet: result columns (name, type byte) and rows of SqlValue, stored row-major
// in one flat vector. Built by one thread, then moved; no internal locking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/sql_value.h"

namespace quorvel {

// Every column read from SQLite has type 0 (unknown).
enum class ColumnType : std::uint8_t { Unknown = 0 };

struct ResultColumn {
  std::string name;
  ColumnType type = ColumnType::Unknown;
};

class ResultSet {
 public:
  ResultSet() = default;
  explicit ResultSet(std::vector<ResultColumn> columns) : columns_(std::move(columns)) {}

  const std::vector<ResultColumn>& columns() const noexcept { return columns_; }
  std::size_t column_count() const noexcept { return columns_.size(); }
  std::size_t row_count() const noexcept { return row_count_; }

  std::span<const SqlValue> row(std::size_t index) const {
    return {values_.data() + index * columns_.size(), columns_.size()};
  }
  std::span<SqlValue> row(std::size_t index) {
    return {values_.data() + index * columns_.size(), columns_.size()};
  }
  // Appends one row; the caller supplies exactly column_count() values.
  void append_row(std::vector<SqlValue>&& row_values);
  // Appends a value to the row being built; finish it with end_row().
  void push_value(SqlValue&& value) { values_.push_back(std::move(value)); }
  void end_row() { ++row_count_; }
  void reserve_rows(std::size_t rows) { values_.reserve(rows * columns_.size()); }
  std::vector<SqlValue>& values() noexcept { return values_; }
  const std::vector<SqlValue>& values() const noexcept { return values_; }

 private:
  std::vector<ResultColumn> columns_;
  std::vector<SqlValue> values_;
  std::size_t row_count_ = 0;
};

// Logical byte size: 16, plus 1 + 8 + name length per column, 8 per row,
// 9 + payload per value.
inline constexpr std::uint64_t kResultSetBaseBytes = 16;
inline std::uint64_t column_logical_bytes(const ResultColumn& column) noexcept {
  return 1 + 8 + column.name.size();
}
inline constexpr std::uint64_t kRowLogicalBytes = 8;
inline std::uint64_t value_logical_bytes(const SqlValue& value) noexcept {
  return 9 + sql_value_payload_size(value);
}
std::uint64_t result_set_logical_bytes(const ResultSet& result) noexcept;

// Adds `amount` to a running logical size kept at or below `limit`; false, changing
// nothing, when the sum would exceed the limit (an overflow counts as exceeding it).
inline bool add_within_limit(std::uint64_t& total, std::uint64_t amount, std::uint64_t limit) noexcept {
  if (total > limit || amount > limit - total) return false;
  total += amount;
  return true;
}

}  // namespace quorvel
