#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "sqlite/pragma_access.h"
#include "sqlite/schema_rows.h"
#include "sqlite/single_row_query.h"
#include "sqlite/text_column.h"
#include "support/plain_connection.h"
#include "support/result_checks.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test_support::is_ok;
using test_support::open_plain_connection;

// A failed prepare throws `InvariantFailure` with the error's debug text, so a test stops at a
// broken fixture query instead of stepping an unusable statement.
SqliteStatement prepare(SqliteConnection& connection, std::string_view sql) {
  Result<SqliteStatement> statement = connection.prepare(sql);
  if (!statement.ok()) throw InvariantFailure(statement.error().debug());
  return std::move(statement).value();
}

TEST(PragmaAccess, StatementTexts) {
  // Integer values are written bare, and text values in single quotes with embedded quotes
  // doubled.
  EXPECT_EQ(pragma_set_sql("user_version", 7), "PRAGMA user_version=7");
  EXPECT_EQ(pragma_set_sql("application_id", -5), "PRAGMA application_id=-5");
  EXPECT_EQ(pragma_set_sql("journal_mode", "WAL"), "PRAGMA journal_mode='WAL'");
  EXPECT_EQ(pragma_set_sql("x", "it's"), "PRAGMA x='it''s'");
  EXPECT_EQ(pragma_read_sql("cell_size_check"), "PRAGMA cell_size_check");
  // A plain name is written as it is, while a name with a space or quote is double-quoted with its
  // quote doubled.
  EXPECT_EQ(pragma_read_sql("odd \"name"), "PRAGMA \"odd \"\"name\"");
}

TEST(PragmaAccess, SetsAndReadsTypedValues) {
  SqliteConnection connection = open_plain_connection(":memory:");
  ASSERT_TRUE(set_pragma(connection, "user_version", 7).ok());
  EXPECT_EQ(*read_pragma<std::int64_t>(connection, "user_version"), 7);
  ASSERT_TRUE(set_pragma(connection, "cell_size_check", "ON").ok());
  // The text "ON" reads back as the integer 1.
  EXPECT_EQ(*read_pragma<std::int64_t>(connection, "cell_size_check"), 1);
  ASSERT_TRUE(set_pragma(connection, "synchronous", "FULL").ok());
  // An in-memory database reports its journal mode as "memory".
  EXPECT_EQ(*read_pragma<std::string>(connection, "journal_mode"), "memory");

  // An integer pragma whose result is TEXT fails rather than converting.
  Result<std::int64_t> mode = read_pragma<std::int64_t>(connection, "journal_mode");
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(mode.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(mode.error().diagnostic(), "Invalid column type Text at index: 0, name: journal_mode");

  // `foreign_key_check` returns no rows when there is no violation, which surfaces as an Internal
  // "no rows" error, not as a value.
  Result<std::int64_t> none = read_pragma<std::int64_t>(connection, "foreign_key_check");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(none.error().diagnostic(), "Query returned no rows");

  Status nul = set_pragma(connection, "journal_mode", std::string_view("W\0L", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().diagnostic(), "nul byte found in provided data at position: 22");
}

// WAL needs a file-backed database, hence the temporary file. The value returned is the lowercase
// mode SQLite reports after the switch, which a later read confirms.
TEST(PragmaAccess, WalSwitchReadsTheModeInForce) {
  const test_support::TempDir dir("quorvel-pragma");
  const std::string path = (dir / "wal.sqlite").string();
  {
    SqliteConnection connection = open_plain_connection(path);
    Result<std::string> mode = set_pragma_and_read(connection, "journal_mode", "WAL");
    ASSERT_TRUE(mode.ok()) << mode.error().debug();
    EXPECT_EQ(*mode, "wal");
    EXPECT_EQ(*read_pragma<std::string>(connection, "journal_mode"), "wal");
  }
}

TEST(SchemaRows, ReadRealSchemaPragmas) {
  SqliteConnection connection = open_plain_connection(":memory:");
  ASSERT_TRUE(connection
                  .execute_batch("CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
                                 "CREATE TABLE child(id INTEGER NOT NULL DEFAULT 3, pid INTEGER REFERENCES parent "
                                 "ON DELETE CASCADE, c TEXT COLLATE NOCASE) STRICT;"
                                 "CREATE UNIQUE INDEX child_c ON child(c, pid);")
                  .ok());

  // The columns are listed in the order `TableXinfoRow` reads them, since the rows are decoded by
  // index. "notnull" is quoted because NOTNULL is an SQLite keyword.
  SqliteStatement xinfo = prepare(
      connection, "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('child')");
  Result<std::vector<TableXinfoRow>> columns = collect_rows<TableXinfoRow>(xinfo);
  ASSERT_TRUE(columns.ok()) << columns.error().debug();
  ASSERT_EQ(columns->size(), 3u);
  EXPECT_EQ((*columns)[0].name, "id");
  EXPECT_TRUE((*columns)[0].notnull);
  // `dflt_value` holds the default's SQL text. Column c has no default and reads as nullopt.
  EXPECT_EQ((*columns)[0].dflt_value, "3");
  EXPECT_EQ((*columns)[2].dflt_value, std::nullopt);

  SqliteStatement keys = prepare(connection, "SELECT * FROM pragma_foreign_key_list('child')");
  Result<std::vector<ForeignKeyListRow>> foreign = collect_rows<ForeignKeyListRow>(keys);
  ASSERT_TRUE(foreign.ok()) << foreign.error().debug();
  ASSERT_EQ(foreign->size(), 1u);
  EXPECT_EQ((*foreign)[0].table, "parent");
  EXPECT_EQ((*foreign)[0].from, "pid");
  EXPECT_EQ((*foreign)[0].to, std::nullopt);  // references the primary key implicitly
  EXPECT_EQ((*foreign)[0].on_delete, "CASCADE");
  // With no MATCH clause, SQLite reports the match as "NONE".
  EXPECT_EQ((*foreign)[0].match, "NONE");

  SqliteStatement indexes =
      prepare(connection, "SELECT name, origin FROM pragma_index_list('child') WHERE \"unique\" = 1");
  Result<std::vector<UniqueIndexRow>> unique = collect_rows<UniqueIndexRow>(indexes);
  ASSERT_TRUE(unique.ok());
  ASSERT_EQ(unique->size(), 1u);
  EXPECT_EQ((*unique)[0].name, "child_c");
  // An index made with CREATE INDEX reports origin "c". Parent's UNIQUE constraint belongs to
  // another table, so `child_c` is the only row here.
  EXPECT_EQ((*unique)[0].origin, "c");

  // key = 1 keeps the two declared key columns (c, pid) and drops the rowid entry that
  // `index_xinfo` also lists.
  SqliteStatement key_columns = prepare(connection, "SELECT name, coll FROM pragma_index_xinfo('child_c') WHERE key = 1");
  Result<std::vector<IndexKeyColumnRow>> key_rows = collect_rows<IndexKeyColumnRow>(key_columns);
  ASSERT_TRUE(key_rows.ok());
  ASSERT_EQ(key_rows->size(), 2u);
  // The NOCASE collation declared on column c carries over to the index key.
  EXPECT_EQ((*key_rows)[0].coll, "NOCASE");

  SqliteStatement table_columns =
      prepare(connection, "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo('parent')");
  Result<std::vector<TableColumnRow>> parent_columns = collect_rows<TableColumnRow>(table_columns);
  ASSERT_TRUE(parent_columns.ok());
  // pk is the column's 1-based position in the primary key, so id reads 1.
  EXPECT_EQ((*parent_columns)[0].pk, 1);

  SqliteStatement schema = prepare(
      connection, "SELECT type, name, sql FROM main.sqlite_schema WHERE sql IS NOT NULL ORDER BY name");
  Result<std::vector<SchemaSqlRow>> sql_rows = collect_rows<SchemaSqlRow>(schema);
  ASSERT_TRUE(sql_rows.ok());
  // `sql IS NOT NULL` drops the automatic index, leaving parent, child and `child_c`.
  EXPECT_EQ(sql_rows->size(), 3u);

  SqliteStatement objects =
      prepare(connection, "SELECT type, name, sql FROM sqlite_schema WHERE tbl_name = 'parent' ORDER BY name");
  Result<std::vector<SchemaObjectRow>> object_rows = collect_rows<SchemaObjectRow>(objects);
  ASSERT_TRUE(object_rows.ok());
  // Ordered by name, "parent" comes before its automatic index, so the automatic index is element
  // 1.
  ASSERT_EQ(object_rows->size(), 2u);
  EXPECT_EQ((*object_rows)[1].sql, std::nullopt);  // the UNIQUE constraint's automatic index
}

TEST(SchemaRows, TypedColumnRules) {
  SqliteConnection connection = open_plain_connection(":memory:");
  // notnull is 2 here, and it still decodes as true: a nonzero value counts.
  SqliteStatement notnull_two = prepare(connection, "SELECT 0, 'a', 'INTEGER', 2, NULL, 0, 0");
  Result<std::vector<TableXinfoRow>> rows = collect_rows<TableXinfoRow>(notnull_two);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE((*rows)[0].notnull);

  // The second column of `ShardMetadataRow` rejects TEXT, while the blobs below are accepted.
  SqliteStatement text_layout = prepare(connection, "SELECT 1, 'abcdabcdabcdabcd' AS layout_id, 0");
  Result<std::vector<ShardMetadataRow>> metadata = collect_rows<ShardMetadataRow>(text_layout);
  ASSERT_FALSE(metadata.ok());
  EXPECT_EQ(metadata.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(metadata.error().diagnostic(), "Invalid column type Text at index: 1, name: layout_id");

  // A bad row after good ones: the failure, not the good rows.
  SqliteStatement mixed = prepare(connection, "VALUES (1, x'00', 0), (2, x'01', 1), (3, 'bad', 2)");
  Result<std::vector<ShardMetadataRow>> partial = collect_rows<ShardMetadataRow>(mixed);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().diagnostic(), "Invalid column type Text at index: 1, name: column2");

  // `SchemaObjectRow` reads three columns. With only two present, reading index 2 fails.
  SqliteStatement narrow = prepare(connection, "SELECT 'table', 'name'");
  Result<std::vector<SchemaObjectRow>> short_row = collect_rows<SchemaObjectRow>(narrow);
  ASSERT_FALSE(short_row.ok());
  EXPECT_EQ(short_row.error().diagnostic(), "Invalid column index: 2");
}

// `query_single_row` binds the given values, steps once, hands the row to the callback and resets
// the statement, whether or not the read succeeds.
TEST(SingleRowQuery, ReadsTheFirstRowAndResets) {
  SqliteConnection connection = open_plain_connection(":memory:");
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y');")
                  .ok());
  // `read_bool` accepts any integer (2 reads as true) but fails on TEXT.
  auto read_bool = [](const SqliteStatement& row) { return row.read_bool(0); };

  // The same statement is reused on every loop pass, which works only because each call resets it.
  SqliteStatement exists = prepare(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name = ?1)");
  for (const char* name : {"t", "missing"}) {
    Result<bool> found = query_single_row(exists, {SqliteBinding(SqliteTextRef{name})}, read_bool);
    ASSERT_TRUE(found.ok()) << found.error().debug();
    EXPECT_EQ(*found, std::string_view(name) == "t");
  }

  SqliteStatement two = prepare(connection, "SELECT 2");
  EXPECT_TRUE(*query_single_row(two, {}, read_bool));
  SqliteStatement yes = prepare(connection, "SELECT 'yes' AS flag");
  Result<bool> text_flag = query_single_row(yes, {}, read_bool);
  ASSERT_FALSE(text_flag.ok());
  EXPECT_EQ(text_flag.error().diagnostic(), "Invalid column type Text at index: 0, name: flag");

  // The statement has two parameters, so binding one fails before any row is read.
  SqliteStatement pair = prepare(connection, "SELECT a, b FROM t WHERE a >= ?1 AND a <= ?2 ORDER BY a");
  Result<std::int64_t> short_params = query_single_row(pair, {SqliteBinding(std::int64_t{1})},
                                                       [](const SqliteStatement& row) { return row.read_int64(0); });
  ASSERT_FALSE(short_params.ok());
  EXPECT_EQ(short_params.error().diagnostic(), "Wrong number of parameters passed to query. Got 1, needed 2");

  auto read_pair = [](const SqliteStatement& row) -> Result<std::pair<std::int64_t, std::string>> {
    QV_ASSIGN_OR_RETURN(std::int64_t a, row.read_int64(0));
    QV_ASSIGN_OR_RETURN(std::string b, row.read_text(1));
    return std::pair{a, std::move(b)};
  };
  Result<std::pair<std::int64_t, std::string>> first =
      query_single_row(pair, {SqliteBinding(std::int64_t{1}), SqliteBinding(std::int64_t{2})}, read_pair);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, 1);
  EXPECT_EQ(first->second, "x");
  // The statement has already been reset, although the row (2, 'y') was never read.
  EXPECT_EQ(sqlite3_stmt_busy(pair.handle()), 0);

  Result<std::pair<std::int64_t, std::string>> none =
      query_single_row(pair, {SqliteBinding(std::int64_t{5}), SqliteBinding(std::int64_t{9})}, read_pair);
  ASSERT_FALSE(none.ok());
  // An empty result is told apart with `is_no_rows_error` rather than by matching the message
  // text.
  EXPECT_TRUE(is_no_rows_error(none.error()));
  EXPECT_EQ(none.error().diagnostic(), "Query returned no rows");
  // Reset after the failure: the statement runs again.
  EXPECT_TRUE(query_single_row(pair, {SqliteBinding(std::int64_t{2}), SqliteBinding(std::int64_t{2})}, read_pair).ok());
}

TEST(CollectTextColumn, ReturnsRowsInOrderOrTheFirstFailure) {
  // The database is opened read-write without the create flag, which is enough for ":memory:".
  Result<SqliteConnection> db = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.ok());
  Result<SqliteStatement> rows = db->prepare("SELECT 'a' UNION ALL SELECT 'b'");
  ASSERT_TRUE(rows.ok());
  Result<std::vector<std::string>> texts = collect_text_column(*rows);
  ASSERT_TRUE(is_ok(texts));
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "b"}));

  // The second row is an integer, so the whole collection fails as DataCorruption instead of
  // returning "a".
  Result<SqliteStatement> mixed = db->prepare("SELECT 'a' UNION ALL SELECT 2");
  ASSERT_TRUE(mixed.ok());
  Result<std::vector<std::string>> failed = collect_text_column(*mixed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::DataCorruption);
}

}  // namespace
}  // namespace quorvel
