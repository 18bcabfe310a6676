/*
 * Declares the expected forms of older manifest tables. Each form pairs the exact CREATE TABLE
 * text with its expected columns and a final flag. That flag is true for every table whose SQL
 * ends in STRICT and false for the legacy key/value metadata table, which is not STRICT. The
 * downgrade fence tables for versions 2 to 12 are stamped out by macro into one array.
 * downgrade_fence_table picks from that array by version and refuses any version outside it.
 */
#include "manifest/format/legacy_tables.h"

#include <string>

#include "common/invariant.h"
#include "manifest/format/sql_fragments.h"

namespace quorvel {

namespace {

// These type names are shared by every column list below.
constexpr std::string_view kInteger = "INTEGER";
constexpr std::string_view kText = "TEXT";

// The fourth and fifth arguments follow the SQL's NOT NULL and PRIMARY KEY markings. key is
// PRIMARY KEY without NOT NULL (false, 1), and value is NOT NULL (true, 0).
constexpr ExpectedColumn kLegacyMetadataColumns[] = {
    expected_column(0, "key", kText, false, 1),
    expected_column(1, "value", kText, true, 0),
};

// Every fence version shares this one column; the version appears only in the CHECK text.
constexpr ExpectedColumn kFenceColumns[] = {
    expected_column(0, "requires_manifest_version", kInteger, true, 0),
};

constexpr ExpectedColumn kSchemaCatalogColumns[] = {
    expected_column(0, "singleton", kInteger, false, 1),
    expected_column(1, "identifier_encoding_version", kInteger, true, 0),
    expected_column(2, "schema_generation", kInteger, true, 0),
    expected_column(3, "default_database_id", kInteger, true, 0),
};

// generated_column and encoding_version are nullable because the table CHECK requires them to be
// NULL when policy is 0.
constexpr ExpectedColumn kGeneratedIdsV9Columns[] = {
    expected_column(0, "table_id", kInteger, false, 1),
    expected_column(1, "policy", kInteger, true, 0),
    expected_column(2, "generated_column", kText, false, 0),
    expected_column(3, "encoding_version", kInteger, false, 0),
};

constexpr ExpectedColumn kAllocationOwnersV9Columns[] = {
    expected_column(0, "owner_slot", kInteger, false, 1),
    expected_column(1, "physical_shard_id", kInteger, true, 0),
};

// This table has no STRICT, matching the false flag on kLegacyMetadataTable.
constexpr std::string_view kLegacyMetadataSql =
    "CREATE TABLE quorvel_metadata (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ")";

// Each CHECK pins one value (singleton 1, encoding version 1, generation 0, default database 1),
// so this table can hold at most one row.
constexpr std::string_view kSchemaCatalogV4Sql =
    "CREATE TABLE quorvel_schema_catalog (\n"
    "    singleton INTEGER PRIMARY KEY\n"
    "        CHECK (singleton = 1),\n"
    "    identifier_encoding_version INTEGER NOT NULL\n"
    "        CHECK (identifier_encoding_version = 1),\n"
    "    schema_generation INTEGER NOT NULL\n"
    "        CHECK (schema_generation = 0),\n"
    "    default_database_id INTEGER NOT NULL\n"
    "        CHECK (default_database_id = 1),\n"
    "    FOREIGN KEY (default_database_id)\n"
    "        REFERENCES quorvel_logical_databases (database_id)\n"
    ") STRICT";

// The table-level CHECK ties the columns together. Policy 0 needs both optional columns NULL, and
// a positive policy needs both set; for example, policy 2 with a NULL encoding_version is
// rejected.
constexpr std::string_view kGeneratedIdsV9Sql =
    "CREATE TABLE quorvel_generated_ids (\n"
    "    table_id INTEGER PRIMARY KEY\n"
    "        CHECK (table_id > 0),\n"
    "    policy INTEGER NOT NULL\n"
    "        CHECK (policy >= 0),\n"
    QV_OPTIONAL_IDENTIFIER_COLUMN(generated_column) ",\n"
    "    encoding_version INTEGER\n"
    "        CHECK (encoding_version IS NULL OR encoding_version > 0),\n"
    "    FOREIGN KEY (table_id)\n"
    "        REFERENCES quorvel_tables (table_id)\n"
    "        ON DELETE RESTRICT,\n"
    "    CHECK (\n"
    "        (\n"
    "            policy = 0\n"
    "            AND generated_column IS NULL\n"
    "            AND encoding_version IS NULL\n"
    "        )\n"
    "        OR (\n"
    "            policy > 0\n"
    "            AND generated_column IS NOT NULL\n"
    "            AND encoding_version IS NOT NULL\n"
    "        )\n"
    "    )\n"
    ") STRICT";

// UNIQUE on physical_shard_id lets each shard own at most one slot in the range 0 to 1023.
constexpr std::string_view kAllocationOwnersV9Sql =
    "CREATE TABLE quorvel_allocation_owners (\n"
    "    owner_slot INTEGER PRIMARY KEY\n"
    "        CHECK (owner_slot BETWEEN 0 AND 1023),\n"
    "    physical_shard_id INTEGER NOT NULL UNIQUE\n"
    "        CHECK (physical_shard_id BETWEEN 0 AND 63),\n"
    "    FOREIGN KEY (physical_shard_id)\n"
    "        REFERENCES quorvel_physical_shards (shard_id)\n"
    "        ON DELETE RESTRICT\n"
    ") STRICT";

// #version stringizes the argument and adjacent literals join into one string, so QV_FENCE_SQL(5)
// ends its CHECK with ">= 5)".
#define QV_FENCE_SQL(version)                                               \
  "CREATE TABLE quorvel_metadata (\n"                                       \
  "    requires_manifest_version INTEGER NOT NULL\n"                        \
  "        CHECK (requires_manifest_version >= " #version ")\n"             \
  ") STRICT"

#define QV_FENCE_TABLE(version) \
  ManifestTableForm{"quorvel_metadata", QV_FENCE_SQL(version), kFenceColumns, true}

// Entry i is version i + 2, giving 11 entries: index 0 is version 2 and index 10 is version 12.
constexpr ManifestTableForm kFenceTables[] = {
    QV_FENCE_TABLE(2), QV_FENCE_TABLE(3), QV_FENCE_TABLE(4),  QV_FENCE_TABLE(5),
    QV_FENCE_TABLE(6), QV_FENCE_TABLE(7), QV_FENCE_TABLE(8),  QV_FENCE_TABLE(9),
    QV_FENCE_TABLE(10), QV_FENCE_TABLE(11), QV_FENCE_TABLE(12),
};

#undef QV_FENCE_TABLE
#undef QV_FENCE_SQL

}  // namespace

const ManifestTableForm kLegacyMetadataTable{"quorvel_metadata", kLegacyMetadataSql,
                                             kLegacyMetadataColumns, false};
const ManifestTableForm kSchemaCatalogV4Table{"quorvel_schema_catalog", kSchemaCatalogV4Sql,
                                              kSchemaCatalogColumns, true};
const ManifestTableForm kGeneratedIdsV9Table{"quorvel_generated_ids", kGeneratedIdsV9Sql,
                                             kGeneratedIdsV9Columns, true};
const ManifestTableForm kAllocationOwnersV9Table{"quorvel_allocation_owners",
                                                 kAllocationOwnersV9Sql,
                                                 kAllocationOwnersV9Columns, true};

const ManifestTableForm& downgrade_fence_table(std::uint32_t version) {
  // A version outside 2 to 12 throws InvariantFailure instead of indexing past the array; for
  // example, version 7 returns kFenceTables[5], and version 1 throws.
  if (version < 2 || version > 12) {
    throw InvariantFailure("no downgrade fence for manifest schema version " +
                           std::to_string(version));
  }
  return kFenceTables[version - 2];
}

}  // namespace quorvel
