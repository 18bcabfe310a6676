// Manifest row records and their decoders: the layer between each reader's fixed SELECT and
// its checks. A decoder reads the columns of the current row in record order, checking only
// storage classes and UTF-8; every value of the right class passes, out-of-range ones included.
// Records own their bytes and texts. Decoders run on the thread holding the statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

using ByteString = std::vector<std::uint8_t>;

// quorvel_integrity
struct IntegrityRow {
  std::int64_t singleton = 0;
  std::int64_t manifest_digest_version = 0;
  ByteString manifest_digest;
  std::int64_t schema_digest_version = 0;
  std::int64_t database_state = 0;
  std::optional<ByteString> committed_schema_digest;
  std::optional<ByteString> target_schema_digest;
};

// quorvel_integrity, the checksum authority columns only
struct ChecksumAuthorityRow {
  std::int64_t singleton = 0;
  std::int64_t manifest_digest_version = 0;
  ByteString manifest_digest;
};

// quorvel_routing
struct RoutingRow {
  std::int64_t singleton = 0;
  std::int64_t hash_version = 0;
  std::int64_t key_encoding_version = 0;
  std::int64_t bucket_algorithm_version = 0;
  std::int64_t virtual_bucket_count = 0;
  std::int64_t map_generation = 0;
};

// quorvel_schema_catalog
struct SchemaCatalogRow {
  std::int64_t singleton = 0;
  std::int64_t identifier_encoding_version = 0;
  std::int64_t schema_generation = 0;
  std::int64_t default_database_id = 0;
};

// quorvel_shard_layout
struct ShardLayoutRow {
  std::int64_t singleton = 0;
  ByteString layout_id;
  std::int64_t shard_application_id = 0;
  std::int64_t shard_metadata_version = 0;
  std::int64_t layout_state = 0;
};

// quorvel_table_provisioning
struct TableProvisioningRow {
  std::int64_t singleton = 0;
  ByteString provisioning_id;
  std::int64_t digest_version = 0;
  std::int64_t schema_digest_version = 0;
  ByteString committed_schema_digest;
  std::int64_t shard_count = 0;
  std::int64_t declaration_count = 0;
  std::int64_t next_shard = 0;
};

// quorvel_table_provisioning_declarations
struct ProvisioningDeclarationRow {
  std::int64_t ordinal = 0;
  std::int64_t database_id = 0;
  std::string table_name;
  std::int64_t placement = 0;
  std::optional<std::string> shard_key_column;
  std::optional<std::int64_t> shard_key_type;
  std::int64_t generated_policy = 0;
  std::optional<std::string> generated_column;
  std::optional<std::int64_t> generated_encoding_version;
};

// quorvel_tables, left-joined with quorvel_generated_ids from version 9 (so the generated-ID
// columns are absent for a table without a row there).
struct TableCatalogRow {
  std::int64_t table_id = 0;
  std::int64_t database_id = 0;
  std::string table_name;
  std::int64_t placement = 0;
  std::optional<std::string> shard_key_column;
  std::optional<std::int64_t> shard_key_type;
  std::optional<std::int64_t> policy;
  std::optional<std::string> generated_column;
  std::optional<std::int64_t> encoding_version;
};

// quorvel_hilo_leases
struct HiloLeaseRow {
  std::int64_t table_id = 0;
  std::int64_t block_size = 0;
  std::int64_t next_sequence = 0;
  std::int64_t fence_token = 0;
  std::optional<ByteString> last_owner_id;
  std::optional<std::int64_t> last_first_sequence;
  std::optional<std::int64_t> last_last_sequence;
};

// quorvel_generated_table_ddl
struct GeneratedTableDdlRow {
  std::int64_t singleton = 0;
  ByteString logical_id;
  std::int64_t logical_digest_version = 0;
  std::int64_t source_dialect = 0;
  std::int64_t translation_version = 0;
  std::string source_sql;
  ByteString physical_migration_id;
  std::string physical_sql;
  std::int64_t database_id = 0;
  std::string table_name;
  std::string generated_column;
  std::int64_t generated_policy = 0;
  std::int64_t generated_encoding_version = 0;
  std::int64_t lifecycle_state = 0;
  std::optional<ByteString> provisioning_id;
  std::optional<ByteString> provisioning_schema_digest;
  std::optional<std::int64_t> table_id;
};

// quorvel_schema_migrations, undecoded by range (validated into a SchemaMigrationRecord).
struct SchemaMigrationRow {
  std::int64_t target_generation = 0;
  std::int64_t source_generation = 0;
  ByteString migration_id;
  std::int64_t digest_version = 0;
  std::string sql_text;
  std::int64_t shard_count = 0;
  std::int64_t migration_state = 0;
  std::int64_t next_shard = 0;
};

// The small tables.
struct DowngradeFenceRow {
  std::int64_t requires_manifest_version = 0;
};
struct ManifestConfigurationRow {
  std::int64_t singleton = 0;
  std::int64_t shard_count = 0;
};
struct PhysicalShardRow {
  std::int64_t shard_id = 0;
  std::string lifecycle_state;
};
struct VirtualBucketRow {
  std::int64_t bucket_id = 0;
  std::int64_t physical_shard_id = 0;
};
struct LogicalDatabaseRow {
  std::int64_t database_id = 0;
  std::string database_name;
};
struct GeneratedIdActivationRow {
  std::int64_t table_id = 0;
  std::int64_t policy = 0;
  std::int64_t activation_state = 0;
};
struct AllocationOwnerRow {
  std::int64_t owner_slot = 0;
  std::int64_t physical_shard_id = 0;
  std::int64_t owner_state = 0;
};

// Column 0 of a single-row query: an INTEGER, an INTEGER read as a boolean (non-zero is
// true), or a UTF-8 TEXT.
Result<std::int64_t> decode_integer_column(const SqliteStatement& row);
Result<bool> decode_boolean_column(const SqliteStatement& row);
Result<std::string> decode_text_column(const SqliteStatement& row);

// Each decoder reads the current row from column 0 up; the first failing column ends the
// decode with the access-layer failure.
Result<IntegrityRow> decode_integrity_row(const SqliteStatement& row);
Result<ChecksumAuthorityRow> decode_checksum_authority_row(const SqliteStatement& row);
Result<RoutingRow> decode_routing_row(const SqliteStatement& row);
Result<SchemaCatalogRow> decode_schema_catalog_row(const SqliteStatement& row);
Result<ShardLayoutRow> decode_shard_layout_row(const SqliteStatement& row);
Result<TableProvisioningRow> decode_table_provisioning_row(const SqliteStatement& row);
Result<ProvisioningDeclarationRow> decode_provisioning_declaration_row(const SqliteStatement& row);
Result<TableCatalogRow> decode_table_catalog_row(const SqliteStatement& row);
Result<HiloLeaseRow> decode_hilo_lease_row(const SqliteStatement& row);
Result<GeneratedTableDdlRow> decode_generated_table_ddl_row(const SqliteStatement& row);
Result<SchemaMigrationRow> decode_schema_migration_row(const SqliteStatement& row);
Result<DowngradeFenceRow> decode_downgrade_fence_row(const SqliteStatement& row);
Result<ManifestConfigurationRow> decode_manifest_configuration_row(const SqliteStatement& row);
Result<PhysicalShardRow> decode_physical_shard_row(const SqliteStatement& row);
Result<VirtualBucketRow> decode_virtual_bucket_row(const SqliteStatement& row);
Result<LogicalDatabaseRow> decode_logical_database_row(const SqliteStatement& row);
Result<GeneratedIdActivationRow> decode_generated_id_activation_row(const SqliteStatement& row);
Result<AllocationOwnerRow> decode_allocation_owner_row(const SqliteStatement& row);

}  // namespace quorvel
