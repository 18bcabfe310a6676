/*
 * Runs each SELECT through SQL checking, placeholder normalization and the unchanged-scatter
 * check, expecting row-local reads to pass and every rejected statement to fail as Unsupported
 * with one fixed prefix plus a reason. Statements that mix rejected clauses show which reason
 * wins: ORDER BY before DISTINCT, GROUP BY and LIMIT, DISTINCT before GROUP BY, HAVING and
 * functions, and GROUP BY before HAVING and functions.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "planner/unchanged_scatter_check.h"
#include "support/checked_sql.h"
#include "support/result_checks.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;

// Checking and normalization errors are thrown, not returned, so only the scatter check's own
// Status reaches the assertions; GoogleTest reports the thrown debug text as a test failure.
Status check(const std::string& sql) {
  Result<sql::CheckedSqlBatch> checked = sql::test_support::check_sql(sql);
  if (!checked.ok()) throw std::runtime_error(checked.error().debug());
  // Normalization consumes the checked batch, so the batch is moved and not used again.
  Result<sql::NormalizedBatch> normalized = sql::normalize_placeholders(std::move(checked).value());
  if (!normalized.ok()) throw std::runtime_error(normalized.error().debug());
  return check_unchanged_scatter(*normalized);
}

TEST(UnchangedScatterCheck, RowLocalReadsPassAndTheFirstFailingCheckNamesTheReason) {
  struct Case {
    const char* sql;
    std::optional<std::string> reason;
  };
  const std::string order = "ORDER BY requires a global merge plan";
  const std::string limit = "LIMIT, OFFSET, and FETCH require a global merge plan";
  const std::string distinct = "DISTINCT requires global duplicate elimination";
  const std::string group = "GROUP BY requires global aggregation";
  const std::string having = "HAVING requires global aggregation";
  const std::string function = "aggregate, window, and scalar functions need an explicit scatter policy";
  // The four passing rows cover WHERE with placeholders, IN, IS NULL, BETWEEN and LIKE, plus t.*,
  // SELECT ALL, CASE and unary minus, none of which needs a global step.
  const Case cases[] = {
      {"SELECT a, b FROM t", std::nullopt},
      {"SELECT * FROM t WHERE a > ?1 AND b IN (1, 2) OR b IS NULL", std::nullopt},
      {"SELECT t.*, a FROM t WHERE b BETWEEN 1 AND 9 AND c LIKE 'x%'", std::nullopt},
      {"SELECT ALL CASE WHEN a = 1 THEN 'one' ELSE 'other' END, -a FROM t", std::nullopt},
      {"SELECT a FROM t ORDER BY a", order},
      {"SELECT DISTINCT a FROM t GROUP BY a ORDER BY a LIMIT 1", order},
      {"SELECT a FROM t LIMIT 5", limit},
      {"SELECT a FROM t LIMIT 5 OFFSET 1", limit},
      {"SELECT DISTINCT count(a) FROM t GROUP BY a HAVING count(a) > 1", distinct},
      {"SELECT a FROM t GROUP BY a HAVING count(a) > 1", group},
      {"SELECT count(*) FROM t", function},
      {"SELECT a, (1 + max(b)) FROM t", function},
  };
  for (const Case& c : cases) {
    // Tags any failure in this iteration with the statement that caused it.
    SCOPED_TRACE(c.sql);
    Status result = check(c.sql);
    if (c.reason) {
      // The expected message is the fixed prefix followed by the case's reason, so both the kind
      // and the exact wording are checked.
      EXPECT_TRUE(fails_with(result, ErrorKind::Unsupported,
                             "statement is not safe for unchanged scatter execution: " + *c.reason));
    } else {
      EXPECT_TRUE(is_ok(result));
    }
  }
}

}  // namespace
}  // namespace quorvel
