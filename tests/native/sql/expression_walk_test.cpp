/*
 * Tests the expression walker over parsed statements. visited() parses a batch and walks each
 * statement with a hook that records identifier, literal and placeholder leaves as text, so each
 * case can compare those leaves against the order the clauses appear in the source. Other tests
 * check that a Stop from the hook ends the walk and makes the walker return true, and that
 * walk_expression visits one tree depth first and left to right. The last test walks a chain of
 * additions close to the parser's 65536-byte text limit and counts every node.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/expression_walk.h"
#include "sql/parse_entry.h"
#include "tree_text.h"

namespace quorvel::sql {
namespace {

// Records only leaf kinds, so operators and calls never appear in the compared lists; the hook
// always returns Continue, so every expression in every statement is reached.
std::vector<std::string> visited(const std::string& sql) {
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  EXPECT_TRUE(batch.ok()) << sql;
  std::vector<std::string> out;
  for (const Statement* statement : batch->statements()) {
    walk_statement_expressions(*statement, [&](const Expr& expression) {
      if (expression.kind == ExprKind::Identifier || expression.kind == ExprKind::Literal ||
          expression.kind == ExprKind::Placeholder) {
        out.push_back(test_support::expression_text(expression));
      }
      return WalkControl::Continue;
    });
  }
  return out;
}

TEST(ExpressionWalk, VisitsEveryClauseInSourceOrder) {
  struct Case {
    const char* sql;
    std::vector<std::string> leaves;
  };
  // Subqueries are visited where they stand: the CTE body c0 comes before the outer columns, the
  // FROM subquery c5 before its ON c6, the IN subquery c8 right after c7, and LIMIT 1 before
  // OFFSET 2. DROP and BEGIN have no expressions and yield an empty list.
  for (const Case& c : {
           Case{"WITH w AS (SELECT c0) SELECT c1, f(c2) FILTER (WHERE c3) OVER (PARTITION BY c4) FROM t JOIN "
                "(SELECT c5) ON c6 WHERE c7 IN (SELECT c8) GROUP BY c9 HAVING c10 ORDER BY c11 LIMIT 1 OFFSET 2",
                {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "1", "2"}},
           Case{"INSERT INTO t (a) VALUES (?1) ON CONFLICT (c1) DO UPDATE SET a = c2 WHERE c3 RETURNING c4",
                {"?1", "c1", "c2", "c3", "c4"}},
           Case{"UPDATE t SET a = c1 WHERE c2 LIMIT 5", {"c1", "c2", "5"}},
           Case{"CREATE TABLE t (a INTEGER DEFAULT 1 CHECK (c1), b AS (c2), CHECK (c3), UNIQUE (c4))",
                {"1", "c1", "c2", "c3", "c4"}},
           Case{"CREATE INDEX i ON t (c1) WHERE c2", {"c1", "c2"}},
           Case{"CREATE TRIGGER r AFTER INSERT ON t WHEN c1 BEGIN DELETE FROM u WHERE c2; END", {"c1", "c2"}},
           Case{"ALTER TABLE t ADD COLUMN a INTEGER DEFAULT 7", {"7"}},
           Case{"DROP TABLE t; BEGIN", {}},
       }) {
    EXPECT_EQ(visited(c.sql), c.leaves) << c.sql;
  }
}

TEST(ExpressionWalk, StopsAtTheHooksRequest) {
  Result<ParsedSqlBatch> batch = parse_sql_batch("SELECT a, b, c FROM t");
  ASSERT_TRUE(batch.ok());
  int calls = 0;
  // The hook is called for a, then b, where it returns Stop; calls equal to 2 shows nothing before
  // column a was visited and c never was.
  const bool stopped = walk_statement_expressions(*batch->statements()[0], [&](const Expr& expression) {
    ++calls;
    const auto* identifier = expression.as<IdentifierExpr>();
    return identifier && identifier->name.text == "b" ? WalkControl::Stop : WalkControl::Continue;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 2);
}

TEST(ExpressionWalk, WalksOneExpressionDepthFirstLeftToRight) {
  Result<ParsedSqlBatch> batch = parse_sql_batch("SELECT a FROM t WHERE (b + 1) * 2 = lower(c) OR d IN (SELECT e)");
  ASSERT_TRUE(batch.ok());
  // The tree is (or (= (* (+ b 1) 2) (lower c)) (in d ...)).
  const Expr& where = *batch->statements()[0]->as<SelectStatement>()->query->cores[0]->where;
  std::vector<std::string> leaves;
  // Depth first this reaches or, =, *, +, b, 1, 2, then the call lower, which stops the walk; c, d
  // and the subquery's e are never visited, and the Function node itself is not recorded.
  const bool stopped = walk_expression(where, [&](const Expr& expression) {
    if (expression.kind == ExprKind::Identifier || expression.kind == ExprKind::Literal) {
      leaves.push_back(test_support::expression_text(expression));
    }
    return expression.kind == ExprKind::Function ? WalkControl::Stop : WalkControl::Continue;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(leaves, (std::vector<std::string>{"b", "1", "2"}));
}

TEST(ExpressionWalk, WalksVeryDeepChainsIteratively) {
  std::string sql = "SELECT 1";
  while (sql.size() < 65000) sql += "+1";
  Result<ParsedSqlBatch> batch = parse_sql_batch(sql);
  ASSERT_TRUE(batch.ok());
  std::size_t count = 0;
  const bool stopped = walk_statement_expressions(*batch->statements()[0], [&](const Expr&) {
    ++count;
    return WalkControl::Continue;
  });
  EXPECT_FALSE(stopped);
  // "SELECT 1" is 8 bytes and each "+1" adds one addition node and one literal, so n = (size - 8)
  // / 2 additions give 2n + 1 expressions; for "SELECT 1+1+1" n is 2 and the count is 5.
  EXPECT_EQ(count, (sql.size() - 8) / 2 * 2 + 1);
}

}  // namespace
}  // namespace quorvel::sql
