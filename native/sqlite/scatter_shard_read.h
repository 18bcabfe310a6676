// One shard's read of a scatter query, and the budget that holds the whole scatter to one
// row limit and one logical byte limit. A ScatterReadBudget is shared by every shard read of
// one scatter (each on its own blocking thread); its mutex guards the recorded columns and
// both totals and is held only to register columns or to charge one row, never while
// SQLite runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/sql_value.h"
#include "sqlite/schema_change_watch.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

inline constexpr std::string_view kScatterColumnsInconsistent = "scatter query returned inconsistent column metadata";

class ScatterReadBudget {
 public:
  ScatterReadBudget() = default;
  ScatterReadBudget(const ScatterReadBudget&) = delete;
  ScatterReadBudget& operator=(const ScatterReadBudget&) = delete;

  // The first read records its columns and charges the result's base and the columns once;
  // every later call must bring the same columns (Internal otherwise), the recording
  // read's own included.
  Status register_columns(const std::vector<ResultColumn>& columns, std::uint64_t max_bytes);
  // Charges one row of `row_bytes` logical bytes. The row that would pass a limit fails and
  // leaves the totals as they were.
  Status charge_row(std::uint64_t row_bytes, std::uint64_t max_rows, std::uint64_t max_bytes);

  std::uint64_t rows() const;
  std::uint64_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<ResultColumn>> columns_;
  std::uint64_t rows_ = 0;
  std::uint64_t bytes_ = 0;
};

// The budget with the request's limits beside it; every shard read gets a copy.
struct ScatterReadShare {
  std::shared_ptr<ScatterReadBudget> budget;
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
};

ScatterReadShare new_scatter_read_budget(std::uint64_t max_rows, std::uint64_t max_bytes);

// Reads one shard as run_read_query does (user SQL, read-only, under the connection's schema
// change watch), but charges the columns and every row to the shared budget, so the first
// row on any shard that would carry the scatter past a limit fails it. Columns read again
// after a re-prepare at the first step are compared with the recorded ones again.
Result<ResultSet> run_scatter_shard_read(SqliteConnection& connection, SchemaChangeWatch& watch,
                                         std::string_view sql, std::span<const SqlValue> params,
                                         const ScatterReadShare& share);

}  // namespace quorvel
