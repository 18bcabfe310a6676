/*
 * Tests raw SQL planning and key routing against a catalog built in memory, with no shard files
 * opened. With no registered table, planning returns an empty plan without parsing the text. With
 * a registered table, it refuses as unsupported. A routing key maps through its hash to a virtual
 * bucket, and the bucket table names the shard.
 */
#include <gtest/gtest.h>

#include <memory>

#include "catalog/routing.h"
#include "engine/raw_sql_plan.h"

namespace quorvel {
namespace {

// Splits the virtual buckets in half: buckets below `kVirtualBucketCount / 2` go to shard 0 and
// the rest to shard 1, under one logical database "main". When `with_table` is set, it adds
// `accounts`, sharded on an Int64 `id` column. Only `catalog` is filled in; the rest of the root
// is default-constructed.
StorageRoot root_with_tables(bool with_table) {
  ManifestCatalog catalog;
  catalog.routing.shard_count = 2;
  for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
    catalog.routing.buckets.shard_of_bucket[bucket] = bucket < kVirtualBucketCount / 2 ? 0 : 1;
  }
  catalog.logical.databases.push_back(LogicalDatabase{1, "main"});
  if (with_table) {
    catalog.logical.tables.push_back(
        TableCatalogEntry{1, 1, "accounts", TablePlacement::sharded("id", ShardKeyType::Int64)});
  }
  StorageRoot root;
  root.catalog = std::make_shared<ManifestCatalog>(std::move(catalog));
  return root;
}

// Without a registered table nothing is parsed: any text, even one that cannot parse or
// holds two statements, yields no plan for either operation.
TEST(RawSqlPlan, EmptyCatalogYieldsNoPlan) {
  StorageRoot root = root_with_tables(false);
  for (const char* sql : {"SELECT 1", "SELECT 1; SELECT 2", "this is not SQL", ""}) {
    for (RawSqlOperation operation : {RawSqlOperation::Execute, RawSqlOperation::Query}) {
      // Passes no routing key, so an empty plan here shows that no key is needed when the catalog
      // has no tables.
      Result<std::optional<RawSqlPlan>> plan = plan_raw_catalog_sql(root, std::nullopt, sql, {}, operation);
      ASSERT_TRUE(plan.ok()) << sql;
      EXPECT_FALSE(plan->has_value()) << sql;
    }
  }
}

TEST(RawSqlPlan, RegisteredTablesNeedTheSqlFrontEnd) {
  StorageRoot root = root_with_tables(true);
  // Even plain `SELECT 1` with a routing key fails once any table is registered, so the refusal
  // does not depend on the statement's text.
  Result<std::optional<RawSqlPlan>> plan =
      plan_raw_catalog_sql(root, std::string_view("k"), "SELECT 1", {}, RawSqlOperation::Query);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(plan.error().diagnostic(), kCatalogPlanningUnavailable);
}

TEST(RawSqlPlan, KeysRouteThroughTheBucketTable) {
  StorageRoot root = root_with_tables(false);
  // The keys include the empty string and a lone `\xff` byte, which is not valid UTF-8. Routing
  // must accept both.
  for (const char* key : {"", "tenant-1", "tenant-2", "\xff"}) {
    // The expected shard is computed independently here, as hash, then bucket, then a lookup in
    // the bucket table. The second check shows that routing the same key twice gives the same
    // shard.
    std::uint32_t bucket = virtual_bucket_of_hash(shard_key_hash(key), 2);
    EXPECT_EQ(route_by_shard_key(root, key), root.catalog->routing.buckets.shard_of_bucket[bucket]) << key;
    EXPECT_EQ(route_by_shard_key(root, key), route_by_shard_key(root, key));
  }
}

}  // namespace
}  // namespace quorvel
