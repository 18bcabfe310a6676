// Execute and query on a root whose catalog registers tables: requests are planned and run
// on the shard their statement names. The tables are created by a migration and then entered
// into the engine's live catalog, as a registration found at open would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/routing.h"
#include "engine/engine_fixture.h"
#include "engine/execute_query.h"
#include "manifest/open_fixture.h"
#include "storage/shard_files.h"

namespace quorvel {
namespace {

using test_support::expect_error;
using test_support::must;

constexpr std::uint16_t kShards = 4;

class PlannedRequest : public test_support::EngineFixture {
 protected:
  void SetUp() override {
    database_ = open(options(test_support::small_config(2, 4), kShards));
    must(migrate_request(runtime_, session_with_key(database_, "admin"),
                         "CREATE TABLE accounts (id INTEGER PRIMARY KEY, v INTEGER); "
                         "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, v INTEGER)",
                         default_request_options()));
    ManifestCatalog& catalog = *database_.engine->storage->catalog;
    catalog.logical.tables = {
        TableCatalogEntry{1, 1, "accounts", TablePlacement::sharded("id", ShardKeyType::Int64),
                          GeneratedIdPolicy::None, {}},
        TableCatalogEntry{2, 1, "orders", TablePlacement::sharded("order_id", ShardKeyType::Int64),
                          GeneratedIdPolicy::NativeRangeV1, "order_id"},
    };
    catalog.allocation_owners = must(build_allocation_owner_map(kShards, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  }

  ShardIndex shard_of(std::int64_t key) const { return route_by_shard_key(*database_.engine->storage, std::to_string(key)); }

  std::int64_t key_on_shard(ShardIndex shard, std::int64_t from = 1) const {
    for (std::int64_t key = from;; ++key) {
      if (shard_of(key) == shard) return key;
    }
  }

  // Rows of `accounts` in one shard file, read behind the engine's back.
  std::int64_t rows_in_shard(ShardIndex shard) {
    SqliteConnection plain = test_support::open_plain_connection(shard_file_path(std::filesystem::path(root_path()) / "shards", shard));
    return test_support::int_on(plain, "SELECT count(*) FROM accounts");
  }

  Result<ExecuteOutcome> execute(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params = {}) {
    return session_execute(runtime_, session, std::move(sql), std::move(params), default_request_options());
  }
  Result<QueryOutcome> query(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params = {}) {
    return session_query(runtime_, session, std::move(sql), std::move(params), default_request_options());
  }

  DatabaseHandle database_;
};

// Without a session key, each INSERT runs on its key's shard and nowhere else; a read under a
// session key of the same shard finds the row there.
TEST_F(PlannedRequest, StatementsRunOnTheShardOfTheirKey) {
  const EmbeddedSession keyless = open_session(database_);
  for (ShardIndex shard = 0; shard < kShards; ++shard) {
    const std::int64_t key = key_on_shard(shard);
    ExecuteOutcome inserted =
        must(execute(keyless, "INSERT INTO accounts (v, id) VALUES (?2, ?1)", {key, std::int64_t{shard} * 10}));
    EXPECT_EQ(inserted.shard, shard);
    EXPECT_EQ(inserted.rows_affected, 1u);
    EXPECT_FALSE(inserted.generated_key.has_value());

    const EmbeddedSession reader = session_with_key(database_, std::to_string(key));
    QueryOutcome read = must(query(reader, "SELECT v FROM accounts WHERE id = ?", {key}));
    EXPECT_EQ(read.shard, shard);
    ASSERT_EQ(read.result.row_count(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(read.result.row(0)[0]), std::int64_t{shard} * 10);
  }
  for (ShardIndex shard = 0; shard < kShards; ++shard) EXPECT_EQ(rows_in_shard(shard), 1) << shard;

  // An UPDATE that matches nothing still names the shard that ran it.
  const std::int64_t absent = key_on_shard(2, key_on_shard(2) + 1);
  ExecuteOutcome untouched = must(execute(keyless, "UPDATE accounts SET v = 0 WHERE id = ?", {absent}));
  EXPECT_EQ(untouched.rows_affected, 0u);
  EXPECT_EQ(untouched.shard, 2);
}

TEST_F(PlannedRequest, RequestsThePlannerRefuses) {
  const EmbeddedSession keyless = open_session(database_);
  const EmbeddedSession keyed = session_with_key(database_, std::to_string(key_on_shard(1)));
  // A query always needs the session's key, even for a read of no table.
  expect_error(query(keyless, "SELECT 1"), ErrorKind::InvalidArgument, kSessionNoRoutingKey);
  expect_error(execute(keyed, "INSERT INTO orders (v) VALUES (1)"), ErrorKind::Unsupported,
               "generated-key INSERT requires the experimental-vtab feature");
  expect_error(execute(keyed, "SELECT 1"), ErrorKind::InvalidQuery,
               "raw statement behavior does not match the requested operation");
  expect_error(query(keyed, "SELECT * FROM accounts WHERE id = ?", {key_on_shard(3)}), ErrorKind::InvalidArgument,
               "explicit routing key conflicts with inferred statement routing");
  expect_error(execute(keyless, "DELETE FROM accounts"), ErrorKind::InvalidArgument,
               "sharded write requires an inferred or explicit routing key");
  expect_error(execute(keyed, "CREATE TABLE x (a INTEGER)"), ErrorKind::Unsupported,
               "schema and session statements require a dedicated engine operation");

  // Nothing stays held: the same sessions run their next requests at once.
  QueryOutcome table_less = must(query(keyed, "SELECT 1 + ?", {std::int64_t{1}}));
  EXPECT_EQ(table_less.shard, 0);
  EXPECT_EQ(must(execute(keyless, "INSERT INTO accounts (id) VALUES (7)")).shard, shard_of(7));
}

// A session answers a text it has run before from its own front-end cache, which no other
// session shares, and keeps nothing once closed.
TEST_F(PlannedRequest, SessionsKeepTheAnalysisOfTheirTexts) {
  const EmbeddedSession keyless = open_session(database_);
  auto hits = [&] { return keyless.session.record->lock()->front_ends.hits(); };
  const std::string insert = "INSERT INTO accounts (id, v) VALUES (?, 1)";
  for (ShardIndex shard = 0; shard < kShards; ++shard) {
    EXPECT_EQ(must(execute(keyless, insert, {key_on_shard(shard)})).shard, shard);
  }
  EXPECT_EQ(hits(), kShards - 1u);
  const EmbeddedSession other = open_session(database_);
  EXPECT_EQ(must(execute(other, insert, {key_on_shard(0, 100)})).shard, 0);
  EXPECT_EQ(other.session.record->lock()->front_ends.hits(), 0u);

  session_close(keyless.session);
  EXPECT_EQ(keyless.session.record->lock()->front_ends.size(), 0u);
}

}  // namespace
}  // namespace quorvel
