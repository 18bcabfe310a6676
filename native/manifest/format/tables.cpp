/*
 * Holds the current manifest table forms as static data: for each table, an ExpectedColumn array
 * in declaration order, a CREATE text built partly from the sql_fragments macros, and a
 * ManifestTableForm that pairs them with the STRICT flag. The initializers issue these texts and
 * the validators in structure.cpp compare stored tables against them, so a column array and its
 * CREATE text must change together. The file also lists, for manifest versions 2 to 12, the schema
 * objects sqlite_schema must report, in the bytewise type-then-name order the inventory query
 * returns. It also defines the partial unique index text for allocation owners.
 */
#include "manifest/format/tables.h"

#include <string>

#include "common/invariant.h"
#include "manifest/format/sql_fragments.h"

namespace quorvel {

namespace {

// These are the type strings sqlite_schema reports; bytewise "index" sorts before "table", so
// index entries come first in each object list.
constexpr std::string_view kTable = "table";
constexpr std::string_view kIndex = "index";
constexpr std::string_view kInteger = "INTEGER";
constexpr std::string_view kText = "TEXT";
constexpr std::string_view kBlob = "BLOB";

constexpr ExpectedColumn kManifestColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "shard_count", kInteger, true, 0),
};

// Every column after singleton is pinned by a CHECK to one value in kRoutingSql, so the table can
// only hold the single row those constants allow.
constexpr ExpectedColumn kRoutingColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "hash_version", kInteger, true, 0),
    expected_column(2, "key_encoding_version", kInteger, true, 0),
    expected_column(3, "bucket_algorithm_version", kInteger, true, 0),
    expected_column(4, "virtual_bucket_count", kInteger, true, 0),
    expected_column(5, "map_generation", kInteger, true, 0),
};

// The cid values must follow the column order of the CREATE text, starting at 0.
constexpr ExpectedColumn kPhysicalShardsColumns[] = {
    expected_column(0, "shard_id", kInteger, false, 1),
    expected_column(1, "lifecycle_state", kText, true, 0),
};

// physical_shard_id carries only NOT NULL here; its link to a shard comes from the foreign key in
// kVirtualBucketsSql, which xinfo does not report.
constexpr ExpectedColumn kVirtualBucketsColumns[] = {
    expected_column(0, "bucket_id", kInteger, false, 1),
    expected_column(1, "physical_shard_id", kInteger, true, 0),
};

// database_name's UNIQUE and its identifier CHECK live only in the CREATE text; xinfo sees just
// the type and NOT NULL.
constexpr ExpectedColumn kLogicalDatabasesColumns[] = {
    expected_column(0, "database_id", kInteger, false, 1),
    expected_column(1, "database_name", kText, true, 0),
};

// Same singleton pattern as the manifest and routing tables: pk 1 on cid 0 with not_null false.
constexpr ExpectedColumn kSchemaCatalogColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "identifier_encoding_version", kInteger, true, 0),
    expected_column(2, "schema_generation", kInteger, true, 0),
    expected_column(3, "default_database_id", kInteger, true, 0),
};

// shard_key_column and shard_key_type are nullable because the placement rule needs them to be
// NULL for placements 2 and 3.
constexpr ExpectedColumn kTablesColumns[] = {
    expected_column(0, "table_id", kInteger, false, 1),
    expected_column(1, "database_id", kInteger, true, 0),
    expected_column(2, "table_name", kText, true, 0),
    expected_column(3, "placement", kInteger, true, 0),
    expected_column(4, "shard_key_column", kText, false, 0),
    expected_column(5, "shard_key_type", kInteger, false, 0),
};

// layout_id is declared BLOB; its 16-byte length is enforced by a CHECK, not by the column type.
constexpr ExpectedColumn kShardLayoutColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "layout_id", kBlob, true, 0),
    expected_column(2, "shard_application_id", kInteger, true, 0),
    expected_column(3, "shard_metadata_version", kInteger, true, 0),
    expected_column(4, "layout_state", kInteger, true, 0),
};

// target_generation is the rowid-alias key; the seven other columns are all explicitly NOT NULL.
constexpr ExpectedColumn kSchemaMigrationsColumns[] = {
    expected_column(0, "target_generation", kInteger, false, 1),
    expected_column(1, "source_generation", kInteger, true, 0),
    expected_column(2, "migration_id", kBlob, true, 0),
    expected_column(3, "digest_version", kInteger, true, 0),
    expected_column(4, "sql_text", kText, true, 0),
    expected_column(5, "shard_count", kInteger, true, 0),
    expected_column(6, "migration_state", kInteger, true, 0),
    expected_column(7, "next_shard", kInteger, true, 0),
};

// The two schema digest columns are nullable because database_state decides which must be present,
// per the table CHECK in kIntegritySql.
constexpr ExpectedColumn kIntegrityColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "manifest_digest_version", kInteger, true, 0),
    expected_column(2, "manifest_digest", kBlob, true, 0),
    expected_column(3, "schema_digest_version", kInteger, true, 0),
    expected_column(4, "database_state", kInteger, true, 0),
    expected_column(5, "committed_schema_digest", kBlob, false, 0),
    expected_column(6, "target_schema_digest", kBlob, false, 0),
};

// generated_column and encoding_version are nullable so that a policy 0 row can leave both empty.
constexpr ExpectedColumn kGeneratedIdsColumns[] = {
    expected_column(0, "table_id", kInteger, false, 1),
    expected_column(1, "policy", kInteger, true, 0),
    expected_column(2, "generated_column", kText, false, 0),
    expected_column(3, "encoding_version", kInteger, false, 0),
    expected_column(4, "activation_state", kInteger, true, 0),
};

// Three columns only; the one-active-owner rule is a separate index and is not reflected here.
constexpr ExpectedColumn kAllocationOwnersColumns[] = {
    expected_column(0, "owner_slot", kInteger, false, 1),
    expected_column(1, "physical_shard_id", kInteger, true, 0),
    expected_column(2, "owner_state", kInteger, true, 0),
};

// All columns are NOT NULL; the table holds at most one in-flight provisioning run.
constexpr ExpectedColumn kTableProvisioningColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "provisioning_id", kBlob, true, 0),
    expected_column(2, "digest_version", kInteger, true, 0),
    expected_column(3, "schema_digest_version", kInteger, true, 0),
    expected_column(4, "committed_schema_digest", kBlob, true, 0),
    expected_column(5, "shard_count", kInteger, true, 0),
    expected_column(6, "declaration_count", kInteger, true, 0),
    expected_column(7, "next_shard", kInteger, true, 0),
};

// Both key columns declare NOT NULL explicitly, so xinfo reports notnull 1 for them; pk 1 and 2
// give their positions in PRIMARY KEY (provisioning_singleton, ordinal), not their column order.
constexpr ExpectedColumn kProvisioningDeclarationsColumns[] = {
    expected_column(0, "provisioning_singleton", kInteger, true, 1),
    expected_column(1, "ordinal", kInteger, true, 2),
    expected_column(2, "database_id", kInteger, true, 0),
    expected_column(3, "table_name", kText, true, 0),
    expected_column(4, "placement", kInteger, true, 0),
    expected_column(5, "shard_key_column", kText, false, 0),
    expected_column(6, "shard_key_type", kInteger, false, 0),
    expected_column(7, "generated_policy", kInteger, true, 0),
    expected_column(8, "generated_column", kText, false, 0),
    expected_column(9, "generated_encoding_version", kInteger, false, 0),
};

// The last_* columns are nullable because a lease row with fence_token 0 has never handed out a
// block.
constexpr ExpectedColumn kHiloLeasesColumns[] = {
    expected_column(0, "table_id", kInteger, false, 1),
    expected_column(1, "block_size", kInteger, true, 0),
    expected_column(2, "next_sequence", kInteger, true, 0),
    expected_column(3, "fence_token", kInteger, true, 0),
    expected_column(4, "last_owner_id", kBlob, false, 0),
    expected_column(5, "last_first_sequence", kInteger, false, 0),
    expected_column(6, "last_last_sequence", kInteger, false, 0),
};

// Seventeen columns, cid 0 to 16; the last three are nullable and are filled as lifecycle_state
// advances.
constexpr ExpectedColumn kGeneratedTableDdlColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "logical_id", kBlob, true, 0),
    expected_column(2, "logical_digest_version", kInteger, true, 0),
    expected_column(3, "source_dialect", kInteger, true, 0),
    expected_column(4, "translation_version", kInteger, true, 0),
    expected_column(5, "source_sql", kText, true, 0),
    expected_column(6, "physical_migration_id", kBlob, true, 0),
    expected_column(7, "physical_sql", kText, true, 0),
    expected_column(8, "database_id", kInteger, true, 0),
    expected_column(9, "table_name", kText, true, 0),
    expected_column(10, "generated_column", kText, true, 0),
    expected_column(11, "generated_policy", kInteger, true, 0),
    expected_column(12, "generated_encoding_version", kInteger, true, 0),
    expected_column(13, "lifecycle_state", kInteger, true, 0),
    expected_column(14, "provisioning_id", kBlob, false, 0),
    expected_column(15, "provisioning_schema_digest", kBlob, false, 0),
    expected_column(16, "table_id", kInteger, false, 0),
};

// The 2 to 64 range on shard_count matches the 0 to 63 range of physical shard ids in
// kPhysicalShardsSql.
constexpr std::string_view kManifestSql =
    "CREATE TABLE quorvel_manifest (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    "    shard_count INTEGER NOT NULL\n"
    "        CHECK (shard_count BETWEEN 2 AND 64)\n"
    ") STRICT";

// The pinned virtual_bucket_count of 4096 matches the 0 to 4095 range of bucket_id in
// kVirtualBucketsSql.
constexpr std::string_view kRoutingSql =
    "CREATE TABLE quorvel_routing (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    "    hash_version INTEGER NOT NULL\n"
    "        CHECK (hash_version = 1),\n"
    "    key_encoding_version INTEGER NOT NULL\n"
    "        CHECK (key_encoding_version = 1),\n"
    "    bucket_algorithm_version INTEGER NOT NULL\n"
    "        CHECK (bucket_algorithm_version = 1),\n"
    "    virtual_bucket_count INTEGER NOT NULL\n"
    "        CHECK (virtual_bucket_count = 4096),\n"
    "    map_generation INTEGER NOT NULL\n"
    "        CHECK (map_generation = 1)\n"
    ") STRICT";

// Only the state 'active' is accepted for a shard.
constexpr std::string_view kPhysicalShardsSql =
    "CREATE TABLE quorvel_physical_shards (\n"
    "    shard_id INTEGER PRIMARY KEY\n"
    "        CHECK (shard_id BETWEEN 0 AND 63),\n"
    "    lifecycle_state TEXT NOT NULL\n"
    "        CHECK (lifecycle_state = 'active')\n"
    ") STRICT";

// This foreign key has no ON DELETE clause, unlike the later tables; the validator compares words,
// so adding one changes the accepted form.
constexpr std::string_view kVirtualBucketsSql =
    "CREATE TABLE quorvel_virtual_buckets (\n"
    "    bucket_id INTEGER PRIMARY KEY\n"
    "        CHECK (bucket_id BETWEEN 0 AND 4095),\n"
    "    physical_shard_id INTEGER NOT NULL,\n"
    "    FOREIGN KEY (physical_shard_id)\n"
    "        REFERENCES quorvel_physical_shards (shard_id)\n"
    ") STRICT";

// QV_IDENTIFIER_COLUMN with " UNIQUE" expands to "database_name TEXT NOT NULL COLLATE BINARY
// UNIQUE" followed by the identifier CHECK block, and the macro leaves no trailing comma before
// ")".
constexpr std::string_view kLogicalDatabasesSql =
    "CREATE TABLE quorvel_logical_databases (\n"
    "    database_id INTEGER PRIMARY KEY\n"
    "        CHECK (database_id > 0),\n"
    QV_IDENTIFIER_COLUMN(database_name, " UNIQUE") "\n"
    ") STRICT";

// default_database_id is pinned to 1, and its foreign key requires a quorvel_logical_databases row
// with database_id 1.
constexpr std::string_view kSchemaCatalogSql =
    "CREATE TABLE quorvel_schema_catalog (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    "    identifier_encoding_version INTEGER NOT NULL\n"
    "        CHECK (identifier_encoding_version = 1),\n"
    "    schema_generation INTEGER NOT NULL\n"
    "        CHECK (schema_generation BETWEEN 0 AND 2147483647),\n"
    "    default_database_id INTEGER NOT NULL\n"
    "        CHECK (default_database_id = 1),\n"
    "    FOREIGN KEY (default_database_id)\n"
    "        REFERENCES quorvel_logical_databases (database_id)\n"
    ") STRICT";

// Under QV_PLACEMENT_RULE, placement 1 needs both shard key columns set, and placements 2 and 3
// need both NULL. For example, placement 2 with shard_key_type 1 fails the table CHECK even though
// that column's own CHECK allows 1.
constexpr std::string_view kTablesSql =
    "CREATE TABLE quorvel_tables (\n"
    "    table_id INTEGER PRIMARY KEY\n"
    "        CHECK (table_id > 0),\n"
    "    database_id INTEGER NOT NULL,\n"
    QV_IDENTIFIER_COLUMN(table_name, "") ",\n"
    "    placement INTEGER NOT NULL\n"
    "        CHECK (placement IN (1, 2, 3)),\n"
    QV_OPTIONAL_IDENTIFIER_COLUMN(shard_key_column) ",\n"
    "    shard_key_type INTEGER\n"
    "        CHECK (shard_key_type IS NULL OR shard_key_type IN (1, 2, 3)),\n"
    "    UNIQUE (database_id, table_name),\n"
    "    FOREIGN KEY (database_id)\n"
    "        REFERENCES quorvel_logical_databases (database_id)\n"
    "        ON DELETE RESTRICT,\n"
    QV_PLACEMENT_RULE "\n"
    ") STRICT";

// layout_id must be a 16-byte blob; typeof() guards against text of length 16 passing, which a
// STRICT BLOB column would reject anyway.
constexpr std::string_view kShardLayoutSql =
    "CREATE TABLE quorvel_shard_layout (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    "    layout_id BLOB NOT NULL\n"
    "        CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),\n"
    "    shard_application_id INTEGER NOT NULL\n"
    "        CHECK (shard_application_id = 1364611912),\n"
    "    shard_metadata_version INTEGER NOT NULL\n"
    "        CHECK (shard_metadata_version = 1),\n"
    "    layout_state INTEGER NOT NULL\n"
    "        CHECK (layout_state IN (1, 2, 3))\n"
    ") STRICT";

// source_generation = target_generation - 1 makes each row a single step between generations. With
// shard_count 4, state 1 allows next_shard 0 to 4, while state 2 allows only 4. migration_id is
// UNIQUE so it can serve as a foreign-key parent for quorvel_generated_table_ddl.
constexpr std::string_view kSchemaMigrationsSql =
    "CREATE TABLE quorvel_schema_migrations (\n"
    "    target_generation INTEGER PRIMARY KEY\n"
    "        CHECK (target_generation BETWEEN 1 AND 2147483647),\n"
    "    source_generation INTEGER NOT NULL\n"
    "        CHECK (source_generation = target_generation - 1),\n"
    QV_DIGEST_COLUMN(migration_id, " UNIQUE") ",\n"
    "    digest_version INTEGER NOT NULL\n"
    "        CHECK (digest_version = 1),\n"
    QV_BOUNDED_SQL_COLUMN(sql_text) ",\n"
    "    shard_count INTEGER NOT NULL\n"
    "        CHECK (shard_count BETWEEN 2 AND 64),\n"
    "    migration_state INTEGER NOT NULL\n"
    "        CHECK (migration_state IN (1, 2)),\n"
    "    next_shard INTEGER NOT NULL\n"
    "        CHECK (next_shard BETWEEN 0 AND shard_count),\n"
    "    CHECK (migration_state = 1 OR next_shard = shard_count)\n"
    ") STRICT";

// The table CHECK ties digests to database_state: state 1 forbids a target digest, state 2 needs
// only the committed digest, state 3 needs both, and state 4 leaves both unconstrained.
constexpr std::string_view kIntegritySql =
    "CREATE TABLE quorvel_integrity (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    "    manifest_digest_version INTEGER NOT NULL\n"
    "        CHECK (manifest_digest_version > 0),\n"
    QV_DIGEST_COLUMN(manifest_digest, "") ",\n"
    "    schema_digest_version INTEGER NOT NULL\n"
    "        CHECK (schema_digest_version > 0),\n"
    "    database_state INTEGER NOT NULL\n"
    "        CHECK (database_state IN (1, 2, 3, 4)),\n"
    QV_OPTIONAL_DIGEST_COLUMN(committed_schema_digest) ",\n"
    QV_OPTIONAL_DIGEST_COLUMN(target_schema_digest) ",\n"
    "    CHECK (\n"
    "        (database_state = 1 AND target_schema_digest IS NULL)\n"
    "        OR (\n"
    "            database_state = 2\n"
    "            AND committed_schema_digest IS NOT NULL\n"
    "            AND target_schema_digest IS NULL\n"
    "        )\n"
    "        OR (\n"
    "            database_state = 3\n"
    "            AND committed_schema_digest IS NOT NULL\n"
    "            AND target_schema_digest IS NOT NULL\n"
    "        )\n"
    "        OR database_state = 4\n"
    "    )\n"
    ") STRICT";

// Policy 0 needs no column, no encoding version and activation_state 0. Any positive policy needs
// both column and encoding version set, while activation_state may then be 0 or 1.
constexpr std::string_view kGeneratedIdsSql =
    "CREATE TABLE quorvel_generated_ids (\n"
    "    table_id INTEGER PRIMARY KEY\n"
    "        CHECK (table_id > 0),\n"
    "    policy INTEGER NOT NULL\n"
    "        CHECK (policy >= 0),\n"
    QV_OPTIONAL_IDENTIFIER_COLUMN(generated_column) ",\n"
    "    encoding_version INTEGER\n"
    "        CHECK (encoding_version IS NULL OR encoding_version > 0),\n"
    "    activation_state INTEGER NOT NULL\n"
    "        CHECK (activation_state IN (0, 1)),\n"
    "    FOREIGN KEY (table_id)\n"
    "        REFERENCES quorvel_tables (table_id)\n"
    "        ON DELETE RESTRICT,\n"
    "    CHECK (\n"
    "        (\n"
    "            policy = 0\n"
    "            AND generated_column IS NULL\n"
    "            AND encoding_version IS NULL\n"
    "            AND activation_state = 0\n"
    "        )\n"
    "        OR (\n"
    "            policy > 0\n"
    "            AND generated_column IS NOT NULL\n"
    "            AND encoding_version IS NOT NULL\n"
    "        )\n"
    "    )\n"
    ") STRICT";

// owner_slot allows 1024 slots across up to 64 shards; the unique index in
// kOneActiveOwnerPerShardIndexSql, which is separate from this text, limits each shard to one row
// with owner_state 1.
constexpr std::string_view kAllocationOwnersSql =
    "CREATE TABLE quorvel_allocation_owners (\n"
    "    owner_slot INTEGER PRIMARY KEY\n"
    "        CHECK (owner_slot BETWEEN 0 AND 1023),\n"
    "    physical_shard_id INTEGER NOT NULL\n"
    "        CHECK (physical_shard_id BETWEEN 0 AND 63),\n"
    "    owner_state INTEGER NOT NULL\n"
    "        CHECK (owner_state IN (1, 2)),\n"
    "    FOREIGN KEY (physical_shard_id)\n"
    "        REFERENCES quorvel_physical_shards (shard_id)\n"
    "        ON DELETE RESTRICT\n"
    ") STRICT";

// declaration_count 1 to 4096 matches the ordinal range 0 to 4095 in the declarations table, and
// next_shard is bounded by shard_count as in quorvel_schema_migrations.
constexpr std::string_view kTableProvisioningSql =
    "CREATE TABLE quorvel_table_provisioning (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    QV_DIGEST_COLUMN(provisioning_id, "") ",\n"
    "    digest_version INTEGER NOT NULL\n"
    "        CHECK (digest_version = 1),\n"
    "    schema_digest_version INTEGER NOT NULL\n"
    "        CHECK (schema_digest_version = 1),\n"
    QV_DIGEST_COLUMN(committed_schema_digest, "") ",\n"
    "    shard_count INTEGER NOT NULL\n"
    "        CHECK (shard_count BETWEEN 2 AND 64),\n"
    "    declaration_count INTEGER NOT NULL\n"
    "        CHECK (declaration_count BETWEEN 1 AND 4096),\n"
    "    next_shard INTEGER NOT NULL\n"
    "        CHECK (next_shard BETWEEN 0 AND shard_count)\n"
    ") STRICT";

// Declarations hang off the provisioning singleton by a composite key, and ON DELETE CASCADE
// removes them with that row. generated_column is plain TEXT COLLATE BINARY without the identifier
// CHECK; the policy CHECK only requires it to be present or absent in step with generated_policy.
constexpr std::string_view kProvisioningDeclarationsSql =
    "CREATE TABLE quorvel_table_provisioning_declarations (\n"
    "    provisioning_singleton INTEGER NOT NULL\n"
    "        CHECK (provisioning_singleton = 1),\n"
    "    ordinal INTEGER NOT NULL\n"
    "        CHECK (ordinal BETWEEN 0 AND 4095),\n"
    "    database_id INTEGER NOT NULL\n"
    "        CHECK (database_id > 0),\n"
    QV_IDENTIFIER_COLUMN(table_name, "") ",\n"
    "    placement INTEGER NOT NULL\n"
    "        CHECK (placement IN (1, 2, 3)),\n"
    QV_OPTIONAL_IDENTIFIER_COLUMN(shard_key_column) ",\n"
    "    shard_key_type INTEGER\n"
    "        CHECK (shard_key_type IS NULL OR shard_key_type IN (1, 2, 3)),\n"
    "    generated_policy INTEGER NOT NULL\n"
    "        CHECK (generated_policy >= 0),\n"
    "    generated_column TEXT COLLATE BINARY,\n"
    "    generated_encoding_version INTEGER\n"
    "        CHECK (generated_encoding_version IS NULL OR generated_encoding_version > 0),\n"
    "    PRIMARY KEY (provisioning_singleton, ordinal),\n"
    "    UNIQUE (provisioning_singleton, database_id, table_name),\n"
    "    FOREIGN KEY (provisioning_singleton)\n"
    "        REFERENCES quorvel_table_provisioning (singleton)\n"
    "        ON DELETE CASCADE,\n"
    "    FOREIGN KEY (database_id)\n"
    "        REFERENCES quorvel_logical_databases (database_id)\n"
    "        ON DELETE RESTRICT,\n"
    QV_PLACEMENT_RULE ",\n"
    "    CHECK (\n"
    "        (\n"
    "            generated_policy = 0\n"
    "            AND generated_column IS NULL\n"
    "            AND generated_encoding_version IS NULL\n"
    "        )\n"
    "        OR (\n"
    "            generated_policy > 0\n"
    "            AND generated_column IS NOT NULL\n"
    "            AND generated_encoding_version IS NOT NULL\n"
    "        )\n"
    "    )\n"
    ") STRICT";

// A lease with fence_token 0 is fresh: next_sequence 1 and no last block. Otherwise the last block
// must end just below next_sequence and span 1 to block_size values. For example, fence 1 with
// first 1 and last 4096 requires next_sequence 4097, and the span 4096 - 1 + 1 = 4096 is allowed.
// The last_* upper bound is one below next_sequence's.
constexpr std::string_view kHiloLeasesSql =
    "CREATE TABLE quorvel_hilo_leases (\n"
    "    table_id INTEGER PRIMARY KEY\n"
    "        CHECK (table_id > 0),\n"
    "    block_size INTEGER NOT NULL\n"
    "        CHECK (block_size = 4096),\n"
    "    next_sequence INTEGER NOT NULL\n"
    "        CHECK (next_sequence BETWEEN 1 AND 2305843009213693952),\n"
    "    fence_token INTEGER NOT NULL\n"
    "        CHECK (fence_token >= 0),\n"
    "    last_owner_id BLOB\n"
    "        CHECK (\n"
    "            last_owner_id IS NULL\n"
    "            OR (typeof(last_owner_id) = 'blob' AND length(last_owner_id) = 32)\n"
    "        ),\n"
    "    last_first_sequence INTEGER\n"
    "        CHECK (\n"
    "            last_first_sequence IS NULL\n"
    "            OR last_first_sequence BETWEEN 1 AND 2305843009213693951\n"
    "        ),\n"
    "    last_last_sequence INTEGER\n"
    "        CHECK (\n"
    "            last_last_sequence IS NULL\n"
    "            OR last_last_sequence BETWEEN 1 AND 2305843009213693951\n"
    "        ),\n"
    "    FOREIGN KEY (table_id)\n"
    "        REFERENCES quorvel_generated_ids (table_id)\n"
    "        ON DELETE RESTRICT,\n"
    "    CHECK (\n"
    "        (\n"
    "            fence_token = 0\n"
    "            AND next_sequence = 1\n"
    "            AND last_owner_id IS NULL\n"
    "            AND last_first_sequence IS NULL\n"
    "            AND last_last_sequence IS NULL\n"
    "        )\n"
    "        OR (\n"
    "            fence_token > 0\n"
    "            AND last_owner_id IS NOT NULL\n"
    "            AND last_first_sequence IS NOT NULL\n"
    "            AND last_last_sequence IS NOT NULL\n"
    "            AND last_first_sequence <= last_last_sequence\n"
    "            AND last_last_sequence < next_sequence\n"
    "            AND last_last_sequence = next_sequence - 1\n"
    "            AND last_last_sequence - last_first_sequence + 1 BETWEEN 1 AND block_size\n"
    "        )\n"
    "    )\n"
    ") STRICT";

// lifecycle_state 1 has no provisioning id, provisioning digest or table id; state 2 has both
// provisioning values but no table id; state 3 has all three. The foreign key on
// physical_migration_id works because migration_id is declared UNIQUE in
// quorvel_schema_migrations.
constexpr std::string_view kGeneratedTableDdlSql =
    "CREATE TABLE quorvel_generated_table_ddl (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    QV_DIGEST_COLUMN(logical_id, " UNIQUE") ",\n"
    "    logical_digest_version INTEGER NOT NULL\n"
    "        CHECK (logical_digest_version = 1),\n"
    "    source_dialect INTEGER NOT NULL\n"
    "        CHECK (source_dialect IN (1, 2, 3)),\n"
    "    translation_version INTEGER NOT NULL\n"
    "        CHECK (translation_version = 1),\n"
    QV_BOUNDED_SQL_COLUMN(source_sql) ",\n"
    QV_DIGEST_COLUMN(physical_migration_id, " UNIQUE") ",\n"
    QV_BOUNDED_SQL_COLUMN(physical_sql) ",\n"
    "    database_id INTEGER NOT NULL\n"
    "        CHECK (database_id > 0),\n"
    QV_IDENTIFIER_COLUMN(table_name, "") ",\n"
    QV_IDENTIFIER_COLUMN(generated_column, "") ",\n"
    "    generated_policy INTEGER NOT NULL\n"
    "        CHECK (generated_policy = 1),\n"
    "    generated_encoding_version INTEGER NOT NULL\n"
    "        CHECK (generated_encoding_version = 1),\n"
    "    lifecycle_state INTEGER NOT NULL\n"
    "        CHECK (lifecycle_state IN (1, 2, 3)),\n"
    "    provisioning_id BLOB\n"
    "        CHECK (\n"
    "            provisioning_id IS NULL\n"
    "            OR (typeof(provisioning_id) = 'blob' AND length(provisioning_id) = 32)\n"
    "        ),\n"
    QV_OPTIONAL_DIGEST_COLUMN(provisioning_schema_digest) ",\n"
    "    table_id INTEGER\n"
    "        CHECK (table_id IS NULL OR table_id > 0),\n"
    "    FOREIGN KEY (physical_migration_id)\n"
    "        REFERENCES quorvel_schema_migrations (migration_id)\n"
    "        ON DELETE RESTRICT,\n"
    "    FOREIGN KEY (database_id)\n"
    "        REFERENCES quorvel_logical_databases (database_id)\n"
    "        ON DELETE RESTRICT,\n"
    "    FOREIGN KEY (table_id)\n"
    "        REFERENCES quorvel_tables (table_id)\n"
    "        ON DELETE RESTRICT,\n"
    "    CHECK (\n"
    "        (\n"
    "            lifecycle_state = 1\n"
    "            AND provisioning_id IS NULL\n"
    "            AND provisioning_schema_digest IS NULL\n"
    "            AND table_id IS NULL\n"
    "        )\n"
    "        OR (\n"
    "            lifecycle_state = 2\n"
    "            AND provisioning_id IS NOT NULL\n"
    "            AND provisioning_schema_digest IS NOT NULL\n"
    "            AND table_id IS NULL\n"
    "        )\n"
    "        OR (\n"
    "            lifecycle_state = 3\n"
    "            AND provisioning_id IS NOT NULL\n"
    "            AND provisioning_schema_digest IS NOT NULL\n"
    "            AND table_id IS NOT NULL\n"
    "        )\n"
    "    )\n"
    ") STRICT";

// Expected object lists, each sorted by type and then name, bytewise ("index" < "table").
constexpr ExpectedObject kObjectsV2[] = {
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
};

// Version 3 adds the routing, physical shard and virtual bucket tables.
constexpr ExpectedObject kObjectsV3[] = {
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 4 adds the logical databases, schema catalog and tables tables.
constexpr ExpectedObject kObjectsV4[] = {
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 5 adds quorvel_shard_layout.
constexpr ExpectedObject kObjectsV5[] = {
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 6 adds quorvel_schema_migrations.
constexpr ExpectedObject kObjectsV6[] = {
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_schema_migrations"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Versions 7 and 8 have the same objects.
constexpr ExpectedObject kObjectsV7[] = {
    {kTable, "quorvel_integrity"},
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_schema_migrations"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 9 adds the allocation owner and generated ID tables.
constexpr ExpectedObject kObjectsV9[] = {
    {kTable, "quorvel_allocation_owners"},
    {kTable, "quorvel_generated_ids"},
    {kTable, "quorvel_integrity"},
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_schema_migrations"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 10 adds the one-active-owner index and the two provisioning tables; as an index, it
// sorts ahead of every table.
constexpr ExpectedObject kObjectsV10[] = {
    {kIndex, "quorvel_one_active_owner_per_shard"},
    {kTable, "quorvel_allocation_owners"},
    {kTable, "quorvel_generated_ids"},
    {kTable, "quorvel_integrity"},
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_schema_migrations"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_table_provisioning"},
    {kTable, "quorvel_table_provisioning_declarations"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 11 adds quorvel_hilo_leases.
constexpr ExpectedObject kObjectsV11[] = {
    {kIndex, "quorvel_one_active_owner_per_shard"},
    {kTable, "quorvel_allocation_owners"},
    {kTable, "quorvel_generated_ids"},
    {kTable, "quorvel_hilo_leases"},
    {kTable, "quorvel_integrity"},
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_schema_migrations"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_table_provisioning"},
    {kTable, "quorvel_table_provisioning_declarations"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

// Version 12 adds quorvel_generated_table_ddl, giving 18 objects, the longest list.
constexpr ExpectedObject kObjectsV12[] = {
    {kIndex, "quorvel_one_active_owner_per_shard"},
    {kTable, "quorvel_allocation_owners"},
    {kTable, "quorvel_generated_ids"},
    {kTable, "quorvel_generated_table_ddl"},
    {kTable, "quorvel_hilo_leases"},
    {kTable, "quorvel_integrity"},
    {kTable, "quorvel_logical_databases"},
    {kTable, "quorvel_manifest"},
    {kTable, "quorvel_metadata"},
    {kTable, "quorvel_physical_shards"},
    {kTable, "quorvel_routing"},
    {kTable, "quorvel_schema_catalog"},
    {kTable, "quorvel_schema_migrations"},
    {kTable, "quorvel_shard_layout"},
    {kTable, "quorvel_table_provisioning"},
    {kTable, "quorvel_table_provisioning_declarations"},
    {kTable, "quorvel_tables"},
    {kTable, "quorvel_virtual_buckets"},
};

}  // namespace

// Every form here is STRICT, and each name must also appear in kColumnStatements in structure.cpp,
// or check_table_columns reports an internal error for it.
const ManifestTableForm kManifestTable{"quorvel_manifest", kManifestSql, kManifestColumns, true};
const ManifestTableForm kRoutingTable{"quorvel_routing", kRoutingSql, kRoutingColumns, true};
const ManifestTableForm kPhysicalShardsTable{"quorvel_physical_shards", kPhysicalShardsSql,
                                             kPhysicalShardsColumns, true};
const ManifestTableForm kVirtualBucketsTable{"quorvel_virtual_buckets", kVirtualBucketsSql,
                                             kVirtualBucketsColumns, true};
const ManifestTableForm kLogicalDatabasesTable{"quorvel_logical_databases", kLogicalDatabasesSql,
                                               kLogicalDatabasesColumns, true};
const ManifestTableForm kSchemaCatalogTable{"quorvel_schema_catalog", kSchemaCatalogSql,
                                            kSchemaCatalogColumns, true};
const ManifestTableForm kTablesTable{"quorvel_tables", kTablesSql, kTablesColumns, true};
const ManifestTableForm kShardLayoutTable{"quorvel_shard_layout", kShardLayoutSql,
                                          kShardLayoutColumns, true};
const ManifestTableForm kSchemaMigrationsTable{"quorvel_schema_migrations", kSchemaMigrationsSql,
                                               kSchemaMigrationsColumns, true};
const ManifestTableForm kIntegrityTable{"quorvel_integrity", kIntegritySql, kIntegrityColumns, true};
const ManifestTableForm kGeneratedIdsTable{"quorvel_generated_ids", kGeneratedIdsSql,
                                           kGeneratedIdsColumns, true};
const ManifestTableForm kAllocationOwnersTable{"quorvel_allocation_owners", kAllocationOwnersSql,
                                               kAllocationOwnersColumns, true};
const ManifestTableForm kTableProvisioningTable{"quorvel_table_provisioning", kTableProvisioningSql,
                                                kTableProvisioningColumns, true};
const ManifestTableForm kProvisioningDeclarationsTable{
    "quorvel_table_provisioning_declarations", kProvisioningDeclarationsSql,
    kProvisioningDeclarationsColumns, true};
const ManifestTableForm kHiloLeasesTable{"quorvel_hilo_leases", kHiloLeasesSql, kHiloLeasesColumns,
                                         true};
const ManifestTableForm kGeneratedTableDdlTable{"quorvel_generated_table_ddl", kGeneratedTableDdlSql,
                                                kGeneratedTableDdlColumns, true};

// A partial unique index on physical_shard_id limited to owner_state = 1, so a shard may have many
// owner rows but at most one active one. It appears in the inventory from version 10.
const std::string_view kOneActiveOwnerPerShardIndexSql =
    "CREATE UNIQUE INDEX quorvel_one_active_owner_per_shard\n"
    "ON quorvel_allocation_owners (physical_shard_id)\n"
    "WHERE owner_state = 1";

// Maps a manifest version to its object list. Versions 7 and 8 both return kObjectsV7, so version
// 8 expects those 11 objects. Version 1 and anything above 12 throw InvariantFailure, so callers
// must range-check the version first.
std::span<const ExpectedObject> expected_manifest_objects(std::uint32_t version) {
  switch (version) {
    case 2: return kObjectsV2;
    case 3: return kObjectsV3;
    case 4: return kObjectsV4;
    case 5: return kObjectsV5;
    case 6: return kObjectsV6;
    case 7:
    case 8: return kObjectsV7;
    case 9: return kObjectsV9;
    case 10: return kObjectsV10;
    case 11: return kObjectsV11;
    case 12: return kObjectsV12;
    default: throw InvariantFailure("no manifest object list for schema version " + std::to_string(version));
  }
}

}  // namespace quorvel
