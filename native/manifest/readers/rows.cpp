/*
 * Turns the current row of a prepared SQLite statement into a typed manifest record, with one
 * decoder per table or query shape. Each decoder fills a default-constructed record field by
 * field. Column i goes into the field at position i of the calling reader's SELECT.
 * QV_ASSIGN_OR_RETURN hands back the first failing read unchanged, so a partly filled record is
 * never returned. No decoder compares values against anything: singleton, version and state checks
 * belong to the readers that call these functions once the statement is on a row.
 */
#include "manifest/readers/rows.h"

namespace quorvel {

// The single-column helpers suit scalar probes such as the foreign-key check, which selects the
// constant 1 and only cares whether a row came back.
Result<std::int64_t> decode_integer_column(const SqliteStatement& row) { return row.read_int64(0); }
Result<bool> decode_boolean_column(const SqliteStatement& row) { return row.read_bool(0); }
Result<std::string> decode_text_column(const SqliteStatement& row) { return row.read_text(0); }

// Column order is singleton, digest version, digest blob, schema digest version and state, then
// the two schema digests. Those last two go through the optional readers, so those columns can be
// empty without failing the decode.
Result<IntegrityRow> decode_integrity_row(const SqliteStatement& row) {
  IntegrityRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.manifest_digest_version, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.manifest_digest, row.read_blob(2));
  QV_ASSIGN_OR_RETURN(record.schema_digest_version, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.database_state, row.read_int64(4));
  QV_ASSIGN_OR_RETURN(record.committed_schema_digest, row.read_optional_blob(5));
  QV_ASSIGN_OR_RETURN(record.target_schema_digest, row.read_optional_blob(6));
  return record;
}

// Reads the same first three columns as decode_integrity_row, so a query that selects only those
// columns from quorvel_integrity gets a record without the schema-state fields.
Result<ChecksumAuthorityRow> decode_checksum_authority_row(const SqliteStatement& row) {
  ChecksumAuthorityRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.manifest_digest_version, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.manifest_digest, row.read_blob(2));
  return record;
}

// Positions 0 to 5 match the SELECT in read_routing_configuration, from singleton to
// map_generation. A stored hash_version of 2 decodes here and is refused only there.
Result<RoutingRow> decode_routing_row(const SqliteStatement& row) {
  RoutingRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.hash_version, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.key_encoding_version, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(record.bucket_algorithm_version, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.virtual_bucket_count, row.read_int64(4));
  QV_ASSIGN_OR_RETURN(record.map_generation, row.read_int64(5));
  return record;
}

// All four columns use required readers, so a value of another storage class in any of them fails
// the decode rather than leaving the default 0.
Result<SchemaCatalogRow> decode_schema_catalog_row(const SqliteStatement& row) {
  SchemaCatalogRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.identifier_encoding_version, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.schema_generation, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(record.default_database_id, row.read_int64(3));
  return record;
}

// Matches the column list of read_shard_layout. layout_id comes back as raw bytes of any length,
// and read_shard_layout rejects any size other than its fixed identifier width.
Result<ShardLayoutRow> decode_shard_layout_row(const SqliteStatement& row) {
  ShardLayoutRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.layout_id, row.read_blob(1));
  QV_ASSIGN_OR_RETURN(record.shard_application_id, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(record.shard_metadata_version, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.layout_state, row.read_int64(4));
  return record;
}

// committed_schema_digest is required here, unlike in the integrity row, where both schema digests
// are optional.
Result<TableProvisioningRow> decode_table_provisioning_row(const SqliteStatement& row) {
  TableProvisioningRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.provisioning_id, row.read_blob(1));
  QV_ASSIGN_OR_RETURN(record.digest_version, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(record.schema_digest_version, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.committed_schema_digest, row.read_blob(4));
  QV_ASSIGN_OR_RETURN(record.shard_count, row.read_int64(5));
  QV_ASSIGN_OR_RETURN(record.declaration_count, row.read_int64(6));
  QV_ASSIGN_OR_RETURN(record.next_shard, row.read_int64(7));
  return record;
}

// Columns 4, 5, 7 and 8 use the optional readers, but generated_policy at column 6 is required
// even when the generated column is empty.
Result<ProvisioningDeclarationRow> decode_provisioning_declaration_row(const SqliteStatement& row) {
  ProvisioningDeclarationRow record;
  QV_ASSIGN_OR_RETURN(record.ordinal, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.database_id, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.table_name, row.read_text(2));
  QV_ASSIGN_OR_RETURN(record.placement, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.shard_key_column, row.read_optional_text(4));
  QV_ASSIGN_OR_RETURN(record.shard_key_type, row.read_optional_int64(5));
  QV_ASSIGN_OR_RETURN(record.generated_policy, row.read_int64(6));
  QV_ASSIGN_OR_RETURN(record.generated_column, row.read_optional_text(7));
  QV_ASSIGN_OR_RETURN(record.generated_encoding_version, row.read_optional_int64(8));
  return record;
}

// Same layout as a provisioning declaration, except that column 0 is table_id and policy at column
// 6 is optional, so a row with every generated-ID column empty still decodes.
Result<TableCatalogRow> decode_table_catalog_row(const SqliteStatement& row) {
  TableCatalogRow record;
  QV_ASSIGN_OR_RETURN(record.table_id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.database_id, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.table_name, row.read_text(2));
  QV_ASSIGN_OR_RETURN(record.placement, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.shard_key_column, row.read_optional_text(4));
  QV_ASSIGN_OR_RETURN(record.shard_key_type, row.read_optional_int64(5));
  QV_ASSIGN_OR_RETURN(record.policy, row.read_optional_int64(6));
  QV_ASSIGN_OR_RETURN(record.generated_column, row.read_optional_text(7));
  QV_ASSIGN_OR_RETURN(record.encoding_version, row.read_optional_int64(8));
  return record;
}

// The three last_* columns are optional independently; nothing here checks that they are all
// present or all absent together.
Result<HiloLeaseRow> decode_hilo_lease_row(const SqliteStatement& row) {
  HiloLeaseRow record;
  QV_ASSIGN_OR_RETURN(record.table_id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.block_size, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.next_sequence, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(record.fence_token, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.last_owner_id, row.read_optional_blob(4));
  QV_ASSIGN_OR_RETURN(record.last_first_sequence, row.read_optional_int64(5));
  QV_ASSIGN_OR_RETURN(record.last_last_sequence, row.read_optional_int64(6));
  return record;
}

// The widest decoder has seventeen columns: indices 0 to 13 are required and 14 to 16 optional.
// Inserting a column into the SELECT means renumbering every later read.
Result<GeneratedTableDdlRow> decode_generated_table_ddl_row(const SqliteStatement& row) {
  GeneratedTableDdlRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.logical_id, row.read_blob(1));
  QV_ASSIGN_OR_RETURN(record.logical_digest_version, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(record.source_dialect, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.translation_version, row.read_int64(4));
  QV_ASSIGN_OR_RETURN(record.source_sql, row.read_text(5));
  QV_ASSIGN_OR_RETURN(record.physical_migration_id, row.read_blob(6));
  QV_ASSIGN_OR_RETURN(record.physical_sql, row.read_text(7));
  QV_ASSIGN_OR_RETURN(record.database_id, row.read_int64(8));
  QV_ASSIGN_OR_RETURN(record.table_name, row.read_text(9));
  QV_ASSIGN_OR_RETURN(record.generated_column, row.read_text(10));
  QV_ASSIGN_OR_RETURN(record.generated_policy, row.read_int64(11));
  QV_ASSIGN_OR_RETURN(record.generated_encoding_version, row.read_int64(12));
  QV_ASSIGN_OR_RETURN(record.lifecycle_state, row.read_int64(13));
  QV_ASSIGN_OR_RETURN(record.provisioning_id, row.read_optional_blob(14));
  QV_ASSIGN_OR_RETURN(record.provisioning_schema_digest, row.read_optional_blob(15));
  QV_ASSIGN_OR_RETURN(record.table_id, row.read_optional_int64(16));
  return record;
}

// next_shard and migration_state are kept as raw integers, so a negative next_shard or one past
// shard_count still decodes successfully.
Result<SchemaMigrationRow> decode_schema_migration_row(const SqliteStatement& row) {
  SchemaMigrationRow record;
  QV_ASSIGN_OR_RETURN(record.target_generation, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.source_generation, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.migration_id, row.read_blob(2));
  QV_ASSIGN_OR_RETURN(record.digest_version, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(record.sql_text, row.read_text(4));
  QV_ASSIGN_OR_RETURN(record.shard_count, row.read_int64(5));
  QV_ASSIGN_OR_RETURN(record.migration_state, row.read_int64(6));
  QV_ASSIGN_OR_RETURN(record.next_shard, row.read_int64(7));
  return record;
}

// Only column 0 is read, so any further columns the query selects are ignored.
Result<DowngradeFenceRow> decode_downgrade_fence_row(const SqliteStatement& row) {
  DowngradeFenceRow record;
  QV_ASSIGN_OR_RETURN(record.requires_manifest_version, row.read_int64(0));
  return record;
}

// Column 1 stays int64, so a stored count such as 70000 reaches the range check in
// read_manifest_configuration instead of wrapping.
Result<ManifestConfigurationRow> decode_manifest_configuration_row(const SqliteStatement& row) {
  ManifestConfigurationRow record;
  QV_ASSIGN_OR_RETURN(record.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.shard_count, row.read_int64(1));
  return record;
}

// lifecycle_state is TEXT, unlike the integer states elsewhere; read_physical_shards compares it
// with the literal "active".
Result<PhysicalShardRow> decode_physical_shard_row(const SqliteStatement& row) {
  PhysicalShardRow record;
  QV_ASSIGN_OR_RETURN(record.shard_id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.lifecycle_state, row.read_text(1));
  return record;
}

// physical_shard_id stays int64 here; read_virtual_bucket_map narrows it only after fits_u16
// succeeds.
Result<VirtualBucketRow> decode_virtual_bucket_row(const SqliteStatement& row) {
  VirtualBucketRow record;
  QV_ASSIGN_OR_RETURN(record.bucket_id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.physical_shard_id, row.read_int64(1));
  return record;
}

Result<LogicalDatabaseRow> decode_logical_database_row(const SqliteStatement& row) {
  LogicalDatabaseRow record;
  QV_ASSIGN_OR_RETURN(record.database_id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.database_name, row.read_text(1));
  return record;
}

Result<GeneratedIdActivationRow> decode_generated_id_activation_row(const SqliteStatement& row) {
  GeneratedIdActivationRow record;
  QV_ASSIGN_OR_RETURN(record.table_id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.policy, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.activation_state, row.read_int64(2));
  return record;
}

Result<AllocationOwnerRow> decode_allocation_owner_row(const SqliteStatement& row) {
  AllocationOwnerRow record;
  QV_ASSIGN_OR_RETURN(record.owner_slot, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(record.physical_shard_id, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(record.owner_state, row.read_int64(2));
  return record;
}

}  // namespace quorvel
