/*
 * Unit tests of raw-SQL planning and key routing against a StorageRoot built by hand, with no
 * files and no engine. root_with_tables fills a two-shard catalog whose bucket table sends the
 * lower half of the buckets to shard 0 and the upper half to shard 1, and it may register one
 * sharded table. plan_raw_catalog_sql is called directly with a fresh front-end cache.
 * route_by_shard_key is checked against a bucket computed on its own from the key's hash.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "catalog/routing.h"
#include "engine/execute_query.h"

namespace quorvel {
namespace {

// Builds only the catalog part of a root and leaves every other StorageRoot field at its default,
// which is enough for planning and routing; the optional accounts entry places rows by an Int64
// `id` key with no generated ids.
StorageRoot root_with_tables(bool with_table) {
  ManifestCatalog catalog;
  catalog.routing_catalog.shard_count = 2;
  for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
    // Splits the buckets evenly, so that some key reaches each of the two shards.
    catalog.routing_catalog.buckets.shard_of_bucket[bucket] = bucket < kVirtualBucketCount / 2 ? 0 : 1;
  }
  catalog.logical.databases.push_back(LogicalDatabase{1, "main"});
  if (with_table) {
    catalog.logical.tables.push_back(
        TableCatalogEntry{1, 1, "accounts", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::None, {}});
  }
  StorageRoot root;
  // The router and planner read the catalog through root.catalog, so it must be set before the
  // root is used.
  root.catalog = std::make_shared<ManifestCatalog>(std::move(catalog));
  return root;
}

// Without a registered table nothing is parsed: any text, even one that cannot parse or
// holds two statements, yields no plan for either operation, and no analysis is kept.
TEST(RawSqlPlan, EmptyCatalogYieldsNoPlan) {
  StorageRoot root = root_with_tables(false);
  StatementFrontEndCache front_ends;
  // The two-statement text is refused once a table is registered (see the next test), so success
  // here shows that parsing is skipped altogether.
  for (const char* sql : {"SELECT 1", "SELECT 1; SELECT 2", "this is not SQL", ""}) {
    for (RawSqlOperation operation : {RawSqlOperation::Execute, RawSqlOperation::Query}) {
      Result<std::optional<RawSqlPlan>> plan = plan_raw_catalog_sql(root, front_ends, std::nullopt, sql, {}, operation);
      ASSERT_TRUE(plan.ok()) << sql;
      EXPECT_FALSE(plan->has_value()) << sql;
    }
  }
  // The cache holds one entry for each analysed text; zero shows that nothing was analysed.
  EXPECT_EQ(front_ends.size(), 0u);
}

// With a registered table every request is planned: a table-less read runs on shard 0, a
// keyed statement on its key's shard with its placeholders numbered.
TEST(RawSqlPlan, RegisteredTablesArePlanned) {
  StorageRoot root = root_with_tables(true);
  StatementFrontEndCache front_ends;
  Result<std::optional<RawSqlPlan>> read =
      plan_raw_catalog_sql(root, front_ends, std::string_view("k"), "SELECT 1", {}, RawSqlOperation::Query);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->route.kind, RawStatementRoute::Kind::FixedShard);
  EXPECT_EQ((*read)->route.shard, 0);

  const std::vector<SqlValue> params = {std::int64_t{42}};
  Result<std::optional<RawSqlPlan>> write = plan_raw_catalog_sql(
      root, front_ends, std::nullopt, "INSERT INTO accounts (id) VALUES (?)", params, RawSqlOperation::Execute);
  ASSERT_TRUE(write.ok()) << write.error().debug();
  ASSERT_TRUE(write->has_value());
  // The bare `?` is rewritten as `?1`, so the placeholder is numbered explicitly.
  EXPECT_EQ((*write)->sql, "INSERT INTO accounts (id) VALUES (?1)");
  // The route is taken from the parameter value, rendered as the text "42", the same key a session
  // would give.
  EXPECT_EQ((*write)->route.shard, route_by_shard_key(root, "42"));

  Result<std::optional<RawSqlPlan>> unparsable =
      plan_raw_catalog_sql(root, front_ends, std::string_view("k"), "SELECT 1; SELECT 2", {}, RawSqlOperation::Query);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().diagnostic(), "catalog-routed raw SQL must contain exactly one top-level statement");
}

TEST(RawSqlPlan, KeysRouteThroughTheBucketTable) {
  StorageRoot root = root_with_tables(false);
  // The keys include the empty string and a byte that is not valid UTF-8.
  for (const char* key : {"", "tenant-1", "tenant-2", "\xff"}) {
    // Computes the bucket on its own from the key's hash, so routing is held to a plain lookup in
    // shard_of_bucket.
    std::uint32_t bucket = virtual_bucket_of_hash(shard_key_hash(key), 2);
    EXPECT_EQ(route_by_shard_key(root, key), root.catalog->routing_catalog.buckets.shard_of_bucket[bucket]) << key;
    // The same key routes the same way twice, so routing keeps no state between calls.
    EXPECT_EQ(route_by_shard_key(root, key), route_by_shard_key(root, key));
  }
}

}  // namespace
}  // namespace quorvel
