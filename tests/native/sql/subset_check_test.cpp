/*
 * Tests check_sql, which parses a batch and refuses any statement outside the common SQL subset. A
 * refusal is an Unsupported error naming the first refused statement and the feature it used. On
 * success, check_sql records each statement's placeholder occurrences with their text and spans,
 * which normalize_placeholders later numbers. feature_cases pairs each refusal name with SQL that
 * reaches it. The other tests cover the nine accepted statement forms, the expression depth limit
 * and the recorded occurrences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/subset_check.h"
#include "support/checked_sql.h"

namespace quorvel::sql {
namespace {

using test_support::check_sql;

// Each text in sqls must be refused as statement 1 under exactly this feature name.
struct FeatureCase {
  const char* feature;
  std::vector<const char*> sqls;
};

// Every feature name that the subset refuses by, with SQL texts that reach it.
const std::vector<FeatureCase>& feature_cases() {
  // Some texts sit under names that are easy to misplace. SELECT a FROM t ON 1 counts as joins,
  // SELECT a FROM (t) as a derived table, OFFSET without LIMIT as LIMIT ALL, and END as a COMMIT
  // modifier. BEGIN TRAN alone has its own name, while BEGIN TRAN READ WRITE is a transaction
  // mode. Where a text has two refused features, the expected name fixes which one is reported.
  // INSERT INTO t DEFAULT VALUES RETURNING a counts as an INSERT modifier, not a missing column
  // list, and SELECT a FROM t JOIN v, u counts as multiple FROM tables, not joins.
  static const std::vector<FeatureCase> cases = {
      {"statement type",
       {"DROP TABLE t", "CREATE VIEW v AS SELECT 1", "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END",
        "ALTER TABLE t ADD COLUMN c INT", "PRAGMA foreign_keys = ON", "VACUUM", "ATTACH 'x' AS y", "DETACH y",
        "EXPLAIN SELECT 1", "SAVEPOINT s", "RELEASE s", "ANALYZE", "REINDEX", "CREATE VIRTUAL TABLE f USING fts5(a)",
        "TRUNCATE TABLE t", "MERGE INTO t USING u ON t.k = u.k WHEN MATCHED THEN DELETE"}},
      {"joins",
       {"SELECT a FROM t JOIN u ON t.k = u.k", "SELECT a FROM t NATURAL JOIN u", "SELECT a FROM t LEFT JOIN u USING (k)",
        "SELECT a FROM t ON 1"}},
      {"derived tables or table functions", {"SELECT a FROM (SELECT 1 AS a)", "SELECT a FROM (t)"}},
      {"qualified table names",
       {"SELECT * FROM s.t", "INSERT INTO s.t (a) VALUES (1)", "UPDATE s.t SET a = 1", "DELETE FROM s.t",
        "CREATE TABLE s.t (a INTEGER)"}},
      {"table reference options",
       {"SELECT * FROM f(1)", "SELECT * FROM t INDEXED BY i", "SELECT * FROM t NOT INDEXED",
        "UPDATE t INDEXED BY i SET a = 1", "DELETE FROM t NOT INDEXED"}},
      {"common table expressions",
       {"WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) INSERT INTO t (a) VALUES (1)",
        "WITH x AS (SELECT 1) UPDATE t SET a = 1", "WITH x AS (SELECT 1) DELETE FROM t"}},
      {"set operations, VALUES, or nested queries",
       {"SELECT a FROM t UNION SELECT a FROM u", "SELECT 1 INTERSECT SELECT 2", "VALUES (1)"}},
      {"SELECT modifiers", {"SELECT a FROM t WINDOW w AS (ORDER BY a)"}},
      {"multiple FROM tables", {"SELECT a FROM t, u", "SELECT a FROM t JOIN v, u"}},
      {"qualified wildcard prefixes", {"SELECT s.t.* FROM t"}},
      {"ORDER BY options", {"SELECT a FROM t ORDER BY a NULLS FIRST", "SELECT a FROM t ORDER BY a DESC NULLS LAST"}},
      {"INSERT modifiers",
       {"INSERT OR REPLACE INTO t (a) VALUES (1)", "INSERT OR IGNORE INTO t (a) VALUES (1)",
        "REPLACE INTO t (a) VALUES (1)", "INSERT INTO t (a) VALUES (1) RETURNING a",
        "INSERT INTO t AS x (a) VALUES (1)", "INSERT INTO t (a) VALUES (1) ON CONFLICT DO NOTHING",
        "INSERT INTO t DEFAULT VALUES RETURNING a"}},
      {"INSERT without an explicit column list", {"INSERT INTO t VALUES (1)"}},
      {"duplicate INSERT columns", {"INSERT INTO t (a, A) VALUES (1, 2)", "INSERT INTO t (a, \"A\") VALUES (1, 2)"}},
      {"INSERT without VALUES", {"INSERT INTO t (a) DEFAULT VALUES"}},
      {"INSERT source query clauses",
       {"INSERT INTO t (a) WITH x AS (SELECT 1) SELECT * FROM x", "INSERT INTO t (a) SELECT 1 ORDER BY 1",
        "INSERT INTO t (a) SELECT 1 LIMIT 1"}},
      {"INSERT sources other than VALUES",
       {"INSERT INTO t (a) SELECT 1", "INSERT INTO t (a) VALUES (1) UNION VALUES (2)"}},
      {"INSERT row width mismatch", {"INSERT INTO t (a, b) VALUES (1)", "INSERT INTO t (a) VALUES (1), (2, 3)"}},
      {"UPDATE modifiers",
       {"UPDATE t SET a = 1 LIMIT 1", "UPDATE OR IGNORE t SET a = 1", "UPDATE t SET a = 1 FROM u",
        "UPDATE t SET a = 1 RETURNING a", "UPDATE t SET a = 1 ORDER BY a"}},
      {"tuple UPDATE assignments", {"UPDATE t SET (a, b) = (1, 2)"}},
      {"duplicate UPDATE assignment targets", {"UPDATE t SET a = 1, A = 2", "UPDATE t SET [a] = 1, a = 2"}},
      {"DELETE modifiers",
       {"DELETE FROM t RETURNING a", "DELETE FROM t LIMIT 1", "DELETE FROM t WHERE a = 1 ORDER BY a LIMIT 1"}},
      {"CREATE TABLE modifiers", {"CREATE TEMP TABLE t (a INTEGER)", "CREATE TEMPORARY TABLE t (a INTEGER)"}},
      {"CREATE TABLE source or lifecycle clauses", {"CREATE TABLE t AS SELECT 1"}},
      {"SQLite-specific CREATE TABLE options",
       {"CREATE TABLE t (a INTEGER) STRICT", "CREATE TABLE t (a INTEGER PRIMARY KEY) WITHOUT ROWID"}},
      {"generated-key declaration",
       {"CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT)",
        "CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1))",
        "CREATE TABLE t (id BIGINT PRIMARY KEY AUTOINCREMENT)"}},
      {"columns without an explicit type", {"CREATE TABLE t (a)", "CREATE TABLE t (a INTEGER, b NOT NULL)"}},
      {"named NULL or DEFAULT column options",
       {"CREATE TABLE t (a INTEGER CONSTRAINT n NOT NULL)", "CREATE TABLE t (a INTEGER CONSTRAINT d DEFAULT 1)",
        "CREATE TABLE t (a INTEGER CONSTRAINT n NULL)"}},
      {"column option",
       {"CREATE TABLE t (a TEXT COLLATE NOCASE)", "CREATE TABLE t (a INTEGER REFERENCES u (b))",
        "CREATE TABLE t (a INTEGER NOT NULL ON CONFLICT IGNORE)", "CREATE TABLE t (a INTEGER CONSTRAINT x)",
        "CREATE TABLE t (a INTEGER DEFERRABLE)", "CREATE TABLE t (a INTEGER NOT NULL DEFERRABLE)"}},
      {"DEFAULT expressions other than literals",
       {"CREATE TABLE t (a INTEGER DEFAULT (1 + 1))", "CREATE TABLE t (a INTEGER DEFAULT CURRENT_TIMESTAMP)",
        "CREATE TABLE t (a INTEGER DEFAULT abc)", "CREATE TABLE t (a INTEGER DEFAULT (random()))",
        "CREATE TABLE t (a TEXT DEFAULT -'x')"}},
      {"foreign keys", {"CREATE TABLE t (a INTEGER, FOREIGN KEY (a) REFERENCES u (b))"}},
      {"PRIMARY KEY options",
       {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) ON CONFLICT REPLACE)",
        "CREATE TABLE t (a INTEGER, PRIMARY KEY (a AUTOINCREMENT))", "CREATE TABLE t (a INTEGER PRIMARY KEY DEFERRABLE)",
        "CREATE TABLE t (a TEXT PRIMARY KEY DESC NOT DEFERRABLE INITIALLY IMMEDIATE)"}},
      {"UNIQUE constraint options",
       {"CREATE TABLE t (a INTEGER, UNIQUE (a) ON CONFLICT IGNORE)", "CREATE TABLE t (a INTEGER UNIQUE NOT DEFERRABLE)",
        "CREATE TABLE t (a INTEGER CONSTRAINT u UNIQUE DEFERRABLE INITIALLY DEFERRED)"}},
      {"CHECK enforcement modifiers", {"CREATE TABLE t (a INTEGER, CHECK (a > 0) ON CONFLICT FAIL)"}},
      {"table constraint", {"CREATE TABLE t (a INTEGER, CONSTRAINT c)"}},
      {"index column options", {"CREATE INDEX i ON t (a NULLS FIRST)", "CREATE TABLE t (a INTEGER, UNIQUE (a NULLS LAST))"}},
      {"expression indexes",
       {"CREATE INDEX i ON t (lower(a))", "CREATE INDEX i ON t (a COLLATE nocase)", "CREATE INDEX i ON t (t.a)",
        "CREATE TABLE t (a INTEGER, PRIMARY KEY (a + 1))"}},
      {"unnamed indexes", {"CREATE INDEX ON t (a)"}},
      {"qualified index names", {"CREATE INDEX s.i ON t (a)"}},
      {"CREATE INDEX options", {"CREATE INDEX i ON t (a) WHERE a > 0"}},
      {"START TRANSACTION", {"START TRANSACTION", "START TRANSACTION READ ONLY"}},
      {"transaction modes or procedural blocks",
       {"BEGIN IMMEDIATE", "BEGIN DEFERRED TRANSACTION", "BEGIN EXCLUSIVE", "BEGIN TRANSACTION ISOLATION LEVEL SERIALIZABLE",
        "BEGIN TRY", "BEGIN TRANSACTION t1", "BEGIN TRANSACTION read", "BEGIN TRAN READ WRITE"}},
      {"BEGIN TRAN", {"BEGIN TRAN"}},
      {"COMMIT modifiers", {"END", "END TRANSACTION", "COMMIT AND CHAIN", "COMMIT AND NO CHAIN", "COMMIT TRANSACTION t1"}},
      {"ROLLBACK modifiers or savepoints",
       {"ROLLBACK TO SAVEPOINT s", "ROLLBACK TO s", "ROLLBACK TRANSACTION TO s", "ROLLBACK AND CHAIN"}},
      // Expression rules.
      {"expression form",
       {"INSERT INTO t (a) VALUES (b)", "SELECT a FROM t WHERE s.t.a = 1", "SELECT a FROM t WHERE a || 'x' = 'y'",
        "SELECT a FROM t WHERE a IN ()", "SELECT a FROM t WHERE a LIKE 'x' ESCAPE '\\'",
        "SELECT a FROM t WHERE CAST(a AS TEXT) = 'x'", "SELECT MAX(MIN(a)) FROM t",
        "SELECT a FROM t WHERE COUNT(a) > 1", "SELECT a FROM t WHERE a IS DISTINCT FROM 1",
        "SELECT a FROM t WHERE a IS b", "SELECT a FROM t WHERE a GLOB 'x'", "SELECT a FROM t WHERE a REGEXP 'x'",
        "SELECT a FROM t WHERE a IN (SELECT 1)", "SELECT a FROM t WHERE EXISTS (SELECT 1)",
        "SELECT (SELECT 1)", "SELECT a FROM t WHERE (a, b) = (1, 2)", "SELECT ~a FROM t",
        "SELECT a & 1 FROM t", "SELECT a COLLATE nocase FROM t", "SELECT CURRENT_TIME",
        "UPDATE t SET a = count(b)", "SELECT a FROM t GROUP BY count(a)", "SELECT a -> 'x' FROM t"}},
      {"literal form", {"SELECT a FROM t WHERE a = X'00'", "CREATE TABLE t (a BLOB DEFAULT x'00')"}},
      {"placeholders in schema expressions",
       {"CREATE TABLE t (a INTEGER CHECK (a > ?))", "CREATE TABLE t (a INTEGER DEFAULT (?))",
        "CREATE TABLE t (a INTEGER, CHECK (a > ?1))"}},
      {"scalar or unknown functions", {"SELECT lower(a) FROM t", "SELECT group_concat(a) FROM t"}},
      {"quoted or ODBC aggregate functions", {"SELECT \"count\"(a) FROM t", "SELECT [sum](a) FROM t"}},
      {"aggregate function modifiers",
       {"SELECT COUNT(a) OVER () FROM t", "SELECT COUNT(a) FILTER (WHERE a > 0) FROM t", "SELECT SUM(a) OVER w FROM t"}},
      {"aggregate function arguments",
       {"SELECT COUNT(a, b) FROM t", "SELECT COUNT() FROM t", "SELECT MAX(a ORDER BY b) FROM t"}},
      {"aggregate wildcard arguments", {"SELECT SUM(*) FROM t", "SELECT COUNT(DISTINCT *) FROM t"}},
      {"LIMIT ALL", {"SELECT a FROM t OFFSET 5", "SELECT a FROM t LIMIT ALL", "SELECT a FROM t LIMIT ALL OFFSET 5"}},
      {"LIMIT or OFFSET value",
       {"SELECT a FROM t LIMIT -1", "SELECT a FROM t LIMIT 1.5", "SELECT a FROM t LIMIT (1)", "SELECT a FROM t LIMIT 1 + 1",
        "SELECT a FROM t LIMIT 'x'", "SELECT a FROM t LIMIT 1 OFFSET -1", "SELECT a FROM t LIMIT 0x10",
        "SELECT a FROM t LIMIT 1e3"}},
  };
  return cases;
}

// The diagnostic must equal the fixed prefix plus the feature name, so renaming a feature in the
// checker changes these expectations. Subset refusals carry no source error, unlike parse
// failures.
TEST(CommonSubset, RefusesEachFeatureByName) {
  for (const FeatureCase& c : feature_cases()) {
    for (const char* sql : c.sqls) {
      Result<CheckedSqlBatch> checked = check_sql(sql);
      ASSERT_FALSE(checked.ok()) << sql;
      // The debug text is printed only on a mismatch, to show what the checker reported instead.
      EXPECT_EQ(checked.error().kind(), ErrorKind::Unsupported) << sql << "\n" << checked.error().debug();
      EXPECT_EQ(checked.error().diagnostic(),
                std::string("statement 1 is outside the common SQL subset: ") + c.feature)
          << sql;
      EXPECT_EQ(checked.error().source(), nullptr);
    }
  }
}

// The nine forms are SELECT, INSERT, UPDATE, DELETE, CREATE TABLE, CREATE INDEX, BEGIN, COMMIT and
// ROLLBACK. These cases mark edges against the refusals. COUNT(*) and COUNT(DISTINCT b) pass but
// SUM(*) does not. LIMIT 5, 10 and LIMIT ? pass but LIMIT -1 does not. DEFAULT -1, TRUE or (+1.5)
// pass but (1 + 1) does not. BEGIN TRANSACTION and BEGIN WORK pass but BEGIN TRAN does not.
// Duplicate names in INSERT column lists and UPDATE targets clash regardless of case or quoting.
TEST(CommonSubset, AcceptsEachOfTheNineStatementForms) {
  for (const char* sql : {
           "SELECT 1", "SELECT a AS x FROM t AS y", "SELECT t.* FROM t", "SELECT DISTINCT a FROM t",
           "SELECT ALL a, * FROM t WHERE a = ? AND b IS NOT NULL OR c NOTNULL",
           "SELECT a, COUNT(*), COUNT(DISTINCT b), SUM(c + 1) AS s FROM t WHERE k IN (1, 2) AND v BETWEEN 1 AND 9 "
           "GROUP BY a, b HAVING COUNT(a) > 1 ORDER BY a DESC, 2 ASC LIMIT 10 OFFSET 5",
           "SELECT CASE WHEN a IS TRUE THEN 'x' ELSE NULL END FROM t WHERE NOT a LIKE 'p%' LIMIT ? OFFSET ?",
           "SELECT -a, +b, (c) FROM t WHERE t.k = -1.5e3 AND v <> 'it''s' AND w IS NOT FALSE LIMIT 5, 10",
           "SELECT a FROM t x", "SELECT \"a\" FROM \"t\"",
           "INSERT INTO t (a, b) VALUES (1, ?), (-2, 'x')", "INSERT INTO t (k) VALUES (NULL)",
           "INSERT INTO t (a, b) VALUES (1 + 2, CASE WHEN ? THEN 1 END)",
           "UPDATE t SET a = a + 1, b = ? WHERE k = ?", "UPDATE t AS x SET a = 1",
           "DELETE FROM t", "DELETE FROM t WHERE k = ?",
           "CREATE TABLE t (a INTEGER NOT NULL DEFAULT -1)",
           "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
           "CREATE TABLE IF NOT EXISTS t (a INTEGER PRIMARY KEY DESC, b TEXT UNIQUE NOT NULL DEFAULT 'x', "
           "c REAL DEFAULT (+1.5) CHECK (c > 0 AND c < 10), d BOOLEAN DEFAULT TRUE, e TEXT NULL, "
           "CONSTRAINT pk UNIQUE (b, c DESC), CHECK (a <> b), PRIMARY KEY (a))",
           "CREATE UNIQUE INDEX i ON t (a DESC)", "CREATE INDEX IF NOT EXISTS i ON t (a, b ASC)",
           "BEGIN", "BEGIN TRANSACTION", "BEGIN WORK", "COMMIT", "COMMIT TRANSACTION", "COMMIT WORK", "ROLLBACK",
           "ROLLBACK TRANSACTION", "ROLLBACK WORK",
       }) {
    Result<CheckedSqlBatch> checked = check_sql(sql);
    EXPECT_TRUE(checked.ok()) << sql << "\n" << (checked.ok() ? "" : checked.error().debug());
  }
}

// The first refusal ends the check, so statement 2 is named and the VACUUM after it is not the one
// reported.
TEST(CommonSubset, NamesTheFirstRefusedStatement) {
  Result<CheckedSqlBatch> checked = check_sql("SELECT 1; DROP TABLE t; VACUUM");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().diagnostic(), "statement 2 is outside the common SQL subset: statement type");
}

TEST(CommonSubset, ExpressionDepthLimitIs128) {
  // A left chain of n terms puts its first term n levels deep.
  const auto chain = [](int terms) {
    std::string sql = "SELECT a FROM t WHERE a";
    for (int i = 1; i < terms; ++i) sql += " + a";
    return sql;
  };
  // Here 128 terms reach exactly depth 128 and pass, while 129 put the first term one level too
  // deep.
  EXPECT_TRUE(check_sql(chain(128)).ok());
  Result<CheckedSqlBatch> deep = check_sql(chain(129));
  ASSERT_FALSE(deep.ok());
  // Depth overflow is reported as LimitExceeded, not Unsupported.
  EXPECT_EQ(deep.error().kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(deep.error().diagnostic(), "statement 1 exceeds the common SQL expression depth limit of 128");

  // A chain far longer than the limit is refused without deep recursion.
  std::string long_chain = "SELECT a FROM t WHERE a = 1";
  while (long_chain.size() < 65000) long_chain += " OR a = 1";
  // The starting text is 27 bytes and each OR clause adds 9, so the loop stops after 7220
  // additions at 65007 bytes. That is still under the byte limit, so the refusal comes from depth,
  // not size.
  EXPECT_EQ(check_sql(long_chain).error().kind(), ErrorKind::LimitExceeded);
}

TEST(CommonSubset, RecordsPlaceholdersInCheckOrderWithSpans) {
  Result<CheckedSqlBatch> checked = check_sql("SELECT ?2 FROM t WHERE a = ? LIMIT ?; UPDATE t SET a = :x WHERE b = ?");
  ASSERT_TRUE(checked.ok()) << checked.error().debug();
  ASSERT_EQ(checked->placeholder_occurrences.size(), 2u);
  const auto& first = checked->placeholder_occurrences[0];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].text, "?2");
  EXPECT_EQ(first[0].start_column, 8u);
  EXPECT_EQ(first[0].end_column, 10u);
  EXPECT_EQ(first[1].text, "?");
  EXPECT_EQ(first[2].start_column, 36u);
  const auto& second = checked->placeholder_occurrences[1];
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].text, ":x");
  EXPECT_EQ(second[1].start_line, 1u);
}

// A statement without placeholders still gets its own empty list, which keeps the lists aligned
// with statements. Placeholders inside schema expressions are refused by the feature check, so
// none are ever recorded for them.
TEST(CommonSubset, NeverRecordsSchemaPlaceholders) {
  Result<CheckedSqlBatch> checked = check_sql("CREATE TABLE t (a INTEGER CHECK (a > 0))");
  ASSERT_TRUE(checked.ok());
  EXPECT_TRUE(checked->placeholder_occurrences[0].empty());
}

}  // namespace
}  // namespace quorvel::sql
