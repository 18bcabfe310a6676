/*
 * Tests merge_scatter_results, which joins per-shard result sets into one. The tests pin down how
 * rows are ordered whatever order the inputs arrive in, how the row and byte limits apply to the
 * joined result, the Internal errors for a repeated shard or for columns that differ, and what an
 * empty input gives. shard_rows builds a one-column integer result for a shard, and column_values
 * reads the first column back as integers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scatter_merge.h"
#include "sqlite/statement_execution.h"
#include "support/result_checks.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;

// A shard result of one column `name` whose rows hold the given integers.
ScatterShardResult shard_rows(ShardIndex shard, std::vector<std::int64_t> values, std::string name = "a") {
  // The column name defaults to "a" so that results from different shards match unless a test
  // renames them.
  ResultSet result(std::vector<ResultColumn>{ResultColumn{std::move(name)}});
  for (std::int64_t value : values) result.append_row({SqlValue(value)});
  return ScatterShardResult{shard, std::move(result)};
}

std::vector<std::int64_t> column_values(const ResultSet& result) {
  std::vector<std::int64_t> values;
  // std::get throws if a cell is not an int64, so this helper only fits results built by
  // shard_rows.
  for (std::size_t r = 0; r < result.row_count(); ++r) values.push_back(std::get<std::int64_t>(result.row(r)[0]));
  return values;
}

TEST(ScatterMergeTest, RowsComeShardByShardInAscendingOrder) {
  std::vector<ScatterShardResult> results;
  // Shards arrive as 5, 0, 3, 2, and shard 3 is empty. Ascending merge order gives 1, then 20, 21,
  // 22, then 50, 51, and shard 3 adds nothing.
  results.push_back(shard_rows(5, {50, 51}));
  results.push_back(shard_rows(0, {1}));
  results.push_back(shard_rows(3, {}));
  results.push_back(shard_rows(2, {20, 21, 22}));
  // The limits of 100 rows and 1 MiB are far above this data, so only ordering and columns are
  // checked.
  Result<ResultSet> merged = merge_scatter_results(std::move(results), 100, 1 << 20);
  ASSERT_TRUE(is_ok(merged));
  EXPECT_EQ(column_values(*merged), (std::vector<std::int64_t>{1, 20, 21, 22, 50, 51}));
  ASSERT_EQ(merged->column_count(), 1u);
  EXPECT_EQ(merged->columns()[0].name, "a");
}

TEST(ScatterMergeTest, LimitsHoldOverTheConcatenationExactlyAtTheBoundary) {
  // Two shards of one row of column a: 16 + 10 + 2 x (8 + 9 + 8) = 76 bytes.
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    std::optional<std::string_view> error;
  };
  // 76 bytes fits exactly and 75 fails. A one-row limit fails with two rows. 15 is below the
  // 16-byte base of any result, and 25 is below the 16 + 10 = 26 bytes for base plus column, so
  // both fail before any row counts.
  const Case cases[] = {
      {2, 76, std::nullopt}, {2, 75, kByteLimitExceeded}, {1, 76, kRowLimitExceeded},
      {2, 15, kByteLimitExceeded}, {2, 25, kByteLimitExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_rows) + " rows, " + std::to_string(c.max_bytes) + " bytes");
    std::vector<ScatterShardResult> results;
    results.push_back(shard_rows(1, {7}));
    results.push_back(shard_rows(0, {6}));
    Result<ResultSet> merged = merge_scatter_results(std::move(results), c.max_rows, c.max_bytes);
    if (c.error) {
      EXPECT_TRUE(fails_with(merged, ErrorKind::LimitExceeded, *c.error));
    } else {
      ASSERT_TRUE(is_ok(merged));
      // On success the merged size equals the 76-byte limit exactly, which shows the limit is
      // measured on the whole join and not per shard.
      EXPECT_EQ(result_set_logical_bytes(*merged), c.max_bytes);
    }
  }
}

TEST(ScatterMergeTest, ResultsThatDoNotFitTogetherAreRefused) {
  std::vector<ScatterShardResult> duplicated;
  duplicated.push_back(shard_rows(4, {1}));
  duplicated.push_back(shard_rows(4, {2}));
  EXPECT_TRUE(fails_with(merge_scatter_results(std::move(duplicated), 100, 1 << 20), ErrorKind::Internal,
                         "scatter query returned more than one result for shard 4"));

  // Shard 2 is the lowest index, so the error names it as the reference. The mismatch is reported
  // on shard 9 even though shard 9 came first in the input.
  std::vector<ScatterShardResult> renamed;
  renamed.push_back(shard_rows(9, {1}, "b"));
  renamed.push_back(shard_rows(2, {1}));
  renamed.push_back(shard_rows(6, {1}));
  EXPECT_TRUE(fails_with(merge_scatter_results(std::move(renamed), 100, 1 << 20), ErrorKind::Internal,
                         "scatter query returned column metadata on shard 9 that differs from shard 2"));

  std::vector<ScatterShardResult> widened;
  widened.push_back(shard_rows(0, {1}));
  // A row-less result with two columns differs from shard 0 in its column count, and the merge
  // reports this as different metadata.
  widened.push_back(ScatterShardResult{1, ResultSet(std::vector<ResultColumn>{{"a"}, {"b"}})});
  EXPECT_TRUE(fails_with(merge_scatter_results(std::move(widened), 100, 1 << 20), ErrorKind::Internal,
                         "scatter query returned column metadata on shard 1 that differs from shard 0"));
}

TEST(ScatterMergeTest, NoResultGivesAnEmptyResultUnlessTheByteLimitIsBelowTheBase) {
  // With no input, the result has no columns and no rows and costs only the 16-byte base. A limit
  // of 16 passes and 15 fails. A row limit of 0 is met.
  Result<ResultSet> empty = merge_scatter_results({}, 0, 16);
  ASSERT_TRUE(is_ok(empty));
  EXPECT_EQ(empty->column_count(), 0u);
  EXPECT_EQ(empty->row_count(), 0u);
  EXPECT_TRUE(fails_with(merge_scatter_results({}, 0, 15), ErrorKind::LimitExceeded, kByteLimitExceeded));

  std::vector<ScatterShardResult> no_rows;
  no_rows.push_back(shard_rows(3, {}));
  no_rows.push_back(shard_rows(1, {}, "a"));
  // Two row-less shards give one column and no rows. Its cost is 16 + 10 = 26, exactly the limit.
  Result<ResultSet> columns_only = merge_scatter_results(std::move(no_rows), 0, 26);
  ASSERT_TRUE(is_ok(columns_only));
  EXPECT_EQ(columns_only->column_count(), 1u);
  EXPECT_EQ(columns_only->row_count(), 0u);
}

}  // namespace
}  // namespace quorvel
