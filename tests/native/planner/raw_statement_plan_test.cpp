/*
 * Tests raw single-statement planning. plan_raw_statement takes one SQL statement, an optional
 * explicit routing key, and a requested operation: Execute for writes or Query for reads. It must
 * yield translated SQL and a route of one kind with one shard. Each call plans against the shared
 * fixed catalog with a fresh front-end cache. The success cases check the translated text, route
 * kind and shard, and the refusal cases check error kind and message, including which refusal wins
 * when several apply. The last test hands classify_raw_statement plans built by hand to disagree
 * with the catalog and expects internal errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planner/planner_fixture.h"
#include "planner/raw_statement_plan.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::int_key_on_shard;
using test_support::shared_planner_catalog;

const ManifestCatalog& catalog() { return shared_planner_catalog(); }

// Shorthand for the two operations a raw request can ask for.
constexpr auto kExecute = RawSqlOperation::Execute;
constexpr auto kQuery = RawSqlOperation::Query;
// Keys as decimal text, used both inside SQL literals and as explicit routing keys; each routes to
// the shard in its name.
const std::string kOnZero = std::to_string(int_key_on_shard(0));
const std::string kOnTwo = std::to_string(int_key_on_shard(2));

// The key defaults to absent so the tests can show inference working without an explicit key;
// params are moved in per call.
Result<RawSqlPlan> plan(RawSqlOperation operation, const std::string& sql, std::vector<SqlValue> params = {},
                        std::optional<std::string_view> key = std::nullopt) {
  // Fresh cache per call, so one case's parsed front end cannot be reused by another.
  StatementFrontEndCache front_ends;
  return plan_raw_statement(catalog(), front_ends, key, sql, params, operation);
}

// Statements that touch no sharded table, such as SELECT 1 or a settings read, route to fixed
// shard 0 even though the shard-2 key is supplied. A generated-ID insert into orders gets the
// GeneratedWrite route, also reported with shard 0.
TEST(RawStatementPlan, RoutesToOneShard) {
  // params are plain integers here and are converted to SqlValue when the case is planned.
  struct Case {
    RawSqlOperation operation;
    std::string sql;
    std::vector<std::int64_t> params;
    std::optional<std::string> key;
    std::string translated;
    RawStatementRoute::Kind route;
    ShardIndex shard;
  };
  // In the INSERT case the anonymous ? becomes ?1 while ?3 keeps its number, three values are
  // bound, and the shard is taken from the first value with no explicit key. The OR of the same
  // key twice still names one shard.
  const std::vector<Case> cases = {
      {kQuery, "SELECT 1", {}, kOnTwo, "SELECT 1", RawStatementRoute::Kind::FixedShard, 0},
      {kQuery, "SELECT ? + ?", {1, 2}, kOnTwo, "SELECT ?1 + ?2",
       RawStatementRoute::Kind::FixedShard, 0},
      {kQuery, "SELECT * FROM settings", {}, kOnTwo, "SELECT * FROM settings", RawStatementRoute::Kind::FixedShard, 0},
      {kQuery, "SELECT * FROM accounts WHERE id = ?", {int_key_on_shard(2)}, kOnTwo,
       "SELECT * FROM accounts WHERE id = ?1", RawStatementRoute::Kind::FixedShard, 2},
      {kQuery, "SELECT v FROM accounts WHERE id = " + kOnTwo + " OR id = " + kOnTwo, {}, kOnTwo,
       "SELECT v FROM accounts WHERE id = " + kOnTwo + " OR id = " + kOnTwo, RawStatementRoute::Kind::FixedShard, 2},
      {kExecute, "INSERT INTO accounts (id, v) VALUES (?, ?3)", {int_key_on_shard(2), 0, 1},
       std::nullopt, "INSERT INTO accounts (id, v) VALUES (?1, ?3)", RawStatementRoute::Kind::FixedShard, 2},
      {kExecute, "DELETE FROM accounts WHERE id = " + kOnZero, {}, kOnZero, "DELETE FROM accounts WHERE id = " + kOnZero,
       RawStatementRoute::Kind::FixedShard, 0},
      {kExecute, "INSERT INTO orders (v) VALUES (1)", {}, kOnTwo, "INSERT INTO orders (v) VALUES (1)",
       RawStatementRoute::Kind::GeneratedWrite, 0},
  };
  for (const Case& c : cases) {
    Result<RawSqlPlan> planned = plan(c.operation, c.sql, {c.params.begin(), c.params.end()}, c.key);
    // The error's debug text is printed on failure, and ASSERT stops before the route of an error
    // result is read.
    ASSERT_TRUE(planned.ok()) << c.sql << "\n" << planned.error().debug();
    EXPECT_EQ(planned->sql, c.translated);
    EXPECT_EQ(planned->route.kind, c.route) << c.sql;
    EXPECT_EQ(planned->route.shard, c.shard) << c.sql;
  }
}

// Messages are matched exactly, so each one below is written out in full.
TEST(RawStatementPlan, RefusedRequests) {
  struct Case {
    RawSqlOperation operation;
    std::string sql;
    std::optional<std::string> key;
    ErrorKind kind;
    std::string message;
  };
  // Both an empty string and a lone semicolon count as having no statement and get this message.
  const std::string one_statement = "catalog-routed raw SQL must contain exactly one top-level statement";
  const std::string dedicated = "schema and session statements require a dedicated engine operation";
  // Raised when the operation does not fit the statement: Execute of a read, or Query of any
  // write, including a generated-ID insert.
  const std::string mismatch = "raw statement behavior does not match the requested operation";
  // Raised when a sharded statement lacks an equality key: an unconstrained read or write, or a
  // key compared with NULL.
  const std::string finite = "raw sharded statement requires a finite single-shard key constraint";
  // Schema and transaction statements are refused the same way whether or not a key is given. Two
  // keys on different shards with no explicit key have no single physical shard. The last two
  // cases show that planning failures come first: the key conflict and the missing table are
  // reported even though the operation would also mismatch.
  const std::vector<Case> cases = {
      {kQuery, "SELECT 1; SELECT 2", kOnZero, ErrorKind::InvalidArgument, one_statement},
      {kQuery, "", kOnZero, ErrorKind::InvalidArgument, one_statement},
      {kExecute, ";", kOnZero, ErrorKind::InvalidArgument, one_statement},
      {kQuery, "SELEC 1", kOnZero, ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {kQuery, "SELECT * FROM accounts JOIN files", kOnZero, ErrorKind::Unsupported,
       "statement 1 is outside the common SQL subset: joins"},
      {kQuery, "SELECT :name", kOnZero, ErrorKind::Unsupported,
       "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters are supported"},
      {kExecute, "SELECT 1", kOnZero, ErrorKind::InvalidQuery, mismatch},
      {kExecute, "SELECT * FROM accounts WHERE id = " + kOnZero, std::nullopt, ErrorKind::InvalidQuery, mismatch},
      {kQuery, "INSERT INTO accounts (id) VALUES (" + kOnZero + ")", kOnZero, ErrorKind::InvalidQuery, mismatch},
      {kQuery, "UPDATE accounts SET v = 1 WHERE id = " + kOnZero, kOnZero, ErrorKind::InvalidQuery, mismatch},
      {kQuery, "DELETE FROM accounts", kOnZero, ErrorKind::InvalidQuery, mismatch},
      {kQuery, "INSERT INTO orders (v) VALUES (1)", kOnZero, ErrorKind::InvalidQuery, mismatch},
      {kExecute, "CREATE TABLE x (a INTEGER)", kOnZero, ErrorKind::Unsupported, dedicated},
      {kQuery, "CREATE INDEX i ON accounts (id)", kOnZero, ErrorKind::Unsupported, dedicated},
      {kExecute, "BEGIN", std::nullopt, ErrorKind::Unsupported, dedicated},
      {kQuery, "COMMIT", kOnZero, ErrorKind::Unsupported, dedicated},
      {kExecute, "ROLLBACK", kOnZero, ErrorKind::Unsupported, dedicated},
      {kQuery, "SELECT * FROM registry", kOnZero, ErrorKind::PermissionDenied,
       "catalog-placed tables cannot execute as client SQL"},
      {kExecute, "DELETE FROM registry", kOnZero, ErrorKind::PermissionDenied,
       "catalog-placed tables cannot execute as client SQL"},
      {kExecute, "INSERT INTO settings (a) VALUES (1)", kOnZero, ErrorKind::Unsupported,
       "raw writes to global tables require an explicit replication operation"},
      {kQuery, "SELECT * FROM accounts", kOnZero, ErrorKind::Unsupported, finite},
      {kQuery, "SELECT * FROM accounts WHERE id = NULL", kOnZero, ErrorKind::Unsupported, finite},
      {kExecute, "DELETE FROM accounts", kOnZero, ErrorKind::Unsupported, finite},
      {kExecute, "UPDATE accounts SET v = 1", kOnZero, ErrorKind::Unsupported, finite},
      {kQuery, "SELECT * FROM accounts WHERE id = " + kOnZero + " OR id = " + kOnTwo, std::nullopt,
       ErrorKind::Unsupported, "raw sharded statement does not have one executable physical shard"},
      // Planning refuses before the operation is checked.
      {kQuery, "DELETE FROM accounts WHERE id = " + kOnZero, kOnTwo, ErrorKind::InvalidArgument,
       "explicit routing key conflicts with inferred statement routing"},
      {kExecute, "SELECT * FROM missing", kOnZero, ErrorKind::InvalidQuery,
       "SQL statement references a table absent from the selected logical database"},
  };
  // EXPECT rather than ASSERT, so every refusal is checked in one run.
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(plan(c.operation, c.sql, {}, c.key), c.kind, c.message)) << c.sql;
  }
}

// Plans no analysis can produce, held against the catalog directly.
TEST(RawStatementPlan, BrokenPlansAreInternalErrors) {
  // Starts from a default-constructed plan and sets only the inference, naming table 99, which no
  // catalog entry has.
  BoundStatementPlan unknown;
  unknown.inference = ShardKeyInference{99, {}, ShardKeyType::None, ShardKeyInferenceKind::GlobalTable};
  EXPECT_TRUE(fails_with(classify_raw_statement(unknown, catalog().logical, kQuery), ErrorKind::Internal,
                         "catalog-routed raw planning resolved an unknown table identity"));
  // accounts is sharded in the catalog, so an inference that calls it a global table contradicts
  // its placement.
  BoundStatementPlan placement;
  placement.inference = ShardKeyInference{test_support::kAccounts, {}, ShardKeyType::None, ShardKeyInferenceKind::GlobalTable};
  EXPECT_TRUE(fails_with(classify_raw_statement(placement, catalog().logical, kQuery), ErrorKind::Internal,
                         "catalog-routed raw inference disagrees with sharded table placement"));
  // The class says Insert write while the inference is left default-constructed, so the write has
  // no target table.
  BoundStatementPlan tableless_write;
  tableless_write.statement_class = StatementClass{StatementBehavior::Write, StatementKind::Insert};
  EXPECT_TRUE(fails_with(classify_raw_statement(tableless_write, catalog().logical, kExecute), ErrorKind::Internal,
                         "catalog-routed raw planning lost its target table"));
}

}  // namespace
}  // namespace quorvel
