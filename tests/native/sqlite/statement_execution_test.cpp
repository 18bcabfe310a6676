/*
 * Runs the SQLite execution layer against a file database in a temporary directory: read queries
 * with row and byte limits, statements run for their change count, value binding, and row
 * collection from a prepared statement. Each test gets a fresh fixture whose connection already
 * holds table t, with an INTEGER PRIMARY KEY k and a UNIQUE text column v. Every call passes the
 * same scripted schema watch. The byte figures in the comments are the logical sizes that
 * result_set_logical_bytes reports, and the limit tests pair the exact size with one byte less.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "sqlite/statement_execution.h"
#include "support/result_checks.h"
#include "support/scripted_schema_watch.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

class ExecutionDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // open() throws rather than returning an error, so a database that cannot be opened fails
    // SetUp before table t is created.
    conn_.emplace(open());
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT UNIQUE)").ok());
  }
  // Closes the connection explicitly at the end of each test, before the fixture's temporary
  // directory goes away.
  void TearDown() override { conn_.reset(); }
  SqliteConnection open() {
    Result<SqliteConnection> opened = SqliteConnection::open(path_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened.ok()) throw std::runtime_error(opened.error().diagnostic());
    return std::move(opened).value();
  }
  // The defaults allow 1000 rows and 1 << 20 (1048576) logical bytes, far above anything these
  // tests return, so only tests that pass their own limits can hit them.
  Result<ResultSet> query(std::string_view sql, std::vector<SqlValue> params = {},
                          std::uint64_t max_rows = 1000, std::uint64_t max_bytes = 1 << 20) {
    return run_read_query(*conn_, watch_, sql, params, max_rows, max_bytes);
  }
  Result<std::uint64_t> execute(std::string_view sql, std::vector<SqlValue> params = {}) {
    return execute_bound_statement(*conn_, watch_, sql, params);
  }
  // Reads the single count(*) value as an int64. It is used after refused statements to show that
  // nothing was written.
  std::int64_t count_rows() {
    Result<ResultSet> rows = query("SELECT count(*) FROM t");
    return std::get<std::int64_t>(rows->row(0)[0]);
  }

  // dir_ must stay declared before path_, whose initializer reads it, because members are built in
  // declaration order.
  test_support::TempDir dir_{"quorvel-execution"};
  const std::filesystem::path path_ = dir_ / "execution.sqlite";
  test_support::ScriptedSchemaWatch watch_;
  // Held in an optional so the connection can be opened in SetUp, where a failure is reported by
  // the test framework, and closed in TearDown.
  std::optional<SqliteConnection> conn_;
};

using test_support::expect_error;

TEST_F(ExecutionDb, LogicalSizeAndRowLimitBoundaries) {
  // 16 + (1 + 8 + 1) + 8 + (9 + 8) = 51
  Result<ResultSet> fits = query("SELECT 1 AS a", {}, 1, 51);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(result_set_logical_bytes(*fits), 51u);
  // One byte under the 51 that fits is refused, and a row limit of 0 refuses the same one-row
  // result.
  expect_error(query("SELECT 1 AS a", {}, 1, 50), ErrorKind::LimitExceeded, kByteLimitExceeded);
  expect_error(query("SELECT 1 AS a", {}, 0, 51), ErrorKind::LimitExceeded, kRowLimitExceeded);
  // A row limit of 0 still admits a result with no rows, and the column metadata is kept even
  // though no row was read.
  Result<ResultSet> empty = query("SELECT 1 AS a WHERE 0", {}, 0, 51);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->row_count(), 0u);
  ASSERT_EQ(empty->column_count(), 1u);
  EXPECT_EQ(empty->columns()[0].name, "a");
}

TEST_F(ExecutionDb, ReadOnlyCheckPrecedesTheByteLimit) {
  // 15 bytes cannot hold even SELECT 1, yet DELETE under the same limit reports that it is not
  // read-only, so the read-only check comes first.
  expect_error(query("SELECT 1", {}, 1, 15), ErrorKind::LimitExceeded, kByteLimitExceeded);
  expect_error(query("DELETE FROM t", {}, 1, 15), ErrorKind::InvalidQuery, kQueryNotReadOnly);
  // Too few bound values is an InvalidArgument whose message names both counts.
  expect_error(query("SELECT ?1, ?2", {SqlValue(std::int64_t{1})}), ErrorKind::InvalidArgument,
               "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST_F(ExecutionDb, ValuesReadBackByStorageClass) {
  // One column per storage class, plus empty text and an empty blob, each compared against its own
  // expected kind.
  Result<ResultSet> rows = query("SELECT NULL, 7, 2.5, 'é', CAST(x'ff41' AS TEXT), x'0001', '', x''");
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  auto row = rows->row(0);
  EXPECT_EQ(row[0], SqlValue(SqlNull{}));
  EXPECT_EQ(row[1], SqlValue(std::int64_t{7}));
  EXPECT_EQ(row[2], SqlValue(2.5));
  EXPECT_EQ(row[3], SqlValue(SqlText{"é"}));
  // Text whose bytes are not valid UTF-8 comes back as SqlNonUtf8Text rather than SqlText.
  EXPECT_EQ(row[4], SqlValue(SqlNonUtf8Text{"\xff" "A"}));
  EXPECT_EQ(row[5], SqlValue(SqlBinary{std::string("\0\1", 2)}));
  EXPECT_EQ(row[6], SqlValue(SqlText{""}));
  EXPECT_EQ(row[7], SqlValue(SqlBinary{""}));
}

TEST_F(ExecutionDb, BindingRules) {
  // An unsigned value equal to the int64 maximum is still bindable; the value one above it is
  // refused below.
  const std::uint64_t max_signed = std::numeric_limits<std::int64_t>::max();
  Result<ResultSet> bound = query("SELECT ?1, typeof(?2), typeof(?3), typeof(?4), ?5, ?6",
                                  {SqlValue(max_signed), SqlValue(SqlText{""}), SqlValue(SqlBinary{""}),
                                   SqlValue(std::numeric_limits<double>::infinity()), SqlValue(true),
                                   SqlValue(false)});
  ASSERT_TRUE(bound.ok()) << bound.error().debug();
  auto row = bound->row(0);
  EXPECT_EQ(row[0], SqlValue(static_cast<std::int64_t>(max_signed)));
  EXPECT_EQ(row[1], SqlValue(SqlText{"text"}));
  EXPECT_EQ(row[2], SqlValue(SqlText{"blob"}));
  EXPECT_EQ(row[3], SqlValue(SqlText{"real"}));
  // Booleans bind as the integers 1 and 0.
  EXPECT_EQ(row[4], SqlValue(std::int64_t{1}));
  EXPECT_EQ(row[5], SqlValue(std::int64_t{0}));

  struct Refused {
    SqlValue value;
    ErrorKind kind;
    const char* message;
  };
  const Refused refused[] = {
      {SqlValue(max_signed + 1), ErrorKind::NumericOutOfRange,
       "unsigned integer 9223372036854775808 exceeds SQLite INTEGER range"},
      {SqlValue(std::nan("")), ErrorKind::Unsupported,
       "NaN has no lossless SQLite binding because SQLite converts it to NULL"},
      {SqlValue(SqlDecimal{"1.25"}), ErrorKind::Unsupported, "decimal value 1.25 has no lossless SQLite binding"},
      {SqlValue(SqlNonUtf8Text{"\xff"}), ErrorKind::InvalidTextEncoding,
       "non-UTF-8 text has no lossless SQLite binding"},
  };
  // Each refused value fails both in bind_sql_value alone and through execute, with the same kind
  // and message.
  for (const Refused& r : refused) {
    expect_error(bind_sql_value(r.value), r.kind, r.message);
    // Refused before anything is prepared: even invalid SQL reports the value.
    expect_error(execute("NOT SQL", {r.value}), r.kind, r.message);
  }
  // The range refusal also carries an underlying source error.
  EXPECT_NE(bind_sql_value(SqlValue(max_signed + 1)).error().source(), nullptr);
}

TEST_F(ExecutionDb, ExecuteCountsOnlyThisStatementsChanges) {
  Result<std::uint64_t> inserted = execute("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')");
  ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
  // The three-row insert reports 3, one for each inserted row.
  EXPECT_EQ(*inserted, 3u);
  // SQLite's changes count still says 3 here; nothing moved, so 0 is reported.
  EXPECT_EQ(*execute("UPDATE t SET v = 'z' WHERE k = 99"), 0u);
  // A schema statement reports 0 changes.
  EXPECT_EQ(*execute("CREATE TEMP TABLE scratch (x)"), 0u);
  // Rows k = 1 and k = 2 match k <= 2, so 2 of the 3 rows change.
  EXPECT_EQ(*execute("UPDATE t SET v = v || '!' WHERE k <= ?1", {SqlValue(std::int64_t{2})}), 2u);
}

TEST_F(ExecutionDb, ExecuteRefusals) {
  ASSERT_TRUE(execute("INSERT INTO t (v) VALUES ('a')").ok());
  // A writing statement with result columns never writes.
  expect_error(execute("INSERT INTO t (v) VALUES ('b') RETURNING k"), ErrorKind::InvalidQuery,
               "Execute returned results - did you mean to call query?");
  EXPECT_EQ(count_rows(), 1);
  expect_error(execute("SELECT 1"), ErrorKind::InvalidQuery,
               "Execute returned results - did you mean to call query?");
  // A statement with result columns that yields no row is accepted and reports 0 changes.
  EXPECT_EQ(*execute("SELECT 1 WHERE 0"), 0u);
  // The count mismatch is refused before the insert runs, so the table still has one row.
  expect_error(execute("INSERT INTO t (k, v) VALUES (?1, ?2)", {SqlValue(std::int64_t{5})}),
               ErrorKind::InvalidArgument, "Wrong number of parameters passed to query. Got 1, needed 2");
  EXPECT_EQ(count_rows(), 1);
  // 'a' is already in the UNIQUE column v, so the constraint failure maps to UniqueViolation.
  Result<std::uint64_t> duplicate = execute("INSERT INTO t (v) VALUES ('a')");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::UniqueViolation);
  // The cached statement is reusable after its failure.
  EXPECT_EQ(*execute("INSERT INTO t (v) VALUES (?1)", {SqlValue(SqlText{"x"})}), 1u);
  // The same statement text run again with a new bound value also inserts one row.
  EXPECT_EQ(*execute("INSERT INTO t (v) VALUES (?1)", {SqlValue(SqlText{"y"})}), 1u);
}

TEST_F(ExecutionDb, RowsWiderThanTheirMetadataAreAShapeError) {
  // Written through execute_batch, so the table has one row carrying two values, k and v.
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO t (v) VALUES ('a')").ok());
  Result<SqliteStatement> statement = conn_->prepare("SELECT * FROM t", SqlOrigin::User);
  ASSERT_TRUE(statement.ok());
  // Only the first column's metadata is passed, while each row of SELECT * carries both values.
  std::vector<ResultColumn> columns{{std::string(statement->column_name(0))}};
  Result<ResultSet> rows = collect_limited_rows(*conn_, watch_, *statement, std::move(columns), {}, 10, 1 << 20);
  expect_error(rows, ErrorKind::Internal, kShardRowsMismatch);
  // The source names the row index and both counts.
  ASSERT_NE(rows.error().source(), nullptr);
  EXPECT_EQ(rows.error().source()->display(), "row 0 has 2 values but the result set has 1 columns");
}

// Another connection adds a column after the columns were read; the first step compiles the
// statement again. Accepted by the watch, the result carries the new columns, charged anew:
// 16 + 3 * (1 + 8 + 1) for the columns, 8 + (9 + 8) + (9 + 1) + (9 + 0) for the row.
TEST_F(ExecutionDb, ColumnsAreReadAgainAfterARePrepareAtTheFirstStep) {
  // A second connection to the same file, so its ALTER TABLE changes the schema behind the first
  // connection's prepared statement.
  SqliteConnection other = open();
  for (std::uint64_t max_bytes : {90, 89}) {
    // Each limit gets its own table, so the column added in the first pass does not affect the
    // second.
    const std::string table = "u" + std::to_string(max_bytes);
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE " + table + " (k INTEGER PRIMARY KEY, v TEXT);" +
                                     "INSERT INTO " + table + " (v) VALUES ('a')")
                    .ok());
    Result<SqliteStatement> statement = conn_->prepare("SELECT * FROM " + table, SqlOrigin::User);
    ASSERT_TRUE(statement.ok());
    // The columns are read before the ALTER, so they list only k and v.
    std::vector<ResultColumn> columns = statement_result_columns(*statement);
    ASSERT_EQ(columns.size(), 2u);
    ASSERT_TRUE(other.execute_batch("ALTER TABLE " + table + " ADD COLUMN w").ok());
    Result<ResultSet> rows = collect_limited_rows(*conn_, watch_, *statement, std::move(columns), {}, 10, max_bytes);
    // 90 is exactly the recharged size from the comment above; 89 is one byte short of it.
    if (max_bytes == 90) {
      ASSERT_TRUE(rows.ok()) << rows.error().debug();
      ASSERT_EQ(rows->column_count(), 3u);
      EXPECT_EQ(rows->columns()[2].name, "w");
      EXPECT_EQ(result_set_logical_bytes(*rows), 90u);
    } else {
      expect_error(rows, ErrorKind::LimitExceeded, kByteLimitExceeded);
    }
  }
}

TEST(DecimalLiteral, AcceptsOnlyPlainDecimalText) {
  for (const char* ok : {"5.", ".5", "-1.25E+3", "0", "+7", "1e9", "12.34e-2"}) {
    EXPECT_TRUE(is_decimal_literal(ok)) << ok;
  }
  for (const char* bad : {"", "+", ".", "1e", "1e+", "NaN", "Infinity", " 1", "1.2.3", "1 ", "0x10"}) {
    EXPECT_FALSE(is_decimal_literal(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel
