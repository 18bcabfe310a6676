/*
 * Tests two gates over schema SQL. check_catalog_migration_sql lets schema changes through but
 * refuses statements that move rows, drop tables or create triggers. check_reusable_schema_sql
 * refuses schema that calls the connection-local counter functions. Both share the parser's
 * 65536-byte and 256-statement limits. They differ on parse failures: the catalog gate returns the
 * parser error unchanged, while the reusable gate wraps it as the source of a FailedPrecondition.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/schema_sql_gates.h"

namespace quorvel::sql {
namespace {

// A single refused statement refuses the whole batch, as the last case shows with DROP TABLE after
// two allowed statements. Refusals carry no source error.
TEST(CatalogMigrationGate, RefusesRowMovesTableDropsAndTriggers) {
  const std::string refused = "authoritative-catalog schema migrations cannot move rows, drop tables, or create triggers";
  for (const char* sql : {
           "DROP TABLE t", "DROP TABLE IF EXISTS main.t", "DELETE FROM t", "INSERT INTO t (a) VALUES (1)",
           "REPLACE INTO t (a) VALUES (1)", "WITH x AS (SELECT 1) INSERT INTO t (a) SELECT * FROM x",
           "WITH x AS (SELECT 1) UPDATE t SET a = 1", "WITH x AS (SELECT 1) DELETE FROM t",
           "UPDATE t SET a = 1", "CREATE TABLE u AS SELECT * FROM t", "TRUNCATE TABLE t", "TRUNCATE t",
           "MERGE INTO t USING u ON t.k = u.k WHEN MATCHED THEN DELETE",
           "CREATE TRIGGER r AFTER INSERT ON t BEGIN DELETE FROM u; END",
           "CREATE TABLE a (x INTEGER); CREATE INDEX i ON a (x); DROP TABLE b",
       }) {
    const Status status = check_catalog_migration_sql(sql);
    ASSERT_FALSE(status.ok()) << sql;
    EXPECT_EQ(status.error().kind(), ErrorKind::FailedPrecondition) << sql;
    EXPECT_EQ(status.error().diagnostic(), refused) << sql;
    EXPECT_EQ(status.error().source(), nullptr);
  }
}

// DROP TRIGGER passes even though CREATE TRIGGER is refused. Empty text and a lone semicolon also
// pass.
TEST(CatalogMigrationGate, PassesSchemaChanges) {
  for (const char* sql : {
           "", ";", "CREATE TABLE t (a INTEGER); CREATE INDEX i ON t (a)", "DROP INDEX i", "DROP VIEW v",
           "DROP TRIGGER r", "ALTER TABLE t ADD COLUMN b TEXT", "CREATE VIEW v AS SELECT * FROM t",
           "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT) STRICT, WITHOUT ROWID",
           "CREATE UNIQUE INDEX i ON t (lower(b)) WHERE b IS NOT NULL", "SELECT 1",
       }) {
    const Status status = check_catalog_migration_sql(sql);
    EXPECT_TRUE(status.ok()) << sql << "\n" << (status.ok() ? "" : status.error().debug());
  }
}

TEST(CatalogMigrationGate, ReturnsParseFailuresUnchanged) {
  const Status invalid = check_catalog_migration_sql("CREATE TABLE (");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(invalid.error().diagnostic(), "SQL is not valid SQLite syntax");
  EXPECT_NE(invalid.error().source(), nullptr);

  // One byte past 65536 hits the byte limit, while 257 statements of 13 bytes each (3341 bytes)
  // hit the statement limit instead.
  const Status too_long = check_catalog_migration_sql(std::string(65537, ' '));
  EXPECT_EQ(too_long.error().diagnostic(), "SQL text exceeds the 65536-byte parser limit");
  std::string many;
  for (int i = 0; i < 257; ++i) many += "DROP INDEX i;";
  const Status too_many = check_catalog_migration_sql(many);
  EXPECT_EQ(too_many.error().kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(too_many.error().diagnostic(), "SQL text exceeds the 256-statement parser limit");
}

// Matching ignores case and identifier quoting and does not depend on the argument count. It
// reaches into subqueries, CASE arms, nested calls, index expressions, partial-index WHERE clauses
// and trigger bodies.
TEST(ReusableSchemaGate, RefusesCounterFunctionsAnywhere) {
  const std::string refused = "persistent SQLite schema expressions cannot use connection-local counter functions";
  for (const char* sql : {
           "CREATE TABLE t (a INTEGER DEFAULT (changes()))",
           "CREATE TABLE t (a INTEGER CHECK (a <> LAST_INSERT_ROWID()))",
           "CREATE TABLE t (a INTEGER CHECK (a <> \"Total_Changes\"()))",
           "CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + [changes]()))",
           "CREATE TABLE t (a INTEGER, CHECK (a IN (SELECT changes())))",
           "CREATE TABLE t (a INTEGER, CHECK (CASE WHEN a THEN coalesce(1, last_insert_rowid(1, 2)) END))",
           "CREATE INDEX i ON t (a + changes())",
           "CREATE INDEX i ON t (a) WHERE total_changes() > 0",
           "CREATE TRIGGER r AFTER INSERT ON t BEGIN UPDATE u SET n = changes(); END",
       }) {
    const Status status = check_reusable_schema_sql(sql);
    ASSERT_FALSE(status.ok()) << sql;
    EXPECT_EQ(status.error().kind(), ErrorKind::FailedPrecondition) << sql;
    EXPECT_EQ(status.error().diagnostic(), refused) << sql;
    EXPECT_EQ(status.error().source(), nullptr);
  }
}

// Only calls are refused. Columns named changes or last_insert_rowid, the string 'changes()' and
// the identifier changed all pass.
TEST(ReusableSchemaGate, PassesOtherFunctionsAndNames) {
  for (const char* sql : {
           "CREATE TABLE t (a INTEGER DEFAULT (random()))",
           "CREATE TABLE t (changes INTEGER CHECK (changes > 0), last_insert_rowid TEXT DEFAULT 'changes()')",
           "CREATE TABLE quorvel_shard_metadata (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), layout_id BLOB "
           "NOT NULL CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16), shard_id INTEGER NOT NULL CHECK "
           "(shard_id BETWEEN 0 AND 63)) STRICT",
           "CREATE INDEX i ON t (lower(a)) WHERE changed IS NOT NULL",
       }) {
    const Status status = check_reusable_schema_sql(sql);
    EXPECT_TRUE(status.ok()) << sql << "\n" << (status.ok() ? "" : status.error().debug());
  }
}

// Unlike the catalog gate, a parse failure here, including the byte limit, comes back as
// FailedPrecondition with the parser error as its source.
TEST(ReusableSchemaGate, WrapsParseFailures) {
  for (const char* sql : {"CREATE TABLE t (a INTEGER", "CREATE TABLE t (a 'x)"}) {
    const Status status = check_reusable_schema_sql(sql);
    ASSERT_FALSE(status.ok()) << sql;
    EXPECT_EQ(status.error().kind(), ErrorKind::FailedPrecondition);
    EXPECT_EQ(status.error().diagnostic(),
              "persistent SQLite schema SQL could not be validated for stateless write reuse");
    ASSERT_NE(status.error().source(), nullptr);
    EXPECT_EQ(status.error().source()->display(), "SQL is not valid SQLite syntax");
  }
  const Status too_long = check_reusable_schema_sql(std::string(65537, ' '));
  ASSERT_NE(too_long.error().source(), nullptr);
  EXPECT_EQ(too_long.error().source()->display(), "SQL text exceeds the 65536-byte parser limit");
}

}  // namespace
}  // namespace quorvel::sql
