/*
 * Tests logical read planning against the shared four-shard catalog. plan_read wraps
 * plan_logical_query with a fresh front-end cache. The tests check which shards each accepted read
 * reaches, which error each refused statement gets and in what precedence, and the internal errors
 * resolve_prepared_read_shards raises when a plan contradicts the catalog. Keys come from
 * searching for integers whose decimal text routes to a chosen shard, so the cases hold whatever
 * shard the routing assigns to any fixed number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "planner/logical_query_plan.h"
#include "planner/planner_fixture.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::int_key_on_shard;
using test_support::is_ok;
using test_support::shared_planner_catalog;

// Every case plans against the single catalog built once per test program, so routing and table
// placements are identical across tests.
const ManifestCatalog& catalog() { return shared_planner_catalog(); }

// Keys are spliced into SQL as decimal literals; the fixture also routes a key by its decimal
// text, so a literal lands on the shard it was chosen for.
std::string text(std::int64_t value) { return std::to_string(value); }

// A new StatementFrontEndCache per call keeps cached front-end state from carrying over between
// cases; statements without placeholders pass an empty span.
Result<LogicalQueryPlan> plan_read(std::string_view sql, std::span<const SqlValue> params) {
  StatementFrontEndCache front_ends;
  return plan_logical_query(catalog(), front_ends, sql, params);
}

// First key from 1 upward that routes to shard 0.
const std::int64_t kOnZero = int_key_on_shard(0);
// The search starts just past kOnZero, so this is a different key on the same shard; the
// two-keys-one-shard case needs that.
const std::int64_t kAlsoOnZero = int_key_on_shard(0, kOnZero + 1);
// Computed at static initialisation through the shared catalog, which builds itself on first use.
const std::int64_t kOnTwo = int_key_on_shard(2);
const std::int64_t kOnThree = int_key_on_shard(3);

// Expected shard lists are ascending: the OR case binds the shard-3 key before the shard-0 key and
// still expects {0, 3}. A contradictory AND of keys on shards 2 and 3, tableless SELECT 1, and
// reads of the global settings table all expect the single shard 0. ORDER BY is accepted on
// accounts only because both keys share shard 0.
TEST(LogicalQueryPlan, ReadsReachTheShardsTheirKeysAllow) {
  struct Case {
    std::string sql;
    std::vector<SqlValue> params;
    std::vector<ShardIndex> shards;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM accounts WHERE id = " + text(kOnTwo), {}, {2}},
      {"SELECT id FROM accounts WHERE id = ?", {SqlValue(kOnThree)}, {3}},
      {"SELECT id FROM accounts WHERE id = ? OR id = ?", {SqlValue(kOnThree), SqlValue(kOnZero)}, {0, 3}},
      // An IN list does not confine the key.
      {"SELECT id FROM accounts WHERE id IN (" + text(kOnTwo) + ", " + text(kOnZero) + ")", {}, {0, 1, 2, 3}},
      // Two keys on one shard read that shard alone, so ORDER BY is allowed.
      {"SELECT id FROM accounts WHERE id = " + text(kOnZero) + " OR id = " + text(kAlsoOnZero) + " ORDER BY id",
       {},
       {0}},
      {"SELECT id FROM accounts WHERE id = " + text(kOnTwo) + " AND id = " + text(kOnThree), {}, {0}},
      {"SELECT id FROM accounts", {}, {0, 1, 2, 3}},
      {"SELECT * FROM accounts WHERE id > 5", {}, {0, 1, 2, 3}},
      {"SELECT * FROM settings ORDER BY 1 LIMIT 1", {}, {0}},
      {"SELECT 1 AS one", {}, {0}},
      {"SELECT count(*) FROM settings", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<LogicalQueryPlan> plan = plan_read(c.sql, c.params);
    // ASSERT stops the test at the first failed plan, since dereferencing an error result below
    // would be invalid.
    ASSERT_TRUE(is_ok(plan));
    // Compared as whole vectors, so both order and count of shards must match.
    EXPECT_EQ(plan->shards, c.shards);
  }
  // Separate check that an anonymous placeholder is rewritten to its numbered form ?1 in the
  // planned SQL.
  const std::vector<SqlValue> key = {SqlValue(kOnTwo)};
  Result<LogicalQueryPlan> numbered = plan_read("SELECT id FROM accounts WHERE id = ?", key);
  ASSERT_TRUE(is_ok(numbered));
  EXPECT_EQ(numbered->sql, "SELECT id FROM accounts WHERE id = ?1");
}

// Planning errors come before the read-only test, and the scatter check only when two or
// more shards are reached.
TEST(LogicalQueryPlan, RefusalsInTheirOrder) {
  // Each case names the error kind and the exact message fails_with must see.
  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string message;
  };
  // Shared prefix of every scatter refusal; the reason follows it.
  const std::string unsafe = "statement is not safe for unchanged scatter execution: ";
  // UPDATE without a key fails planning with InvalidArgument before the read-only test could
  // refuse it, while a keyed DELETE plans and is then refused as a write. The scatter cases use
  // unkeyed accounts reads that reach all four shards; the same ORDER BY LIMIT on settings reads
  // one shard and passes in the test above.
  const std::vector<Case> cases = {
      {"", ErrorKind::InvalidArgument, kLogicalStatementCount},
      {"SELECT 1; SELECT 2", ErrorKind::InvalidArgument, kLogicalStatementCount},
      {"SELECT id FROM missing", ErrorKind::InvalidQuery,
       "SQL statement references a table absent from the selected logical database"},
      {"UPDATE accounts SET balance = 1", ErrorKind::InvalidArgument,
       "sharded write requires an inferred or explicit routing key"},
      {"DELETE FROM accounts WHERE id = " + text(kOnTwo), ErrorKind::InvalidQuery, kLogicalReadOnly},
      {"INSERT INTO settings (name) VALUES ('x')", ErrorKind::InvalidQuery, kLogicalReadOnly},
      {"SELECT * FROM registry", ErrorKind::PermissionDenied, "catalog-placed tables cannot execute as client SQL"},
      {"SELECT id FROM accounts ORDER BY id", ErrorKind::Unsupported, unsafe + "ORDER BY requires a global merge plan"},
      {"SELECT id FROM accounts LIMIT 3", ErrorKind::Unsupported,
       unsafe + "LIMIT, OFFSET, and FETCH require a global merge plan"},
      {"SELECT DISTINCT id FROM accounts", ErrorKind::Unsupported,
       unsafe + "DISTINCT requires global duplicate elimination"},
      {"SELECT id FROM accounts GROUP BY id", ErrorKind::Unsupported, unsafe + "GROUP BY requires global aggregation"},
      {"SELECT count(id) FROM accounts", ErrorKind::Unsupported,
       unsafe + "aggregate, window, and scalar functions need an explicit scatter policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Every statement here has no placeholders, so an empty parameter list is bound.
    EXPECT_TRUE(fails_with(plan_read(c.sql, {}), c.kind, c.message));
  }
}

// An unkeyed accounts read targets every shard; resolving it against a shard count of 0 puts each
// target out of range, which is an internal error rather than a client error.
TEST(LogicalQueryPlan, TargetsOutsideThePhysicalShardsAreABrokenInvariant) {
  Result<BoundStatementPlan> planned = test_support::plan_statement(catalog(), "SELECT id FROM accounts");
  ASSERT_TRUE(is_ok(planned));
  EXPECT_TRUE(fails_with(resolve_prepared_read_shards(*planned, catalog().logical, 0), ErrorKind::Internal,
                         "prepared read planning produced invalid physical targets"));
  // Copy of the good plan, forced to claim a global-table inference on table 99, which the catalog
  // does not have.
  BoundStatementPlan lost = *planned;
  lost.inference.kind = ShardKeyInferenceKind::GlobalTable;
  lost.inference.table_id = 99;
  EXPECT_TRUE(fails_with(resolve_prepared_read_shards(lost, catalog().logical, 4), ErrorKind::Internal,
                         "non-sharded prepared planning lost its catalog table"));
  // Table 1 exists but is sharded, so a global-table inference that names it contradicts its
  // placement.
  lost.inference.table_id = test_support::kAccounts;
  EXPECT_TRUE(fails_with(resolve_prepared_read_shards(lost, catalog().logical, 4), ErrorKind::Internal,
                         "non-sharded prepared planning resolved a sharded table"));
}

}  // namespace
}  // namespace quorvel
