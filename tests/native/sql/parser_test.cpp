/*
 * Tests the parser's trees, what it accepts and what it refuses. where_text wraps an expression in
 * a SELECT's WHERE clause and renders the tree through expression_text, so the precedence table
 * can compare prefix-notation strings. Other tests check the statement type of one statement per
 * SQLite form, that the schema texts the system writes parse, and the fields recorded for CREATE
 * TABLE and trigger bodies. They also check that text in other dialects is refused with one fixed
 * diagnostic and that the recursion limit of 32 counts only real nesting, so long left chains
 * still parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parse_entry.h"
#include "sql/parse_error.h"
#include "tree_text.h"

namespace quorvel::sql {
namespace {

// The WHERE expression of "SELECT * FROM t WHERE <expression>".
std::string where_text(const std::string& expression) {
  const std::string sql = "SELECT * FROM t WHERE " + expression;
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  // A failure becomes text starting with "error: ", so a case can expect refusal through the same
  // string compare.
  if (!batch.ok()) return "error: " + batch.error().debug();
  const auto* select = batch->statements()[0]->as<SelectStatement>();
  return test_support::expression_text(*select->query->cores[0]->where);
}

TEST(Parser, OperatorPrecedenceFollowsSqlite) {
  struct Case {
    const char* expression;
    const char* tree;
  };
  // Cases show that NOT binds looser than = yet can begin the right side of =, that || binds
  // tighter than + while & binds looser, that -> chains associate left, and that BETWEEN takes its
  // own AND first. OR is refused inside a BETWEEN bound. The keyword end can serve as a name after
  // THEN, CAST's tree drops the type's arguments, a quoted "false" prints as the name false while
  // bare true prints as TRUE, and IN () accepts an empty list.
  for (const Case& c : {
           Case{"a OR b AND c", "(or a (and b c))"},
           Case{"a AND b OR c AND d", "(or (and a b) (and c d))"},
           Case{"NOT a = b", "(not (= a b))"},
           Case{"NOT a AND b", "(and (not a) b)"},
           Case{"a = NOT b = c", "(= a (not (= b c)))"},
           Case{"a = b = c", "(= (= a b) c)"},
           Case{"a < b = c", "(= (< a b) c)"},
           Case{"a + b * c - d", "(- (+ a (* b c)) d)"},
           Case{"- a * b", "(* (neg a) b)"},
           Case{"a || b + c", "(+ (|| a b) c)"},
           Case{"a & b + c", "(& a (+ b c))"},
           Case{"a -> b ->> c", "(->> (-> a b) c)"},
           Case{"a BETWEEN 1 AND 2 AND b", "(and (between a 1 2) b)"},
           Case{"a BETWEEN b OR c AND d AND e", "error"},
           Case{"a BETWEEN b = c AND d", "(between a (= b c) d)"},
           Case{"a NOT BETWEEN b BETWEEN c AND d AND e", "(not-between a (between b c d) e)"},
           Case{"a IS NOT NULL AND b ISNULL OR c NOTNULL AND d NOT NULL",
                "(or (and (is-not a NULL) (isnull b)) (and (notnull c) (notnull d)))"},
           Case{"a IS NOT DISTINCT FROM b", "(is-not-distinct a b)"},
           Case{"a NOT LIKE 'x%' ESCAPE '!'", "(not-like a 'x%' escape '!')"},
           Case{"a GLOB b AND c REGEXP d", "(and (glob a b) (regexp c d))"},
           Case{"a NOT IN (1, 2) AND b IN ()", "(and (not-in a 1 2) (in b))"},
           Case{"a IN (SELECT 1) OR a IN t", "(or (in-select a) (in-table a t))"},
           Case{"a COLLATE nocase = b", "(= (collate a nocase) b)"},
           Case{"CASE WHEN a THEN end ELSE 2 END = 1", "(= (case (when a end) (else 2)) 1)"},
           Case{"CAST(a AS VARCHAR(10)) = 'x'", "(= (cast a VARCHAR) 'x')"},
           Case{"(a, b) = (1, 2)", "(= (row a b) (row 1 2))"},
           Case{"t.a = s.t.b", "(= t.a s.t.b)"},
           Case{"true AND \"false\" AND replace(a, 'x', 'y')",
                "(and (and TRUE false) (call replace a 'x' 'y'))"},
           Case{"count(DISTINCT a) > 1 AND sum(*) = 2", "(and (> (call count distinct a) 1) (= (call sum *) 2))"},
           Case{"EXISTS (SELECT 1) AND x = CURRENT_TIMESTAMP", "(and (exists) (= x CURRENT_TIMESTAMP))"},
           Case{"k = ?1 AND v = :name", "(and (= k ?1) (= v :name))"},
       }) {
    const std::string tree = where_text(c.expression);
    if (std::string(c.tree) == "error") {
      // rfind with position 0 is a prefix test: it returns 0 only when the tree text starts with
      // "error".
      EXPECT_EQ(tree.rfind("error", 0), 0u) << c.expression << " gave " << tree;
    } else {
      EXPECT_EQ(tree, c.tree) << c.expression;
    }
  }
}

TEST(Parser, AcceptsSqliteStatementsOfEveryKind) {
  struct Case {
    const char* sql;
    StatementType type;
  };
  // Keywords such as key, value, replace and offset also serve as column names and as the alias
  // after t. END maps to Commit, and START TRANSACTION, COMMIT AND NO CHAIN, TRUNCATE and MERGE
  // also parse, to Begin, Commit, Truncate and Merge.
  for (const Case& c : {
           Case{"SELECT DISTINCT a AS x, b y, t.*, * FROM t AS u WHERE a = 1 GROUP BY a HAVING count(*) > 1 "
                "ORDER BY a DESC NULLS LAST LIMIT 10 OFFSET 5",
                StatementType::Select},
           Case{"SELECT a FROM t NATURAL LEFT OUTER JOIN u USING (a) CROSS JOIN v, w INDEXED BY i",
                StatementType::Select},
           Case{"SELECT * FROM (SELECT 1) AS s, ((a JOIN b ON a.x = b.x)), json_each('[1]')", StatementType::Select},
           Case{"WITH RECURSIVE c(n) AS NOT MATERIALIZED (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                "SELECT n FROM c LIMIT 5, 10",
                StatementType::Select},
           Case{"VALUES (1, 2), (3, 4)", StatementType::Select},
           Case{"SELECT a FROM t UNION SELECT b FROM u EXCEPT SELECT c FROM v INTERSECT SELECT 1",
                StatementType::Select},
           Case{"SELECT row_number() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW "
                "EXCLUDE TIES), sum(x) FILTER (WHERE x > 0) OVER w FROM t WINDOW w AS (ORDER BY c)",
                StatementType::Select},
           Case{"SELECT key, value, replace, offset, \"order\" FROM t key", StatementType::Select},
           Case{"INSERT OR REPLACE INTO main.t AS x (a, b) SELECT 1, 2 WHERE true "
                "ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b WHERE b < 0 "
                "ON CONFLICT DO NOTHING RETURNING *",
                StatementType::Insert},
           Case{"REPLACE INTO t DEFAULT VALUES", StatementType::Insert},
           Case{"WITH x AS (SELECT 1) INSERT INTO t (a) SELECT * FROM x", StatementType::Insert},
           Case{"UPDATE OR IGNORE t AS u NOT INDEXED SET a = 1, (b, c) = (2, 3) FROM v WHERE u.k = v.k "
                "RETURNING a ORDER BY a LIMIT 1",
                StatementType::Update},
           Case{"WITH x AS (SELECT 1) DELETE FROM t INDEXED BY i WHERE a IN x RETURNING a LIMIT 1",
                StatementType::Delete},
           Case{"CREATE TEMP TABLE IF NOT EXISTS s.t (a INT, b VARYING CHARACTER(10, -2) CONSTRAINT n NOT NULL "
                "ON CONFLICT ABORT DEFAULT -1, c TEXT COLLATE NOCASE REFERENCES u (x) ON DELETE SET NULL "
                "DEFERRABLE INITIALLY DEFERRED, d AS (a + 1) STORED, e GENERATED ALWAYS AS (a * 2) VIRTUAL, "
                "PRIMARY KEY (a DESC, b) ON CONFLICT REPLACE, UNIQUE (c) CHECK (a > 0) "
                "FOREIGN KEY (c) REFERENCES u (x) MATCH FULL) WITHOUT ROWID, STRICT",
                StatementType::CreateTable},
           Case{"CREATE TABLE t AS SELECT * FROM u", StatementType::CreateTable},
           Case{"CREATE UNIQUE INDEX IF NOT EXISTS s.i ON t (a COLLATE nocase DESC, lower(b)) WHERE a > 0",
                StatementType::CreateIndex},
           Case{"CREATE INDEX ON t (a)", StatementType::CreateIndex},
           Case{"BEGIN", StatementType::Begin},
           Case{"BEGIN IMMEDIATE TRANSACTION", StatementType::Begin},
           Case{"BEGIN WORK", StatementType::Begin},
           Case{"BEGIN TRAN", StatementType::Begin},
           Case{"BEGIN TRANSACTION isolation", StatementType::Begin},
           Case{"START TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", StatementType::Begin},
           Case{"COMMIT TRANSACTION", StatementType::Commit},
           Case{"END", StatementType::Commit},
           Case{"COMMIT AND NO CHAIN", StatementType::Commit},
           Case{"ROLLBACK TRANSACTION TO SAVEPOINT s", StatementType::Rollback},
           Case{"CREATE VIEW IF NOT EXISTS v (a) AS SELECT 1", StatementType::CreateView},
           Case{"CREATE TEMP TRIGGER IF NOT EXISTS trg BEFORE UPDATE OF a, b ON t FOR EACH ROW WHEN new.a > 0 "
                "BEGIN UPDATE u SET x = 1; INSERT INTO log VALUES (new.a); DELETE FROM u WHERE x = old.a; "
                "SELECT RAISE(ABORT, 'no'); END",
                StatementType::CreateTrigger},
           Case{"CREATE VIRTUAL TABLE f USING fts5(a, b, tokenize = 'porter unicode61', x(y, z))",
                StatementType::CreateVirtualTable},
           Case{"DROP TABLE IF EXISTS s.t", StatementType::Drop},
           Case{"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 0", StatementType::AlterTable},
           Case{"ALTER TABLE t RENAME COLUMN a TO b", StatementType::AlterTable},
           Case{"PRAGMA main.journal_mode = WAL", StatementType::Pragma},
           Case{"PRAGMA cache_size(-2000)", StatementType::Pragma},
           Case{"VACUUM main INTO 'x.db'", StatementType::Vacuum},
           Case{"ATTACH DATABASE 'x.db' AS x", StatementType::Attach},
           Case{"DETACH x", StatementType::Detach},
           Case{"ANALYZE main.t", StatementType::Analyze},
           Case{"REINDEX", StatementType::Reindex},
           Case{"SAVEPOINT s", StatementType::Savepoint},
           Case{"RELEASE SAVEPOINT s", StatementType::Release},
           Case{"EXPLAIN QUERY PLAN SELECT 1", StatementType::Explain},
           Case{"TRUNCATE TABLE t", StatementType::Truncate},
           Case{"MERGE INTO t USING u ON t.k = u.k WHEN MATCHED AND u.x > 0 THEN UPDATE SET a = u.a "
                "WHEN NOT MATCHED THEN INSERT (k, a) VALUES (u.k, u.a)",
                StatementType::Merge},
       }) {
    Result<ParsedSqlBatch> batch = parse_sql_batch(c.sql);
    // On failure the debug text of the error is printed to show why the form was refused.
    ASSERT_TRUE(batch.ok()) << c.sql << "\n" << batch.error().debug();
    // Each case must be a single statement, so the trigger's body and the CTEs do not show up as
    // separate statements.
    ASSERT_EQ(batch->statements().size(), 1u) << c.sql;
    EXPECT_EQ(batch->statements()[0]->type, c.type) << c.sql;
  }
}

// Every CREATE text the system writes itself (the shard metadata table, manifest tables)
// and what migrations can produce must parse, or the reusable-schema SQL gate would refuse it.
TEST(Parser, AcceptsTheSchemaTextsTheSystemWrites) {
  for (const char* sql : {
           "CREATE TABLE quorvel_shard_metadata (\n    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
           "    layout_id BLOB NOT NULL\n        CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),\n"
           "    shard_id INTEGER NOT NULL CHECK (shard_id BETWEEN 0 AND 63)\n) STRICT",
           "CREATE TABLE quorvel_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL )",
           "CREATE TABLE quorvel_hilo_leases ( next_sequence INTEGER NOT NULL CHECK (next_sequence BETWEEN 1 AND "
           "2305843009213693952), last_owner_id BLOB CHECK ( last_owner_id IS NULL OR (typeof(last_owner_id) = "
           "'blob' AND length(last_owner_id) = 32) ), FOREIGN KEY (table_id) REFERENCES quorvel_generated_ids "
           "(table_id) ON DELETE RESTRICT, CHECK ( ( fence_token = 0 AND next_sequence = 1 AND last_owner_id IS "
           "NULL ) OR ( fence_token > 0 AND last_last_sequence = next_sequence - 1 AND last_last_sequence - "
           "last_first_sequence + 1 BETWEEN 1 AND block_size ) ) ) STRICT",
           "CREATE TABLE quorvel_generated_table_ddl ( source_dialect INTEGER NOT NULL CHECK (source_dialect IN "
           "(1, 2, 3)), source_sql TEXT NOT NULL CHECK ( typeof(source_sql) = 'text' AND "
           "length(CAST(source_sql AS BLOB)) BETWEEN 1 AND 65536 AND instr(source_sql, char(0)) = 0 ), "
           "table_name TEXT NOT NULL COLLATE BINARY CHECK ( length(table_name) BETWEEN 1 AND 63 AND table_name "
           "NOT GLOB '*[^a-z0-9_]*' AND substr(table_name, 1, 1) GLOB '[a-z_]' AND table_name <> 'quorvel' ) ) "
           "STRICT",
           "CREATE UNIQUE INDEX quorvel_one_active_owner_per_shard ON quorvel_allocation_owners "
           "(physical_shard_id) WHERE owner_state = 1",
           "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
           "CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1) STORED) WITHOUT ROWID",
           "CREATE INDEX i ON t (lower(a), b + 1 DESC) WHERE b IS NOT NULL",
           "CREATE TABLE t (a ANY, b INT DEFAULT CURRENT_TIMESTAMP, c REAL DEFAULT +1.5, d DEFAULT 'x', "
           "e DEFAULT (random()), f DEFAULT true)",
       }) {
    // These texts combine CHECK expressions with BETWEEN inside AND and OR, GLOB patterns, CAST,
    // STRICT and a partial unique index; a failure prints the error's debug text.
    Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
    EXPECT_TRUE(batch.ok()) << sql << "\n" << (batch.ok() ? "" : batch.error().debug());
  }
}

TEST(Parser, CreateTableRecordsColumnsOptionsAndConstraints) {
  Result<ParsedSqlBatch> batch = parse_sql_batch(
      "CREATE TABLE \"T\" (id integer PRIMARY KEY AUTOINCREMENT, v VARCHAR(20) NOT NULL, "
      "CONSTRAINT u UNIQUE (v)) STRICT");
  ASSERT_TRUE(batch.ok()) << batch.error().debug();
  const auto* table = batch->statements()[0]->as<CreateTableStatement>();
  ASSERT_NE(table, nullptr);
  // The name is kept without its quotes, and the quote style is recorded apart from it.
  EXPECT_EQ(table->name.name.text, "T");
  EXPECT_EQ(table->name.name.quote, QuoteStyle::DoubleQuote);
  EXPECT_TRUE(table->strict);
  // The CONSTRAINT u UNIQUE clause is a table constraint, not a column, so only two columns are
  // counted.
  ASSERT_EQ(table->columns.size(), 2u);
  const ColumnDef& id = table->columns[0];
  // Type words keep their letter case as written.
  EXPECT_EQ(id.type->words[0].text, "integer");
  ASSERT_EQ(id.options.size(), 2u);
  EXPECT_EQ(id.options[0].kind, ColumnOptionKind::PrimaryKey);
  EXPECT_EQ(id.options[1].kind, ColumnOptionKind::Autoincrement);
  const ColumnDef& v = table->columns[1];
  ASSERT_EQ(v.type->arguments.size(), 1u);
  // A type argument is kept as its source text, not as a number.
  EXPECT_EQ(v.type->arguments[0], "20");
  ASSERT_EQ(table->constraints.size(), 1u);
  EXPECT_EQ(table->constraints[0].kind, TableConstraintKind::Unique);
  EXPECT_EQ(table->constraints[0].name.text, "u");
}

TEST(Parser, TriggerBodiesParseToTheirEnd) {
  Result<ParsedSqlBatch> batch = parse_sql_batch(
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b (x) VALUES (new.x); "
      "UPDATE c SET n = n + 1; END; DROP TABLE a");
  ASSERT_TRUE(batch.ok()) << batch.error().debug();
  // The semicolons inside BEGIN ... END do not end the trigger, so the batch has exactly two
  // statements, the trigger and the DROP.
  ASSERT_EQ(batch->statements().size(), 2u);
  const auto* trigger = batch->statements()[0]->as<CreateTriggerStatement>();
  ASSERT_NE(trigger, nullptr);
  ASSERT_EQ(trigger->body.size(), 2u);
  EXPECT_EQ(trigger->body[0]->type, StatementType::Insert);
  EXPECT_EQ(trigger->body[1]->type, StatementType::Update);
  EXPECT_EQ(batch->statements()[1]->type, StatementType::Drop);
}

TEST(Parser, RefusesTextThatIsNotSqlite) {
  // Besides plain syntax errors, this includes an empty trigger body, a schema on the indexed
  // table, and forms from other dialects such as DISTINCT ON, TOP, ON DUPLICATE KEY,
  // AUTO_INCREMENT, :: casts and CREATE OR REPLACE.
  for (const char* sql : {
           "SELECT", "SELECT 1 2", "SELECT * FROM", "SELECT a FROM t WHERE", "SELECT (1", "SELECT 1)",
           "SELECT 1 SELECT 2", "INSERT INTO t", "UPDATE t", "DELETE t", "CREATE TABLE t ()",
           "CREATE TABLE t (a INT,)", "CREATE TABLE t (a) STRICTER", "SELECT #1", "SELECT a.b(1)",
           "SELECT CASE END", "SELECT count(*) OVER (", "SELECT * FROM t ORDER BY a UNION SELECT 1",
           "CREATE TRIGGER t AFTER INSERT ON a BEGIN END", "DROP DATABASE x", "SELECT 'a'.",
           "CREATE TABLE t (a INT AS (1) WEIRD)", "SELECT 1 FROM t OFFSET 1 2",
           // Forms of other dialects that no rule names: they stay syntax errors.
           "SELECT DISTINCT ON (a) a FROM t", "SELECT TOP 5 a FROM t", "SELECT a FROM t FETCH FIRST 1 ROWS ONLY",
           "SELECT a FROM t QUALIFY a > 1", "INSERT INTO t (a) VALUES (1) ON DUPLICATE KEY UPDATE a = 2",
           "CREATE TABLE t (a INT CHECK (a > 0) NOT ENFORCED)", "CREATE TABLE t (a INT PRIMARY KEY AUTO_INCREMENT)",
           "CREATE TABLE t (a INT PRIMARY KEY IDENTITY(1, 1))", "SELECT COUNT(t.*) FROM t", "UPDATE t SET t.a = 1",
           "DELETE t WHERE a = 1", "INSERT t (a) VALUES (1)", "SELECT a FROM t GROUP BY ALL",
           "SELECT a FROM t ORDER BY ALL", "SELECT a FROM t LIMIT 1 BY a", "INSERT INTO t (a) VALUE (1)",
           "CREATE INDEX i ON s.t (a)", "CREATE INDEX i ON t ()", "CREATE OR REPLACE TABLE t (a INT)",
           "SELECT a::int FROM t", "SELECT a FROM t TABLESAMPLE (10)",
       }) {
    Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
    ASSERT_FALSE(batch.ok()) << sql;
    EXPECT_EQ(batch.error().kind(), ErrorKind::InvalidQuery) << sql;
    EXPECT_EQ(batch.error().diagnostic(), "SQL is not valid SQLite syntax") << sql;
    // Each refusal must carry a source error, not just the fixed diagnostic.
    ASSERT_NE(batch.error().source(), nullptr) << sql;
  }
}

// Only nesting counts: each query and each expression opens one level.
TEST(Parser, RecursionLimitBoundaryIsExact) {
  // nested(n) wraps the literal in n pairs of parentheses.
  const auto nested = [](int parentheses) {
    return "SELECT " + std::string(parentheses, '(') + "1" + std::string(parentheses, ')');
  };
  // The query is level 1 and its projection level 2, so 30 parentheses reach level 32.
  EXPECT_TRUE(parse_sql_batch(nested(30)).ok());
  // 31 parentheses reach level 33, one past the limit; the batch error is LimitExceeded and its
  // ParseError source has kind RecursionLimit.
  Result<ParsedSqlBatch> deep = parse_sql_batch(nested(31));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(deep.error().diagnostic(), "SQLite SQL exceeds the parser recursion limit of 32");
  const auto* source = dynamic_cast<const ParseError*>(deep.error().source());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->kind(), ParseErrorKind::RecursionLimit);

  std::string minus = "SELECT ";
  // Each unary minus opens one level: 31 of them after the query and projection levels reach 33
  // and are refused, while the substr drops the last "- " to leave 30, reaching 32, which parses.
  for (int i = 0; i < 31; ++i) minus += "- ";
  EXPECT_EQ(parse_sql_batch(minus + "1").error().kind(), ErrorKind::LimitExceeded);
  EXPECT_TRUE(parse_sql_batch(minus.substr(0, minus.size() - 2) + "1").ok());
}

TEST(Parser, LongLeftChainsParseWithoutNesting) {
  std::string sql = "SELECT 1";
  while (sql.size() < 65000) sql += " + 1";
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  ASSERT_TRUE(batch.ok()) << batch.error().debug();
  std::string where = "SELECT * FROM t WHERE a = 1";
  while (where.size() < 65000) where += " OR a = 1";
  EXPECT_TRUE(parse_sql_batch(where).ok());
}

}  // namespace
}  // namespace quorvel::sql
