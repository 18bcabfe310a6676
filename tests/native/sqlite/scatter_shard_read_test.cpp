/*
 * Tests for `run_scatter_shard_read`, which runs one read on one shard and charges its result to a
 * budget shared by every shard of a scatter. Each case makes a share with
 * `new_scatter_read_budget` and passes it to successive reads of the two fixture shards. Row and
 * byte limits therefore apply to the sum over both shards, and the first read records the result
 * columns that later reads must match. Each shard has its own `ScriptedSchemaWatch`, which lets a
 * test make a schema change be rejected. Reads refused for being writes or for bad parameters
 * leave the budget uncharged.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlite/scatter_shard_read.h"
#include "sqlite/statement_execution.h"
#include "support/result_checks.h"
#include "support/scripted_schema_watch.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;

// Two shard files, each with a table t of three rows.
class ScatterShardReadTest : public ::testing::Test {
 protected:
  // Each shard is a new file in the temporary directory, holding t with k 1 to 3 and v 'x', 'y',
  // 'z'.
  void SetUp() override {
    for (int s = 0; s < 2; ++s) {
      Result<SqliteConnection> opened = SqliteConnection::open(
          (dir_ / ("shard" + std::to_string(s) + ".sqlite")).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(opened.ok());
      shards_[s].emplace(std::move(opened).value());
      ASSERT_TRUE(shards_[s]
                      ->execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                                      "INSERT INTO t (v) VALUES ('x'), ('y'), ('z')")
                      .ok());
    }
  }
  // No parameters are bound. The shard's own watch and the shared share are passed through
  // unchanged.
  Result<ResultSet> read(int shard, std::string_view sql, const ScatterReadShare& share) {
    return run_scatter_shard_read(*shards_[shard], watches_[shard], sql, {}, share);
  }

  // Members are destroyed in reverse order, so both connections close before the directory holding
  // their files goes away.
  test_support::TempDir dir_{"quorvel-scatter-read"};
  test_support::ScriptedSchemaWatch watches_[2];
  std::optional<SqliteConnection> shards_[2];
};

// Each case reads shard 0 and then shard 1 under one budget.
TEST_F(ScatterShardReadTest, LimitsHoldOverEveryShardOfTheScatter) {
  struct Case {
    const char* name;
    const char* sql;
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    std::optional<std::string_view> first_error;   // of shard 0
    std::optional<std::string_view> second_error;  // of shard 1
    std::uint64_t rows_after;                      // counted in the budget at the end
  };
  // One row of "SELECT 1 AS a" per shard: 16 + (1 + 8 + 1) once, then 8 + 9 + 8 per row.
  const Case cases[] = {
      {"row limit below the total", "SELECT v FROM t", 5, 1 << 20, std::nullopt, kRowLimitExceeded, 5},
      {"row limit equal to the total", "SELECT v FROM t", 6, 1 << 20, std::nullopt, std::nullopt, 6},
      {"byte limit equal to the total", "SELECT 1 AS a", 10, 76, std::nullopt, std::nullopt, 2},
      {"byte limit one below the total", "SELECT 1 AS a", 10, 75, std::nullopt, kByteLimitExceeded, 1},
      {"byte limit below the base", "SELECT 1 AS a", 10, 15, kByteLimitExceeded, std::nullopt, 0},
      {"byte limit inside the columns", "SELECT 1 AS a", 10, 25, kByteLimitExceeded, std::nullopt, 0},
      {"no row at all", "SELECT v FROM t WHERE 0", 0, 31, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh share per case keeps one case's rows and bytes from counting toward the next.
    const ScatterReadShare share = new_scatter_read_budget(c.max_rows, c.max_bytes);
    Result<ResultSet> first = read(0, c.sql, share);
    // When shard 0 fails, shard 1 is not read, so `rows_after` counts only what shard 0 charged.
    if (c.first_error) {
      EXPECT_TRUE(fails_with(first, ErrorKind::LimitExceeded, *c.first_error));
    } else {
      EXPECT_TRUE(is_ok(first));
      Result<ResultSet> second = read(1, c.sql, share);
      if (c.second_error) {
        EXPECT_TRUE(fails_with(second, ErrorKind::LimitExceeded, *c.second_error));
      } else {
        EXPECT_TRUE(is_ok(second));
      }
    }
    // With the header's numbers, one row costs 16 + 10 the first time and 25 for each row after
    // that, so two rows total 76. A limit of 75 refuses shard 1's row and leaves 1 counted. A
    // limit of 25 fails inside the columns, before any row.
    EXPECT_EQ(share.budget->rows(), c.rows_after);
  }
}

TEST_F(ScatterShardReadTest, BaseAndColumnsAreChargedOnceAndAFailedRowIsNotCounted) {
  // Shard 0 charges 16 + 10 + 25 = 51. Shard 1 would add 25 for its row, making 76 > 75, so it is
  // refused and both the byte and row counts stay where shard 0 left them.
  const ScatterReadShare share = new_scatter_read_budget(10, 75);
  ASSERT_TRUE(is_ok(read(0, "SELECT 1 AS a", share)));
  EXPECT_EQ(share.budget->bytes(), 51u);
  EXPECT_TRUE(fails_with(read(1, "SELECT 1 AS a", share), ErrorKind::LimitExceeded, kByteLimitExceeded));
  EXPECT_EQ(share.budget->bytes(), 51u);
  EXPECT_EQ(share.budget->rows(), 1u);
}

TEST_F(ScatterShardReadTest, ColumnsMustMatchThoseRecordedFirst) {
  // These differ from the recorded single column v by name, by count, and by a different column of
  // the same count.
  const char* const second_reads[] = {"SELECT v AS w FROM t", "SELECT v, k FROM t", "SELECT k FROM t"};
  for (const char* sql : second_reads) {
    SCOPED_TRACE(sql);
    const ScatterReadShare share = new_scatter_read_budget(100, 1 << 20);
    ASSERT_TRUE(is_ok(read(0, "SELECT v FROM t", share)));
    EXPECT_TRUE(fails_with(read(1, sql, share), ErrorKind::Internal, kScatterColumnsInconsistent));
  }
  const ScatterReadShare share = new_scatter_read_budget(100, 1 << 20);
  // The first result is unused. The read is made so that it records the columns.
  Result<ResultSet> first = read(0, "SELECT v FROM t", share);
  Result<ResultSet> second = read(1, "SELECT v FROM t", share);
  ASSERT_TRUE(is_ok(second));
  // Each read returns only its own shard's rows, so the second result has shard 1's three rows
  // ending in 'z'.
  EXPECT_EQ(second->row_count(), 3u);
  EXPECT_EQ(second->row(2)[0], SqlValue(SqlText{"z"}));
}

// Shard 1's cached statement is compiled again at its first step, after another connection
// added a column there: the columns read again are compared with the recorded ones again,
// unless the watch rejects the change first.
TEST_F(ScatterShardReadTest, ColumnsReadAgainAfterARePrepareAreComparedAgain) {
  // A second connection to shard 1's file changes the schema behind the fixture's connection, so
  // the fixture's cached statement is compiled again at its first step.
  Result<SqliteConnection> other = SqliteConnection::open((dir_ / "shard1.sqlite").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.ok());
  const EngineError rejection = EngineError::failed_precondition("the schema moved on");
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected ? "rejected" : "accepted");
    // This first read caches the statement under a budget of its own, so the next read starts from
    // a fresh share.
    ASSERT_TRUE(is_ok(read(1, "SELECT * FROM t", new_scatter_read_budget(100, 1 << 20))));
    // Each pass adds a column with a new name, so shard 1 has changed again before each
    // re-prepare.
    ASSERT_TRUE(other->execute_batch(rejected ? "ALTER TABLE t ADD COLUMN x" : "ALTER TABLE t ADD COLUMN w").ok());
    const ScatterReadShare share = new_scatter_read_budget(100, 1 << 20);
    if (rejected) {
      // With the watch rejecting, the read reports that rejection rather than a column mismatch.
      watches_[1].rejection = rejection;
      EXPECT_TRUE(fails_with(read(1, "SELECT * FROM t", share), rejection.kind(), rejection.diagnostic()));
    } else {
      // Shard 0 records its two columns, while shard 1 now has three, so shard 1's read is refused
      // as inconsistent.
      ASSERT_TRUE(is_ok(read(0, "SELECT * FROM t", share)));
      EXPECT_TRUE(fails_with(read(1, "SELECT * FROM t", share), ErrorKind::Internal, kScatterColumnsInconsistent));
    }
  }
}

TEST_F(ScatterShardReadTest, WritesAndBadParametersAreRefusedBeforeAnythingIsCharged) {
  const ScatterReadShare share = new_scatter_read_budget(100, 1 << 20);
  EXPECT_TRUE(fails_with(read(0, "DELETE FROM t", share), ErrorKind::InvalidQuery, kQueryNotReadOnly));
  const std::vector<SqlValue> decimal = {SqlValue(SqlDecimal{"1.5"})};
  // A decimal parameter has no lossless binding, so the read fails as Unsupported.
  EXPECT_TRUE(fails_with(run_scatter_shard_read(*shards_[0], watches_[0], "SELECT ?1", decimal, share),
                         ErrorKind::Unsupported, "decimal value 1.5 has no lossless SQLite binding"));
  // Neither refusal charged the budget.
  EXPECT_EQ(share.budget->bytes(), 0u);
}

}  // namespace
}  // namespace quorvel
