// The manifest file format as the writers lay it down: every stored CREATE text, once
// normalized, equals a transcription of the format's definition items; the bucket map; the
// CHECK constraints that carry the catalog rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "manifest/format/legacy_tables.h"
#include "manifest/format/normalized_schema_sql.h"
#include "manifest/schema_fixture.h"

namespace quorvel {
namespace {

using test_support::SchemaFixture;

// Builds the SQL text of the catalog identifier rule for column `c`: 1 to 63 characters, no NUL,
// only lowercase letters, digits and underscores, and a letter or underscore first. The names
// `quorvel`, `quorvel_*` and `sqlite_*` are barred. GLOB is case-sensitive and treats `_`
// literally, so `quorvelx` passes.
std::string identifier_rule(const std::string& c) {
  return "length(" + c + ") BETWEEN 1 AND 63 AND instr(" + c + ", char(0)) = 0 AND " + c +
         " NOT GLOB '*[^a-z0-9_]*' AND substr(" + c + ", 1, 1) GLOB '[a-z_]' AND " + c +
         " <> 'quorvel' AND " + c + " NOT GLOB 'quorvel_*' AND " + c + " NOT GLOB 'sqlite_*'";
}
// The spaces inside `CHECK ( ... )` match what normalization leaves in the stored text.
std::string identifier_check(const std::string& c) { return "CHECK ( " + identifier_rule(c) + " )"; }
// Same rule, except that NULL is also allowed, for columns that are optional.
std::string optional_identifier_check(const std::string& c) {
  return "CHECK ( " + c + " IS NULL OR ( " + identifier_rule(c) + " ) )";
}
// Joins items with ", " inside "( " and " )", matching the normalized stored form, and appends "
// STRICT" unless `strict` is false.
std::string table_text(const std::string& name, const std::vector<std::string>& items, bool strict = true) {
  std::string text = "CREATE TABLE " + name + " ( ";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + " )" + (strict ? " STRICT" : "");
}

// Placement 1 requires both shard key fields. Placements 2 and 3 require both to be NULL. The
// check is shared by the tables catalog and the provisioning declarations.
const std::string kPlacementCheck =
    "CHECK ( ( placement = 1 AND shard_key_column IS NOT NULL AND shard_key_type IS NOT NULL ) OR "
    "( placement IN (2, 3) AND shard_key_column IS NULL AND shard_key_type IS NULL ) )";

// The normalized texts of the version-12 objects, transcribed item by item.
std::map<std::string, std::string> current_texts() {
  // Keyed by object name, so the map can be compared directly with `stored_texts`.
  std::map<std::string, std::string> t;
  t["quorvel_manifest"] = table_text("quorvel_manifest", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64)"});
  t["quorvel_metadata"] = table_text("quorvel_metadata", {
      "requires_manifest_version INTEGER NOT NULL CHECK (requires_manifest_version >= 12)"});
  // Every routing parameter is pinned to a single value, so a row can hold nothing but these
  // constants.
  t["quorvel_routing"] = table_text("quorvel_routing", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "hash_version INTEGER NOT NULL CHECK (hash_version = 1)",
      "key_encoding_version INTEGER NOT NULL CHECK (key_encoding_version = 1)",
      "bucket_algorithm_version INTEGER NOT NULL CHECK (bucket_algorithm_version = 1)",
      "virtual_bucket_count INTEGER NOT NULL CHECK (virtual_bucket_count = 4096)",
      "map_generation INTEGER NOT NULL CHECK (map_generation = 1)"});
  t["quorvel_physical_shards"] = table_text("quorvel_physical_shards", {
      "shard_id INTEGER PRIMARY KEY CHECK (shard_id BETWEEN 0 AND 63)",
      "lifecycle_state TEXT NOT NULL CHECK (lifecycle_state = 'active')"});
  // Buckets 0 to 4095 give the 4096 buckets that `quorvel_routing` pins. Each bucket names one
  // physical shard.
  t["quorvel_virtual_buckets"] = table_text("quorvel_virtual_buckets", {
      "bucket_id INTEGER PRIMARY KEY CHECK (bucket_id BETWEEN 0 AND 4095)",
      "physical_shard_id INTEGER NOT NULL",
      "FOREIGN KEY (physical_shard_id) REFERENCES quorvel_physical_shards (shard_id)"});
  t["quorvel_logical_databases"] = table_text("quorvel_logical_databases", {
      "database_id INTEGER PRIMARY KEY CHECK (database_id > 0)",
      "database_name TEXT NOT NULL COLLATE BINARY UNIQUE " + identifier_check("database_name")});
  t["quorvel_schema_catalog"] = table_text("quorvel_schema_catalog", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "identifier_encoding_version INTEGER NOT NULL CHECK (identifier_encoding_version = 1)",
      "schema_generation INTEGER NOT NULL CHECK (schema_generation BETWEEN 0 AND 2147483647)",
      "default_database_id INTEGER NOT NULL CHECK (default_database_id = 1)",
      "FOREIGN KEY (default_database_id) REFERENCES quorvel_logical_databases (database_id)"});
  t["quorvel_tables"] = table_text("quorvel_tables", {
      "table_id INTEGER PRIMARY KEY CHECK (table_id > 0)",
      "database_id INTEGER NOT NULL",
      "table_name TEXT NOT NULL COLLATE BINARY " + identifier_check("table_name"),
      "placement INTEGER NOT NULL CHECK (placement IN (1, 2, 3))",
      "shard_key_column TEXT COLLATE BINARY " + optional_identifier_check("shard_key_column"),
      "shard_key_type INTEGER CHECK (shard_key_type IS NULL OR shard_key_type IN (1, 2, 3))",
      "UNIQUE (database_id, table_name)",
      "FOREIGN KEY (database_id) REFERENCES quorvel_logical_databases (database_id) ON DELETE RESTRICT",
      kPlacementCheck});
  // The layout id must be a 16-byte blob. `typeof` excludes text or integers of any length.
  t["quorvel_shard_layout"] = table_text("quorvel_shard_layout", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "layout_id BLOB NOT NULL CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16)",
      "shard_application_id INTEGER NOT NULL CHECK (shard_application_id = 1364611912)",
      "shard_metadata_version INTEGER NOT NULL CHECK (shard_metadata_version = 1)",
      "layout_state INTEGER NOT NULL CHECK (layout_state IN (1, 2, 3))"});
  // Source equals target minus 1, so each migration steps exactly one generation. State 2 requires
  // `next_shard` to have reached `shard_count`.
  t["quorvel_schema_migrations"] = table_text("quorvel_schema_migrations", {
      "target_generation INTEGER PRIMARY KEY CHECK (target_generation BETWEEN 1 AND 2147483647)",
      "source_generation INTEGER NOT NULL CHECK (source_generation = target_generation - 1)",
      "migration_id BLOB NOT NULL UNIQUE CHECK (typeof(migration_id) = 'blob' AND length(migration_id) = 32)",
      "digest_version INTEGER NOT NULL CHECK (digest_version = 1)",
      "sql_text TEXT NOT NULL CHECK ( typeof(sql_text) = 'text' AND length(CAST(sql_text AS BLOB)) "
      "BETWEEN 1 AND 65536 AND instr(sql_text, char(0)) = 0 )",
      "shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64)",
      "migration_state INTEGER NOT NULL CHECK (migration_state IN (1, 2))",
      "next_shard INTEGER NOT NULL CHECK (next_shard BETWEEN 0 AND shard_count)",
      "CHECK (migration_state = 1 OR next_shard = shard_count)"});
  // State 1 has no target digest. State 2 has a committed digest and no target. State 3 has both.
  // State 4 leaves the digests unconstrained.
  t["quorvel_integrity"] = table_text("quorvel_integrity", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "manifest_digest_version INTEGER NOT NULL CHECK (manifest_digest_version > 0)",
      "manifest_digest BLOB NOT NULL CHECK (typeof(manifest_digest) = 'blob' AND length(manifest_digest) = 32)",
      "schema_digest_version INTEGER NOT NULL CHECK (schema_digest_version > 0)",
      "database_state INTEGER NOT NULL CHECK (database_state IN (1, 2, 3, 4))",
      "committed_schema_digest BLOB CHECK ( committed_schema_digest IS NULL OR ( "
      "typeof(committed_schema_digest) = 'blob' AND length(committed_schema_digest) = 32 ) )",
      "target_schema_digest BLOB CHECK ( target_schema_digest IS NULL OR ( "
      "typeof(target_schema_digest) = 'blob' AND length(target_schema_digest) = 32 ) )",
      "CHECK ( (database_state = 1 AND target_schema_digest IS NULL) OR ( database_state = 2 AND "
      "committed_schema_digest IS NOT NULL AND target_schema_digest IS NULL ) OR ( database_state = 3 "
      "AND committed_schema_digest IS NOT NULL AND target_schema_digest IS NOT NULL ) OR "
      "database_state = 4 )"});
  // Policy 0 means no generated column, no encoding version and an inactive state. A positive
  // policy requires both the column and the version.
  t["quorvel_generated_ids"] = table_text("quorvel_generated_ids", {
      "table_id INTEGER PRIMARY KEY CHECK (table_id > 0)",
      "policy INTEGER NOT NULL CHECK (policy >= 0)",
      "generated_column TEXT COLLATE BINARY " + optional_identifier_check("generated_column"),
      "encoding_version INTEGER CHECK (encoding_version IS NULL OR encoding_version > 0)",
      "activation_state INTEGER NOT NULL CHECK (activation_state IN (0, 1))",
      "FOREIGN KEY (table_id) REFERENCES quorvel_tables (table_id) ON DELETE RESTRICT",
      "CHECK ( ( policy = 0 AND generated_column IS NULL AND encoding_version IS NULL AND "
      "activation_state = 0 ) OR ( policy > 0 AND generated_column IS NOT NULL AND encoding_version "
      "IS NOT NULL ) )"});
  // Owner slots run from 0 to 1023, and each slot points at one of the 64 physical shards.
  t["quorvel_allocation_owners"] = table_text("quorvel_allocation_owners", {
      "owner_slot INTEGER PRIMARY KEY CHECK (owner_slot BETWEEN 0 AND 1023)",
      "physical_shard_id INTEGER NOT NULL CHECK (physical_shard_id BETWEEN 0 AND 63)",
      "owner_state INTEGER NOT NULL CHECK (owner_state IN (1, 2))",
      "FOREIGN KEY (physical_shard_id) REFERENCES quorvel_physical_shards (shard_id) ON DELETE RESTRICT"});
  // The partial unique index lets several owners name a shard, but at most one of them may be in
  // state 1.
  t["quorvel_one_active_owner_per_shard"] =
      "CREATE UNIQUE INDEX quorvel_one_active_owner_per_shard ON quorvel_allocation_owners "
      "(physical_shard_id) WHERE owner_state = 1";
  // `next_shard` is bounded by the row's own `shard_count`, as in the migrations table.
  t["quorvel_table_provisioning"] = table_text("quorvel_table_provisioning", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "provisioning_id BLOB NOT NULL CHECK (typeof(provisioning_id) = 'blob' AND length(provisioning_id) = 32)",
      "digest_version INTEGER NOT NULL CHECK (digest_version = 1)",
      "schema_digest_version INTEGER NOT NULL CHECK (schema_digest_version = 1)",
      "committed_schema_digest BLOB NOT NULL CHECK (typeof(committed_schema_digest) = 'blob' AND "
      "length(committed_schema_digest) = 32)",
      "shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64)",
      "declaration_count INTEGER NOT NULL CHECK (declaration_count BETWEEN 1 AND 4096)",
      "next_shard INTEGER NOT NULL CHECK (next_shard BETWEEN 0 AND shard_count)"});
  // Declarations are keyed by ordinal under the provisioning singleton and are deleted with it
  // through ON DELETE CASCADE.
  t["quorvel_table_provisioning_declarations"] = table_text("quorvel_table_provisioning_declarations", {
      "provisioning_singleton INTEGER NOT NULL CHECK (provisioning_singleton = 1)",
      "ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 0 AND 4095)",
      "database_id INTEGER NOT NULL CHECK (database_id > 0)",
      "table_name TEXT NOT NULL COLLATE BINARY " + identifier_check("table_name"),
      "placement INTEGER NOT NULL CHECK (placement IN (1, 2, 3))",
      "shard_key_column TEXT COLLATE BINARY " + optional_identifier_check("shard_key_column"),
      "shard_key_type INTEGER CHECK (shard_key_type IS NULL OR shard_key_type IN (1, 2, 3))",
      "generated_policy INTEGER NOT NULL CHECK (generated_policy >= 0)",
      "generated_column TEXT COLLATE BINARY",
      "generated_encoding_version INTEGER CHECK (generated_encoding_version IS NULL OR "
      "generated_encoding_version > 0)",
      "PRIMARY KEY (provisioning_singleton, ordinal)",
      "UNIQUE (provisioning_singleton, database_id, table_name)",
      "FOREIGN KEY (provisioning_singleton) REFERENCES quorvel_table_provisioning (singleton) ON DELETE CASCADE",
      "FOREIGN KEY (database_id) REFERENCES quorvel_logical_databases (database_id) ON DELETE RESTRICT",
      kPlacementCheck,
      "CHECK ( ( generated_policy = 0 AND generated_column IS NULL AND generated_encoding_version IS "
      "NULL ) OR ( generated_policy > 0 AND generated_column IS NOT NULL AND generated_encoding_version "
      "IS NOT NULL ) )"});
  // Fence 0 is an unused lease: `next_sequence` is 1 and there is no last block. Otherwise the
  // last block ends just before `next_sequence` and holds 1 to `block_size` values. For example,
  // first 1 and last 4096 give next 4097, a block of exactly 4096.
  t["quorvel_hilo_leases"] = table_text("quorvel_hilo_leases", {
      "table_id INTEGER PRIMARY KEY CHECK (table_id > 0)",
      "block_size INTEGER NOT NULL CHECK (block_size = 4096)",
      "next_sequence INTEGER NOT NULL CHECK (next_sequence BETWEEN 1 AND 2305843009213693952)",
      "fence_token INTEGER NOT NULL CHECK (fence_token >= 0)",
      "last_owner_id BLOB CHECK ( last_owner_id IS NULL OR (typeof(last_owner_id) = 'blob' AND "
      "length(last_owner_id) = 32) )",
      "last_first_sequence INTEGER CHECK ( last_first_sequence IS NULL OR last_first_sequence BETWEEN "
      "1 AND 2305843009213693951 )",
      "last_last_sequence INTEGER CHECK ( last_last_sequence IS NULL OR last_last_sequence BETWEEN 1 "
      "AND 2305843009213693951 )",
      "FOREIGN KEY (table_id) REFERENCES quorvel_generated_ids (table_id) ON DELETE RESTRICT",
      "CHECK ( ( fence_token = 0 AND next_sequence = 1 AND last_owner_id IS NULL AND "
      "last_first_sequence IS NULL AND last_last_sequence IS NULL ) OR ( fence_token > 0 AND "
      "last_owner_id IS NOT NULL AND last_first_sequence IS NOT NULL AND last_last_sequence IS NOT "
      "NULL AND last_first_sequence <= last_last_sequence AND last_last_sequence < next_sequence AND "
      "last_last_sequence = next_sequence - 1 AND last_last_sequence - last_first_sequence + 1 BETWEEN "
      "1 AND block_size ) )"});
  // Lifecycle 1 has no provisioning fields and no table id. Lifecycle 2 adds the provisioning id
  // and digest. Lifecycle 3 also has the table id.
  t["quorvel_generated_table_ddl"] = table_text("quorvel_generated_table_ddl", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "logical_id BLOB NOT NULL UNIQUE CHECK (typeof(logical_id) = 'blob' AND length(logical_id) = 32)",
      "logical_digest_version INTEGER NOT NULL CHECK (logical_digest_version = 1)",
      "source_dialect INTEGER NOT NULL CHECK (source_dialect IN (1, 2, 3))",
      "translation_version INTEGER NOT NULL CHECK (translation_version = 1)",
      "source_sql TEXT NOT NULL CHECK ( typeof(source_sql) = 'text' AND length(CAST(source_sql AS "
      "BLOB)) BETWEEN 1 AND 65536 AND instr(source_sql, char(0)) = 0 )",
      "physical_migration_id BLOB NOT NULL UNIQUE CHECK (typeof(physical_migration_id) = 'blob' AND "
      "length(physical_migration_id) = 32)",
      "physical_sql TEXT NOT NULL CHECK ( typeof(physical_sql) = 'text' AND length(CAST(physical_sql "
      "AS BLOB)) BETWEEN 1 AND 65536 AND instr(physical_sql, char(0)) = 0 )",
      "database_id INTEGER NOT NULL CHECK (database_id > 0)",
      "table_name TEXT NOT NULL COLLATE BINARY " + identifier_check("table_name"),
      "generated_column TEXT NOT NULL COLLATE BINARY " + identifier_check("generated_column"),
      "generated_policy INTEGER NOT NULL CHECK (generated_policy = 1)",
      "generated_encoding_version INTEGER NOT NULL CHECK (generated_encoding_version = 1)",
      "lifecycle_state INTEGER NOT NULL CHECK (lifecycle_state IN (1, 2, 3))",
      "provisioning_id BLOB CHECK ( provisioning_id IS NULL OR (typeof(provisioning_id) = 'blob' AND "
      "length(provisioning_id) = 32) )",
      "provisioning_schema_digest BLOB CHECK ( provisioning_schema_digest IS NULL OR ( "
      "typeof(provisioning_schema_digest) = 'blob' AND length(provisioning_schema_digest) = 32 ) )",
      "table_id INTEGER CHECK (table_id IS NULL OR table_id > 0)",
      "FOREIGN KEY (physical_migration_id) REFERENCES quorvel_schema_migrations (migration_id) ON DELETE RESTRICT",
      "FOREIGN KEY (database_id) REFERENCES quorvel_logical_databases (database_id) ON DELETE RESTRICT",
      "FOREIGN KEY (table_id) REFERENCES quorvel_tables (table_id) ON DELETE RESTRICT",
      "CHECK ( ( lifecycle_state = 1 AND provisioning_id IS NULL AND provisioning_schema_digest IS "
      "NULL AND table_id IS NULL ) OR ( lifecycle_state = 2 AND provisioning_id IS NOT NULL AND "
      "provisioning_schema_digest IS NOT NULL AND table_id IS NULL ) OR ( lifecycle_state = 3 AND "
      "provisioning_id IS NOT NULL AND provisioning_schema_digest IS NOT NULL AND table_id IS NOT NULL ) )"});
  return t;
}

// The normalized stored texts of every object the writers created, by name.
std::map<std::string, std::string> stored_texts(SqliteConnection& db) {
  std::map<std::string, std::string> stored;
  // Objects with NULL `sql`, such as the indexes SQLite creates for UNIQUE and PRIMARY KEY
  // constraints, are excluded. Only writer-created objects are compared.
  Result<SqliteStatement> statement =
      db.prepare("SELECT name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name");
  EXPECT_TRUE(statement.ok());
  // The loop runs while the statement yields a row. Each stored text is normalized before it is
  // keyed by name.
  while (*statement->step()) {
    stored[std::string(statement->column_text(0))] = normalize_schema_sql(statement->column_text(1));
  }
  return stored;
}

class SchemaTablesTest : public SchemaFixture {};

// The 18 objects are 17 tables plus the partial index. An equal count means the writers stored no
// object outside the transcribed set.
TEST_F(SchemaTablesTest, CurrentManifestTextsEqualTheTranscribedItems) {
  build_current();
  const std::map<std::string, std::string> expected = current_texts();
  const std::map<std::string, std::string> stored = stored_texts(db());
  ASSERT_EQ(expected.size(), 18u);
  ASSERT_EQ(stored.size(), expected.size());
  for (const auto& [name, text] : expected) {
    ASSERT_TRUE(stored.contains(name)) << name;
    EXPECT_EQ(stored.at(name), text) << name;
  }

  // One literal is spelled out in full, so a fault in `table_text` itself could not make both
  // sides agree.
  EXPECT_EQ(stored.at("quorvel_manifest"),
            "CREATE TABLE quorvel_manifest ( singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
            "shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64) ) STRICT");
  // The longest stored text is 2809 characters, which keeps it under the 4096-character limit
  // enforced by the definition check.
  EXPECT_EQ(stored.at("quorvel_generated_table_ddl").size(), 2809u);
}

TEST_F(SchemaTablesTest, OlderFormsEqualTheTranscribedItems) {
  // The version-9 ids table has no `activation_state`, and its row check has no activation clause.
  const std::string v9_ids = table_text("quorvel_generated_ids", {
      "table_id INTEGER PRIMARY KEY CHECK (table_id > 0)",
      "policy INTEGER NOT NULL CHECK (policy >= 0)",
      "generated_column TEXT COLLATE BINARY " + optional_identifier_check("generated_column"),
      "encoding_version INTEGER CHECK (encoding_version IS NULL OR encoding_version > 0)",
      "FOREIGN KEY (table_id) REFERENCES quorvel_tables (table_id) ON DELETE RESTRICT",
      "CHECK ( ( policy = 0 AND generated_column IS NULL AND encoding_version IS NULL ) OR ( policy > "
      "0 AND generated_column IS NOT NULL AND encoding_version IS NOT NULL ) )"});
  // The version-9 owners table makes `physical_shard_id` plainly UNIQUE and has no `owner_state`.
  // The partial index replaced that uniqueness later.
  const std::string v9_owners = table_text("quorvel_allocation_owners", {
      "owner_slot INTEGER PRIMARY KEY CHECK (owner_slot BETWEEN 0 AND 1023)",
      "physical_shard_id INTEGER NOT NULL UNIQUE CHECK (physical_shard_id BETWEEN 0 AND 63)",
      "FOREIGN KEY (physical_shard_id) REFERENCES quorvel_physical_shards (shard_id) ON DELETE RESTRICT"});
  // In the older catalog form, the schema generation is fixed at 0 instead of ranging up to
  // 2147483647.
  const std::string v4_catalog = table_text("quorvel_schema_catalog", {
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
      "identifier_encoding_version INTEGER NOT NULL CHECK (identifier_encoding_version = 1)",
      "schema_generation INTEGER NOT NULL CHECK (schema_generation = 0)",
      "default_database_id INTEGER NOT NULL CHECK (default_database_id = 1)",
      "FOREIGN KEY (default_database_id) REFERENCES quorvel_logical_databases (database_id)"});
  EXPECT_EQ(normalize_schema_sql(kGeneratedIdsV9Table.create_sql), v9_ids);
  EXPECT_EQ(normalize_schema_sql(kAllocationOwnersV9Table.create_sql), v9_owners);
  EXPECT_EQ(normalize_schema_sql(kSchemaCatalogV4Table.create_sql), v4_catalog);
  // The version-1 table is not STRICT, which is why a blob value could be stored in it.
  EXPECT_EQ(normalize_schema_sql(kLegacyMetadataTable.create_sql),
            "CREATE TABLE quorvel_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL )");
  // The fence table differs between versions only in its lower bound on
  // `requires_manifest_version`.
  for (std::uint32_t version = 2; version <= 12; ++version) {
    EXPECT_EQ(normalize_schema_sql(downgrade_fence_table(version).create_sql),
              table_text("quorvel_metadata", {"requires_manifest_version INTEGER NOT NULL CHECK "
                                              "(requires_manifest_version >= " +
                                              std::to_string(version) + ")"}));
  }

  // The writers store exactly these forms at the versions that have them.
  build_upgraded(9);
  // A database upgraded to version 9 stores exactly the version-9 forms.
  std::map<std::string, std::string> stored = stored_texts(db());
  EXPECT_EQ(stored.at("quorvel_generated_ids"), v9_ids);
  EXPECT_EQ(stored.at("quorvel_allocation_owners"), v9_owners);
  // `reset` discards the version-9 database so that the version-5 build starts from empty.
  reset();
  // At version 5, the catalog still has the form named V4.
  build_upgraded(5);
  stored = stored_texts(db());
  EXPECT_EQ(stored.at("quorvel_schema_catalog"), v4_catalog);
}

TEST_F(SchemaTablesTest, ExpectedObjectListsAreSortedAndGrowByVersion) {
  // Each list must be strictly ordered by type, then name, so it can be compared element by
  // element with a sorted inventory.
  for (std::uint32_t version = 2; version <= 12; ++version) {
    const auto objects = expected_manifest_objects(version);
    for (std::size_t i = 1; i < objects.size(); ++i) {
      const auto& a = objects[i - 1];
      const auto& b = objects[i];
      EXPECT_TRUE(a.type < b.type || (a.type == b.type && a.name < b.name)) << version << " " << b.name;
    }
  }
  // `counts[version - 2]`: version 2 has 2 objects and version 12 has 18. Versions 7 and 8 both
  // have 11, so no object was added between them.
  const std::size_t counts[] = {2, 5, 8, 9, 10, 11, 11, 13, 16, 17, 18};
  for (std::uint32_t version = 2; version <= 12; ++version) {
    EXPECT_EQ(expected_manifest_objects(version).size(), counts[version - 2]) << version;
  }
}

TEST(InitialBucketMap, SplitsBucketsContiguouslyWithTheLargerShardsFirst) {
  // With 3 shards, 4096 = 3 × 1365 + 1, so shard 0 takes 1366 buckets (0 to 1365), shard 1 takes
  // 1366 to 2730, and shard 2 takes 2731 to 4095.
  EXPECT_EQ(initial_bucket_shard(1365, 3), 0);
  EXPECT_EQ(initial_bucket_shard(1366, 3), 1);
  EXPECT_EQ(initial_bucket_shard(2730, 3), 1);
  EXPECT_EQ(initial_bucket_shard(2731, 3), 2);
  EXPECT_EQ(initial_bucket_shard(4095, 3), 2);
  // With 6 shards, 4096 = 6 × 682 + 4, so shards 0 to 3 take 683 each. Shard 3 ends at 4 × 683 − 1
  // = 2731, and shard 4 begins at 2732.
  EXPECT_EQ(initial_bucket_shard(2731, 6), 3);
  EXPECT_EQ(initial_bucket_shard(2732, 6), 4);
  // 64 divides 4096 evenly, so each shard holds 64 consecutive buckets and the shard is `bucket /
  // 64`.
  for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
    EXPECT_EQ(initial_bucket_shard(bucket, 64), bucket / 64);
  }
  // For every shard count from 2 to 64, shards never go backwards across buckets, so each shard's
  // range is contiguous. The first `4096 % n` shards get one extra bucket.
  for (std::uint32_t n = 2; n <= 64; ++n) {
    std::vector<std::uint32_t> sizes(n, 0);
    ShardIndex previous = 0;
    for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
      const ShardIndex shard = initial_bucket_shard(bucket, n);
      ASSERT_LT(shard, n);
      ASSERT_GE(shard, previous);
      previous = shard;
      ++sizes[shard];
    }
    for (std::uint32_t shard = 0; shard < n; ++shard) {
      EXPECT_EQ(sizes[shard], kVirtualBucketCount / n + (shard < kVirtualBucketCount % n ? 1 : 0));
    }
  }
}

TEST_F(SchemaTablesTest, IdentifierChecksFollowTheCatalogRule) {
  build_current();
  struct Case {
    std::string name;
    bool accepted;
  };
  // `sqlitex` and `quorvelx` pass because only the underscore-prefixed forms are barred. `Orders`
  // fails on the uppercase letter, `9lives` on its first character, and 64 characters or an empty
  // name on length.
  const Case cases[] = {{"_", true},          {"quorvelx", true},  {"sqlitex", true},
                        {"orders_2", true},   {"quorvel", false},  {"quorvel_x", false},
                        {"sqlite_x", false},  {"Orders", false},   {"9lives", false},
                        {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"", false}};
  // Ids start at 2 and increase with each case, so a rejection can only come from the name's
  // CHECK, not from a primary key clash.
  std::int64_t id = 2;
  for (const Case& c : cases) {
    Result<SqliteStatement> insert = db().prepare(
        "INSERT INTO quorvel_logical_databases (database_id, database_name) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind_all({SqliteBinding(id++), SqliteBinding(SqliteTextRef{c.name})}).ok());
    EXPECT_EQ(insert->execute().ok(), c.accepted) << "'" << c.name << "'";
  }
}

TEST_F(SchemaTablesTest, RowChecksOfLeasesAndIntegrity) {
  build_current();
  // Foreign keys are turned off so that lease rows need no matching `quorvel_generated_ids` row.
  // Only the CHECK constraints decide each case.
  exec("PRAGMA foreign_keys = OFF");
  struct Case {
    const char* sql;
    bool accepted;
  };
  // Lease 2 has fence 0 with `next_sequence` 2, and lease 3 has fence 0 with an owner, so both are
  // refused. Lease 5's block from 1 to 4097 exceeds `block_size`. For integrity, state 1 refuses a
  // target digest and state 2 requires a committed digest.
  const Case cases[] = {
      {"INSERT INTO quorvel_hilo_leases VALUES (1, 4096, 1, 0, NULL, NULL, NULL)", true},
      {"INSERT INTO quorvel_hilo_leases VALUES (2, 4096, 2, 0, NULL, NULL, NULL)", false},
      {"INSERT INTO quorvel_hilo_leases VALUES (3, 4096, 1, 0, zeroblob(32), NULL, NULL)", false},
      {"INSERT INTO quorvel_hilo_leases VALUES (4, 4096, 4097, 1, zeroblob(32), 1, 4096)", true},
      {"INSERT INTO quorvel_hilo_leases VALUES (5, 4096, 4098, 1, zeroblob(32), 1, 4097)", false},
      {"UPDATE quorvel_integrity SET database_state = 4, target_schema_digest = zeroblob(32)", true},
      {"UPDATE quorvel_integrity SET database_state = 1, target_schema_digest = NULL, "
       "committed_schema_digest = zeroblob(32)", true},
      {"UPDATE quorvel_integrity SET database_state = 1, target_schema_digest = zeroblob(32)", false},
      {"UPDATE quorvel_integrity SET database_state = 2, committed_schema_digest = NULL", false},
  };
  // `execute_batch` succeeds exactly when the row satisfies every CHECK. The SQL text labels any
  // case that fails.
  for (const Case& c : cases) EXPECT_EQ(db().execute_batch(c.sql).ok(), c.accepted) << c.sql;
}

}  // namespace
}  // namespace quorvel
