#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "planner/planner_fixture.h"
#include "planner/statement_plan.h"
#include "planner/write_routing_policy.h"
#include "sql/parse_entry.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::int_key_on_shard;
using test_support::native_id;
using test_support::plan_statement;
using test_support::planner_catalog;
using test_support::shared_planner_catalog;
using test_support::shard_of;
using test_support::shard_of_bytes;

const ManifestCatalog& catalog() { return shared_planner_catalog(); }

std::string text(std::int64_t value) { return std::to_string(value); }

// Keys on shards 0 and 1, and a second key on shard 0.
const std::int64_t kOnZero = int_key_on_shard(0);
const std::int64_t kAlsoOnZero = int_key_on_shard(0, kOnZero + 1);
const std::int64_t kOnOne = int_key_on_shard(1);
const std::string kSessionOnZero = text(int_key_on_shard(0, kAlsoOnZero + 1));
const std::string kSessionOnOne = text(kOnOne);
constexpr std::int64_t kHiloBase = std::int64_t{1} << 61;
constexpr std::int64_t kNativeBase = std::int64_t{1} << 62;

struct Planned {
  std::string sql;
  std::vector<SqlValue> params;
  std::optional<std::string> session_key;
  std::vector<ShardIndex> targets;
  std::optional<ShardIndex> single_shard;
  std::optional<ShardIndex> explicit_shard;
  std::optional<GeneratedKeyWrite> generated_write = std::nullopt;
};

std::vector<ShardIndex> shards_of(const std::vector<RouteTarget>& targets) {
  std::vector<ShardIndex> shards;
  for (const RouteTarget& target : targets) shards.push_back(target.shard);
  return shards;
}

// Each case plans to its targets, single shard, session-key shard and generated write, and
// carries the catalog's database, schema generation and routing.
void expect_planned(const std::vector<Planned>& cases) {
  for (const Planned& c : cases) {
    Result<BoundStatementPlan> plan = plan_statement(catalog(), c.sql, c.params, c.session_key);
    ASSERT_TRUE(plan.ok()) << c.sql << "\n" << plan.error().debug();
    EXPECT_EQ(shards_of(plan->targets), c.targets) << c.sql;
    EXPECT_EQ(plan->single_shard, c.single_shard) << c.sql;
    EXPECT_EQ(plan->explicit_target ? std::optional(plan->explicit_target->shard) : std::nullopt, c.explicit_shard)
        << c.sql;
    EXPECT_EQ(plan->generated_write, c.generated_write) << c.sql;
    EXPECT_EQ(plan->database_id, 1) << c.sql;
    EXPECT_EQ(plan->schema_generation, 3u) << c.sql;
    EXPECT_EQ(plan->statement_index, 0u) << c.sql;
    EXPECT_EQ(plan->routing, catalog().routing_catalog.routing) << c.sql;
  }
}

TEST(StatementPlan, RoutesKeysAndTheSessionKey) {
  const ShardIndex session_zero = shard_of_bytes(kSessionOnZero);
  const std::vector<Planned> cases = {
      {"SELECT * FROM accounts WHERE id = " + text(kOnZero), {}, std::nullopt, {0}, 0, std::nullopt},
      {"SELECT * FROM accounts WHERE id = " + text(kOnZero), {}, kSessionOnZero, {0}, 0, 0},
      {"SELECT * FROM accounts WHERE id = ?", {kOnOne}, kSessionOnOne, {1}, 1, 1},
      {"SELECT * FROM accounts", {}, std::nullopt, {}, std::nullopt, std::nullopt},
      {"SELECT * FROM accounts", {}, kSessionOnOne, {}, 1, 1},
      {"SELECT * FROM accounts WHERE id = NULL", {}, kSessionOnZero, {}, session_zero, session_zero},
      {"SELECT * FROM accounts WHERE id = " + text(kOnZero) + " OR id = " + text(kOnOne), {}, std::nullopt, {0, 1},
       std::nullopt, std::nullopt},
      {"SELECT * FROM accounts WHERE id = " + text(kOnZero) + " OR id = " + text(kAlsoOnZero), {}, std::nullopt,
       {0, 0}, 0, std::nullopt},
      {"INSERT INTO accounts (id, v) VALUES (?, 1), (?, 2), (?, 3)", {kOnZero, kAlsoOnZero, kOnZero}, std::nullopt,
       {0, 0, 0}, 0, std::nullopt},
      {"UPDATE accounts SET v = 1 WHERE id = " + text(kOnOne), {}, std::nullopt, {1}, 1, std::nullopt},
      {"UPDATE accounts SET v = 1", {}, kSessionOnOne, {}, 1, 1},
      {"DELETE FROM accounts", {}, kSessionOnOne, {}, 1, 1},
      {"DELETE FROM accounts WHERE id = NULL", {}, kSessionOnOne, {}, 1, 1},
      {"SELECT * FROM tenants WHERE name = '" + text(kOnOne) + "'", {}, std::nullopt, {1}, 1, std::nullopt},
      {"SELECT * FROM files WHERE digest = ?", {SqlBinary{text(kOnOne)}}, std::nullopt, {1}, 1, std::nullopt},
      // Tables without a shard-key column never get a single executable shard.
      {"SELECT 1", {}, kSessionOnOne, {}, std::nullopt, 1},
      {"INSERT INTO settings (a) VALUES (1)", {}, std::nullopt, {}, std::nullopt, std::nullopt},
      {"UPDATE settings SET a = 2", {}, kSessionOnOne, {}, std::nullopt, 1},
      {"SELECT * FROM registry", {}, std::nullopt, {}, std::nullopt, std::nullopt},
      {"CREATE TABLE x (a INTEGER)", {}, std::nullopt, {}, std::nullopt, std::nullopt},
  };
  expect_planned(cases);
}

TEST(StatementPlan, ClassifiesTheStatement) {
  struct Case {
    std::string sql;
    StatementClass expected;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", {StatementBehavior::Read, StatementKind::None}},
      {"INSERT INTO settings (a) VALUES (1)", {StatementBehavior::Write, StatementKind::Insert}},
      {"UPDATE settings SET a = 1", {StatementBehavior::Write, StatementKind::Update}},
      {"DELETE FROM settings", {StatementBehavior::Write, StatementKind::Delete}},
      {"CREATE TABLE x (a INTEGER)", {StatementBehavior::Schema, StatementKind::CreateTable}},
      {"CREATE INDEX i ON x (a)", {StatementBehavior::Schema, StatementKind::CreateIndex}},
      {"BEGIN", {StatementBehavior::Session, StatementKind::Begin}},
      {"COMMIT", {StatementBehavior::Session, StatementKind::Commit}},
      {"ROLLBACK", {StatementBehavior::Session, StatementKind::Rollback}},
  };
  for (const Case& c : cases) {
    Result<BoundStatementPlan> plan = plan_statement(catalog(), c.sql);
    ASSERT_TRUE(plan.ok()) << c.sql;
    EXPECT_EQ(plan->statement_class, c.expected) << c.sql;
  }
  const sql::ParsedSqlBatch drop = test_support::must(sql::parse_sql_batch("DROP TABLE accounts"));
  EXPECT_TRUE(fails_with(classify_statement(*drop.statements()[0]), ErrorKind::Internal,
                         "validated SQL contains an unclassified statement type"));
}

// Each distinct value is routed once; a repeated value shares its first target's bytes.
TEST(StatementPlan, RepeatedKeysShareTheirTarget) {
  for (const std::size_t rows : {3u, 40u}) {
    std::string sql = "INSERT INTO accounts (id) VALUES (?)";
    std::vector<SqlValue> params = {kOnZero};
    for (std::size_t i = 1; i < rows; ++i) {
      sql += ", (?)";
      params.push_back(i % 2 == 0 ? kOnZero : kAlsoOnZero);
    }
    BoundStatementPlan plan = test_support::must(plan_statement(catalog(), sql, params));
    ASSERT_EQ(plan.targets.size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
      EXPECT_EQ(plan.targets[i].key.bytes(), text(i % 2 == 0 ? kOnZero : kAlsoOnZero));
      EXPECT_EQ(plan.targets[i].key.bytes().data(), plan.targets[i % 2].key.bytes().data()) << i;
    }
  }
}

TEST(StatementPlan, GeneratedIds) {
  // An ID of owner slot 2 whose hash route is another shard, so the owner route shows.
  std::int64_t slot_two = native_id(2, 1);
  while (shard_of(slot_two) == 2) ++slot_two;
  const std::vector<Planned> cases = {
      // A native_range_v1 ID goes to its owner's shard, retired or not; the session key with
      // the same text follows it.
      {"SELECT * FROM orders WHERE order_id = " + text(slot_two), {}, text(slot_two), {2}, 2, 2},
      {"SELECT * FROM orders WHERE order_id = ?", {native_id(5, 1)}, std::nullopt, {0}, 0, std::nullopt},
      {"INSERT INTO orders (order_id, v) VALUES (?, 1)", {native_id(3, 1)}, std::nullopt, {3}, 3, std::nullopt},
      {"INSERT INTO orders (\"order_id\", v) VALUES (?, 1)", {native_id(3, 9)}, std::nullopt, {3}, 3, std::nullopt},
      // Below the namespace an ID is a plain key.
      {"INSERT INTO orders (order_id) VALUES (?)", {kNativeBase - 1}, std::nullopt, {shard_of(kNativeBase - 1)},
       shard_of(kNativeBase - 1), std::nullopt},
      {"INSERT INTO tickets (ticket_id) VALUES (?)", {kHiloBase - 1}, std::nullopt, {shard_of(kHiloBase - 1)},
       shard_of(kHiloBase - 1), std::nullopt},
      {"INSERT INTO tickets (ticket_id) VALUES (-5)", {}, std::nullopt, {shard_of(-5)}, shard_of(-5), std::nullopt},
      {"SELECT * FROM tickets WHERE ticket_id = ?", {kHiloBase + 1}, std::nullopt, {shard_of(kHiloBase + 1)},
       shard_of(kHiloBase + 1), std::nullopt},
      // A single-row INSERT that leaves its ID to the system ignores the session key.
      {"INSERT INTO orders (v) VALUES (1)", {}, kSessionOnOne, {}, std::nullopt, std::nullopt,
       GeneratedKeyWrite{GeneratedIdPolicy::NativeRangeV1, "order_id", test_support::kOrders}},
      {"INSERT INTO tickets (v) VALUES (?)", {std::int64_t{1}}, std::nullopt, {}, std::nullopt, std::nullopt,
       GeneratedKeyWrite{GeneratedIdPolicy::HiloV1, "ticket_id", test_support::kTickets}},
  };
  expect_planned(cases);
}

struct Refused {
  std::string sql;
  std::vector<SqlValue> params;
  std::optional<std::string> session_key;
  ErrorKind kind;
  std::string message;
};

constexpr char kAssignsKey[] = "sharded UPDATE cannot assign the shard-key column";
constexpr char kConflict[] = "explicit routing key conflicts with inferred statement routing";
constexpr char kNeedsKey[] = "sharded write requires an inferred or explicit routing key";
constexpr char kSeveralShards[] = "sharded write targets more than one physical shard";
constexpr char kUnprovenInsert[] = "sharded INSERT requires a proven routing key for every row";

void expect_refused(const ManifestCatalog& planning_catalog, const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    EXPECT_TRUE(fails_with(plan_statement(planning_catalog, c.sql, c.params, c.session_key), c.kind, c.message))
        << c.sql;
  }
}

TEST(StatementPlan, SingleShardRules) {
  const std::string two_keys = " WHERE id = " + text(kOnZero) + " OR id = " + text(kOnOne);
  expect_refused(catalog(), {
      {"UPDATE accounts SET id = 5 WHERE id = 5", {}, std::nullopt, ErrorKind::InvalidQuery, kAssignsKey},
      {"UPDATE accounts SET v = 1, ID = 5 WHERE id = 5", {}, std::nullopt, ErrorKind::InvalidQuery, kAssignsKey},
      // SQLite resolves a quoted name in any case to the column, so it assigns the key too.
      {"UPDATE accounts SET \"ID\" = 5 WHERE id = 5", {}, std::nullopt, ErrorKind::InvalidQuery, kAssignsKey},
      {"UPDATE accounts SET [Id] = 5", {}, kSessionOnOne, ErrorKind::InvalidQuery, kAssignsKey},
      {"UPDATE tenants SET NAME = 'x' WHERE name = 'y'", {}, std::nullopt, ErrorKind::InvalidQuery, kAssignsKey},
      // Assigning the key is reported before a conflicting session key.
      {"UPDATE accounts SET id = 5 WHERE id = " + text(kOnZero), {}, kSessionOnOne, ErrorKind::InvalidQuery,
       kAssignsKey},
      {"SELECT * FROM accounts WHERE id = " + text(kOnZero), {}, kSessionOnOne, ErrorKind::InvalidArgument, kConflict},
      {"SELECT * FROM tenants WHERE name = ?", {SqlText{kSessionOnZero}}, kSessionOnOne, ErrorKind::InvalidArgument,
       kConflict},
      {"DELETE FROM accounts", {}, std::nullopt, ErrorKind::InvalidArgument, kNeedsKey},
      {"DELETE FROM accounts WHERE id = NULL", {}, std::nullopt, ErrorKind::InvalidArgument, kNeedsKey},
      {"UPDATE accounts SET v = 1 WHERE v = 2", {}, std::nullopt, ErrorKind::InvalidArgument, kNeedsKey},
      {"DELETE FROM accounts" + two_keys, {}, std::nullopt, ErrorKind::InvalidQuery, kSeveralShards},
      {"UPDATE accounts SET v = 1" + two_keys, {}, std::nullopt, ErrorKind::InvalidQuery, kSeveralShards},
      // A conflicting session key is reported before the spread of the keys.
      {"DELETE FROM accounts" + two_keys, {}, kSessionOnZero, ErrorKind::InvalidArgument, kConflict},
      {"INSERT INTO accounts (id) VALUES (?), (?), (?)", {kOnZero, kOnOne, kOnZero}, std::nullopt,
       ErrorKind::InvalidQuery, kUnprovenInsert},
      {"INSERT INTO accounts (id) VALUES (?), (?)", {kOnZero, kOnOne}, kSessionOnZero, ErrorKind::InvalidArgument,
       kConflict},
      // A session key never stands in for the keys of an INSERT.
      {"INSERT INTO accounts (v) VALUES (1)", {}, kSessionOnOne, ErrorKind::InvalidQuery, kUnprovenInsert},
      {"INSERT INTO accounts (\"ID\", v) VALUES (1, 2)", {}, kSessionOnOne, ErrorKind::InvalidQuery, kUnprovenInsert},
  });
}

// SQLite resolves rowid, oid and _rowid_ to an INTEGER PRIMARY KEY key column, which the
// catalog cannot tell apart from another Int64 key: on every Int64 key these spellings
// count as the key column wherever they would write it.
TEST(StatementPlan, RowidNamesOfAnInt64Key) {
  constexpr char kRowidInsert[] = "sharded INSERT cannot list rowid, oid or _rowid_ beside the shard-key column";
  const std::string on_zero = text(kOnZero);
  std::vector<Refused> refused;
  for (const std::string name : {"rowid", "ROWID", "\"RowId\"", "oid", "Oid", "[OID]", "_rowid_", "_ROWID_",
                                 "`_Rowid_`"}) {
    refused.push_back({"UPDATE accounts SET " + name + " = 5 WHERE id = " + on_zero, {}, std::nullopt,
                       ErrorKind::InvalidQuery, kAssignsKey});
    refused.push_back({"INSERT INTO accounts (id, " + name + ") VALUES (" + on_zero + ", 2)", {}, std::nullopt,
                       ErrorKind::InvalidQuery, kRowidInsert});
    refused.push_back({"INSERT INTO accounts (v, " + name + ", ID) VALUES (1, 2, " + on_zero + ")", {}, std::nullopt,
                       ErrorKind::InvalidQuery, kRowidInsert});
  }
  expect_refused(catalog(), refused);
  const std::string native_three = text(native_id(3, 1));
  expect_refused(catalog(), {
      {"UPDATE accounts SET v = 1, oid = 2 WHERE id = " + on_zero, {}, std::nullopt, ErrorKind::InvalidQuery,
       kAssignsKey},
      {"UPDATE orders SET rowid = 1 WHERE order_id = " + native_three, {}, std::nullopt, ErrorKind::InvalidQuery,
       kAssignsKey},
      {"UPDATE tickets SET _rowid_ = 1 WHERE ticket_id = 7", {}, std::nullopt, ErrorKind::InvalidQuery, kAssignsKey},
      {"INSERT INTO orders (order_id, oid) VALUES (" + native_three + ", 1)", {}, std::nullopt,
       ErrorKind::InvalidQuery, kRowidInsert},
      {"INSERT INTO tickets (rowid, ticket_id) VALUES (1, 7)", {}, std::nullopt, ErrorKind::InvalidQuery,
       kRowidInsert},
      // The key column in a quoted spelling of another case is the column SQLite resolves.
      {"INSERT INTO accounts (\"ID\", rowid) VALUES (1, 2)", {}, std::nullopt, ErrorKind::InvalidQuery, kRowidInsert},
      // Refused where an assigned key is: after the ID checks, before the session key and
      // the spread of the rows.
      {"INSERT INTO tickets (ticket_id, rowid) VALUES (?, 1)", {kHiloBase}, std::nullopt,
       ErrorKind::FailedPrecondition,
       "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT"},
      {"INSERT INTO orders (order_id, rowid) VALUES (?, 1)", {native_id(5, 1)}, std::nullopt,
       ErrorKind::FailedPrecondition, "native_range_v1 owner 5 is retired and cannot accept new IDs"},
      {"INSERT INTO orders (\"ORDER_ID\", rowid) VALUES (1, 2)", {}, std::nullopt, ErrorKind::InvalidQuery,
       "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column"},
      {"UPDATE accounts SET rowid = 5 WHERE id = " + on_zero, {}, kSessionOnOne, ErrorKind::InvalidQuery,
       kAssignsKey},
      {"INSERT INTO accounts (id, rowid) VALUES (" + on_zero + ", 1)", {}, kSessionOnOne, ErrorKind::InvalidQuery,
       kRowidInsert},
      {"INSERT INTO accounts (id, rowid) VALUES (?, 1), (?, 2)", {kOnZero, kOnOne}, std::nullopt,
       ErrorKind::InvalidQuery, kRowidInsert},
      // Without the key column the INSERT proves no key, as before.
      {"INSERT INTO accounts (rowid, v) VALUES (1, 2)", {}, std::nullopt, ErrorKind::InvalidQuery, kUnprovenInsert},
      {"INSERT INTO accounts (oid, _rowid_) VALUES (1, 2)", {}, kSessionOnOne, ErrorKind::InvalidQuery,
       kUnprovenInsert},
  });

  const std::string tenant = "'" + text(kOnOne) + "'";
  const std::vector<Planned> accepted = {
      // Text and Blob keys are never the rowid alias.
      {"UPDATE tenants SET rowid = 5 WHERE name = " + tenant, {}, std::nullopt, {1}, 1, std::nullopt},
      {"UPDATE files SET \"OID\" = 5 WHERE digest = ?", {SqlBinary{text(kOnOne)}}, std::nullopt, {1}, 1,
       std::nullopt},
      {"INSERT INTO tenants (name, _rowid_) VALUES (" + tenant + ", 5)", {}, std::nullopt, {1}, 1, std::nullopt},
      // Names that only resemble them, and reads and filters by them, are planned as before.
      {"UPDATE accounts SET rowids = 1, \"o id\" = 2 WHERE id = " + on_zero, {}, std::nullopt, {0}, 0,
       std::nullopt},
      {"INSERT INTO accounts (id, row_id) VALUES (" + on_zero + ", 1)", {}, std::nullopt, {0}, 0, std::nullopt},
      {"SELECT rowid FROM accounts WHERE rowid = " + on_zero, {}, std::nullopt, {}, std::nullopt, std::nullopt},
      {"UPDATE accounts SET v = 1 WHERE oid = 5", {}, kSessionOnOne, {}, 1, 1},
      // A single-row INSERT that lists no key column leaves its generated ID to the system.
      {"INSERT INTO orders (rowid, v) VALUES (5, 1)", {}, std::nullopt, {}, std::nullopt, std::nullopt,
       GeneratedKeyWrite{GeneratedIdPolicy::NativeRangeV1, "order_id", test_support::kOrders}},
  };
  expect_planned(accepted);
}

TEST(StatementPlan, RefusedGeneratedIds) {
  const std::string retired = "native_range_v1 owner 5 is retired and cannot accept new IDs";
  expect_refused(catalog(), {
      {"INSERT INTO orders (v) VALUES (1), (2)", {}, std::nullopt, ErrorKind::Unsupported,
       "multi-row INSERT with an omitted generated key is not supported"},
      {"INSERT INTO orders (\"ORDER_ID\", v) VALUES (1, 2)", {}, std::nullopt, ErrorKind::InvalidQuery,
       "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column"},
      {"INSERT INTO tickets (v, \"Ticket_Id\") VALUES (1, 2)", {}, std::nullopt, ErrorKind::InvalidQuery,
       "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column"},
      {"INSERT INTO tickets (ticket_id) VALUES (?)", {kHiloBase}, std::nullopt, ErrorKind::FailedPrecondition,
       "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT"},
      {"INSERT INTO tickets (ticket_id) VALUES (1), (?)", {kNativeBase + 1}, std::nullopt,
       ErrorKind::FailedPrecondition,
       "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT"},
      {"SELECT * FROM tickets WHERE ticket_id = ?", {kHiloBase}, std::nullopt, ErrorKind::InvalidArgument,
       "hilo_v1 row ID contains the reserved sequence zero"},
      {"SELECT * FROM tickets WHERE ticket_id = ?", {kNativeBase}, std::nullopt, ErrorKind::InvalidArgument,
       "hilo_v1 row ID uses an incompatible generated-ID namespace"},
      {"INSERT INTO orders (order_id) VALUES (?)", {kNativeBase}, std::nullopt, ErrorKind::InvalidArgument,
       "native_range_v1 row ID contains the reserved local sequence zero"},
      {"SELECT * FROM orders WHERE order_id = ?", {native_range_of_slot(3).low}, std::nullopt,
       ErrorKind::InvalidArgument, "native_range_v1 row ID contains the reserved local sequence zero"},
      {"SELECT * FROM orders WHERE order_id = ?", {native_id(4, 1)}, std::nullopt, ErrorKind::FailedPrecondition,
       "native_range_v1 owner 4 is not assigned to an active physical shard"},
      {"INSERT INTO orders (order_id) VALUES (?)", {native_id(5, 1)}, std::nullopt, ErrorKind::FailedPrecondition,
       retired},
      {"INSERT INTO orders (order_id) VALUES (?), (?)", {native_id(6, 1), native_id(5, 1)}, std::nullopt,
       ErrorKind::FailedPrecondition, retired},
  });
  ManifestCatalog without_owners = planner_catalog();
  without_owners.allocation_owners.reset();
  const std::string missing = "native_range_v1 table metadata is missing its allocation-owner map";
  expect_refused(without_owners, {
      {"SELECT * FROM orders WHERE order_id = ?", {native_id(2, 1)}, std::nullopt, ErrorKind::DataCorruption, missing},
      {"INSERT INTO orders (order_id) VALUES (5)", {}, std::nullopt, ErrorKind::DataCorruption, missing},
  });
}

// Invariant failures no request can reach, each reached through the step that reports it.
TEST(StatementPlan, BrokenInvariants) {
  constexpr char kPlanning[] = "shard-key inference is inconsistent during bound statement planning";
  constexpr char kPolicy[] = "normalized SQL metadata is inconsistent during routing policy inspection";
  const ShardKeyInference sharded{test_support::kAccounts, {}, ShardKeyType::Int64,
                                  ShardKeyInferenceKind::Unconstrained};
  ShardKeyInference no_id = sharded;
  no_id.table_id.reset();
  ShardKeyInference global = sharded;
  global.table_id = test_support::kSettings;
  ShardKeyInference other_type = sharded;
  other_type.key_type = ShardKeyType::Text;
  ShardKeyInference no_type = sharded;
  no_type.key_type = ShardKeyType::None;
  for (const ShardKeyInference& inference : {no_id, global, other_type, no_type}) {
    EXPECT_TRUE(fails_with(lookup_inferred_table(catalog().logical, 1, inference), ErrorKind::Internal, kPlanning));
  }
  EXPECT_TRUE(fails_with(lookup_inferred_table(catalog().logical, 2, sharded), ErrorKind::Internal, kPlanning));
  EXPECT_EQ(test_support::must(lookup_inferred_table(catalog().logical, 1, sharded)),
            std::optional<std::string_view>("id"));

  EXPECT_TRUE(fails_with(check_write_routing(WriteRoutingPolicy::UpdateAssigningKey, TargetShape::One, std::nullopt,
                                             std::nullopt),
                         ErrorKind::Internal, "routing policy accepted an invalid shard-key update"));

  const auto batch_of = [](const std::string& sql) {
    sql::ParsedSqlBatch parsed = test_support::must(sql::parse_sql_batch(sql));
    const std::size_t count = parsed.statements().size();
    return test_support::must(sql::normalize_placeholders(
        sql::CheckedSqlBatch{std::move(parsed), std::vector<std::vector<sql::PlaceholderOccurrence>>(count)}));
  };
  EXPECT_TRUE(fails_with(classify_write_routing_policy(batch_of("UPDATE accounts SET (id, v) = (1, 2)"), 0, "id",
                                                       ShardKeyType::Int64),
                         ErrorKind::Internal, kPolicy));
  EXPECT_TRUE(fails_with(classify_generated_key_insert(batch_of("INSERT INTO orders (v) SELECT 1"), 0, "order_id"),
                         ErrorKind::Internal, kPolicy));
  const TableCatalogEntry& orders =
      *std::find_if(catalog().logical.tables.begin(), catalog().logical.tables.end(),
                    [](const TableCatalogEntry& t) { return t.table_id == test_support::kOrders; });
  EXPECT_TRUE(fails_with(plan_omitted_generated_key(batch_of("INSERT INTO orders (v) VALUES (1)"), 0,
                                                    WriteRoutingPolicy::Insert, &orders, ShardKeyInferenceKind::OneKey),
                         ErrorKind::Internal, kPlanning));
  EXPECT_TRUE(fails_with(plan_omitted_generated_key(batch_of("UPDATE orders SET v = 1"), 0,
                                                    WriteRoutingPolicy::Insert, &orders,
                                                    ShardKeyInferenceKind::Unconstrained),
                         ErrorKind::Internal, kPlanning));

  sql::NormalizedBatch one = batch_of("SELECT 1");
  EXPECT_TRUE(fails_with(plan_bound_statements(StatementPlanningRequest{catalog(), one, {}, 1, 1, std::nullopt}),
                         ErrorKind::InvalidArgument, "SQL statement index is outside the normalized batch"));
}

}  // namespace
}  // namespace quorvel
