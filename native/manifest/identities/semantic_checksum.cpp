/*
 * Computes the manifest semantic checksum by hashing the manifest identity and then a tagged byte
 * stream for each table a checksum version covers. Each table's stream holds its name, its column
 * names and every row its spec's SELECT returns in key order. Each version is a fixed list of
 * table specs: compute_manifest_semantic_checksum picks the list and the domain string,
 * absorb_table streams one table, and hash_checksum_value writes one cell.
 * refresh_manifest_checksum reads the version stored in quorvel_integrity, recomputes the checksum
 * and writes it to manifest_digest. refresh_checksum_if_checksummed does this only for manifests
 * that carry a checksum.
 */
#include "manifest/identities/semantic_checksum.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/domains.h"
#include "manifest/errors.h"
#include "manifest/format/file_identity.h"
#include "manifest/format/tables.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {

namespace {

// One covered table: its columns (the SELECT's select-list, in order) and the SELECT whose
// ORDER BY fixes the row order of the byte stream.
struct ChecksumTableSpec {
  // This name is written into the stream; the query uses its own table name inside the select
  // text.
  std::string_view table;
  // Must list the SELECT's columns in the same order and count. absorb_table reads exactly this
  // many cells per row, and a shorter select-list fails as a column-index error.
  std::span<const std::string_view> columns;
  // Its ORDER BY must give a total order, since rows are hashed in the order SQLite returns them.
  std::string_view select;
};

constexpr std::string_view kManifestColumns[] = {"singleton", "shard_count"};
constexpr std::string_view kMetadataColumns[] = {"requires_manifest_version"};
constexpr std::string_view kRoutingColumns[] = {"singleton", "hash_version", "key_encoding_version",
                                                "bucket_algorithm_version", "virtual_bucket_count",
                                                "map_generation"};
constexpr std::string_view kShardColumns[] = {"shard_id", "lifecycle_state"};
constexpr std::string_view kBucketColumns[] = {"bucket_id", "physical_shard_id"};
constexpr std::string_view kDatabaseColumns[] = {"database_id", "database_name"};
constexpr std::string_view kSchemaCatalogColumns[] = {"singleton", "identifier_encoding_version",
                                                      "schema_generation", "default_database_id"};
constexpr std::string_view kTablesColumns[] = {"table_id", "database_id", "table_name",
                                               "placement", "shard_key_column", "shard_key_type"};
constexpr std::string_view kLayoutColumns[] = {"singleton", "layout_id", "shard_application_id",
                                               "shard_metadata_version", "layout_state"};
constexpr std::string_view kMigrationColumns[] = {"target_generation", "source_generation",
                                                  "migration_id", "digest_version", "sql_text",
                                                  "shard_count", "migration_state", "next_shard"};
// manifest_digest itself is never covered.
constexpr std::string_view kIntegrityColumns[] = {"singleton", "manifest_digest_version",
                                                  "schema_digest_version", "database_state",
                                                  "committed_schema_digest", "target_schema_digest"};
constexpr std::string_view kOwnerColumns[] = {"owner_slot", "physical_shard_id", "owner_state"};
constexpr std::string_view kGeneratedIdColumns[] = {"table_id", "policy", "generated_column",
                                                    "encoding_version", "activation_state"};
constexpr std::string_view kProvisioningColumns[] = {
    "singleton", "provisioning_id", "digest_version", "schema_digest_version",
    "committed_schema_digest", "shard_count", "declaration_count", "next_shard"};
constexpr std::string_view kDeclarationColumns[] = {
    "provisioning_singleton", "ordinal", "database_id", "table_name", "placement",
    "shard_key_column", "shard_key_type", "generated_policy", "generated_column",
    "generated_encoding_version"};
constexpr std::string_view kHiloColumns[] = {"table_id", "block_size", "next_sequence",
                                             "fence_token", "last_owner_id",
                                             "last_first_sequence", "last_last_sequence"};
constexpr std::string_view kDdlColumns[] = {
    "singleton", "logical_id", "logical_digest_version", "source_dialect", "translation_version",
    "source_sql", "physical_migration_id", "physical_sql", "database_id", "table_name",
    "generated_column", "generated_policy", "generated_encoding_version", "lifecycle_state",
    "provisioning_id", "provisioning_schema_digest", "table_id"};

constexpr ChecksumTableSpec kManifestSpec{
    "quorvel_manifest", kManifestColumns,
    "SELECT singleton, shard_count FROM quorvel_manifest ORDER BY singleton"};
// quorvel_metadata has no key column in its select-list, so its rows are ordered by rowid.
constexpr ChecksumTableSpec kMetadataSpec{
    "quorvel_metadata", kMetadataColumns,
    "SELECT requires_manifest_version FROM quorvel_metadata ORDER BY rowid"};
constexpr ChecksumTableSpec kRoutingSpec{
    "quorvel_routing", kRoutingColumns,
    "SELECT singleton, hash_version, key_encoding_version, bucket_algorithm_version, "
    "virtual_bucket_count, map_generation FROM quorvel_routing ORDER BY singleton"};
constexpr ChecksumTableSpec kShardsSpec{
    "quorvel_physical_shards", kShardColumns,
    "SELECT shard_id, lifecycle_state FROM quorvel_physical_shards ORDER BY shard_id"};
constexpr ChecksumTableSpec kBucketsSpec{
    "quorvel_virtual_buckets", kBucketColumns,
    "SELECT bucket_id, physical_shard_id FROM quorvel_virtual_buckets ORDER BY bucket_id"};
constexpr ChecksumTableSpec kDatabasesSpec{
    "quorvel_logical_databases", kDatabaseColumns,
    "SELECT database_id, database_name FROM quorvel_logical_databases ORDER BY database_id"};
constexpr ChecksumTableSpec kSchemaCatalogSpec{
    "quorvel_schema_catalog", kSchemaCatalogColumns,
    "SELECT singleton, identifier_encoding_version, schema_generation, default_database_id "
    "FROM quorvel_schema_catalog ORDER BY singleton"};
constexpr ChecksumTableSpec kTablesSpec{
    "quorvel_tables", kTablesColumns,
    "SELECT table_id, database_id, table_name, placement, shard_key_column, shard_key_type "
    "FROM quorvel_tables ORDER BY table_id"};
constexpr ChecksumTableSpec kLayoutSpec{
    "quorvel_shard_layout", kLayoutColumns,
    "SELECT singleton, layout_id, shard_application_id, shard_metadata_version, layout_state "
    "FROM quorvel_shard_layout ORDER BY singleton"};
constexpr ChecksumTableSpec kMigrationsSpec{
    "quorvel_schema_migrations", kMigrationColumns,
    "SELECT target_generation, source_generation, migration_id, digest_version, sql_text, "
    "shard_count, migration_state, next_shard FROM quorvel_schema_migrations "
    "ORDER BY target_generation"};
// manifest_digest is left out because refresh_manifest_checksum stores the result there; covering
// it would make the checksum depend on its own previous value.
constexpr ChecksumTableSpec kIntegritySpec{
    "quorvel_integrity", kIntegrityColumns,
    "SELECT singleton, manifest_digest_version, schema_digest_version, database_state, "
    "committed_schema_digest, target_schema_digest FROM quorvel_integrity ORDER BY singleton"};
// Takes only the first two owner columns, without owner_state. Only the version-2 list uses this
// spec.
constexpr ChecksumTableSpec kOwnersV9Spec{
    "quorvel_allocation_owners", std::span<const std::string_view>(kOwnerColumns).first<2>(),
    "SELECT owner_slot, physical_shard_id FROM quorvel_allocation_owners ORDER BY owner_slot"};
constexpr ChecksumTableSpec kOwnersSpec{
    "quorvel_allocation_owners", kOwnerColumns,
    "SELECT owner_slot, physical_shard_id, owner_state FROM quorvel_allocation_owners "
    "ORDER BY owner_slot"};
// Likewise takes the first four generated-id columns, without activation_state, and only the
// version-2 list uses it.
constexpr ChecksumTableSpec kGeneratedIdsV9Spec{
    "quorvel_generated_ids", std::span<const std::string_view>(kGeneratedIdColumns).first<4>(),
    "SELECT table_id, policy, generated_column, encoding_version FROM quorvel_generated_ids "
    "ORDER BY table_id"};
constexpr ChecksumTableSpec kGeneratedIdsSpec{
    "quorvel_generated_ids", kGeneratedIdColumns,
    "SELECT table_id, policy, generated_column, encoding_version, activation_state "
    "FROM quorvel_generated_ids ORDER BY table_id"};
constexpr ChecksumTableSpec kProvisioningSpec{
    "quorvel_table_provisioning", kProvisioningColumns,
    "SELECT singleton, provisioning_id, digest_version, schema_digest_version, "
    "committed_schema_digest, shard_count, declaration_count, next_shard "
    "FROM quorvel_table_provisioning ORDER BY singleton"};
// Ordered on both columns so declarations keep their ordinal order within each provisioning row.
constexpr ChecksumTableSpec kDeclarationsSpec{
    "quorvel_table_provisioning_declarations", kDeclarationColumns,
    "SELECT provisioning_singleton, ordinal, database_id, table_name, placement, "
    "shard_key_column, shard_key_type, generated_policy, generated_column, "
    "generated_encoding_version FROM quorvel_table_provisioning_declarations "
    "ORDER BY provisioning_singleton, ordinal"};
constexpr ChecksumTableSpec kHiloSpec{
    "quorvel_hilo_leases", kHiloColumns,
    "SELECT table_id, block_size, next_sequence, fence_token, last_owner_id, "
    "last_first_sequence, last_last_sequence FROM quorvel_hilo_leases ORDER BY table_id"};
constexpr ChecksumTableSpec kDdlSpec{
    "quorvel_generated_table_ddl", kDdlColumns,
    "SELECT singleton, logical_id, logical_digest_version, source_dialect, translation_version, "
    "source_sql, physical_migration_id, physical_sql, database_id, table_name, generated_column, "
    "generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
    "provisioning_schema_digest, table_id FROM quorvel_generated_table_ddl ORDER BY singleton"};

// The base records in order, with each version's extra records placed after
// quorvel_physical_shards and after quorvel_tables.
constexpr const ChecksumTableSpec* kVersion1[] = {
    &kManifestSpec, &kMetadataSpec, &kRoutingSpec, &kShardsSpec, &kBucketsSpec, &kDatabasesSpec,
    &kSchemaCatalogSpec, &kTablesSpec, &kLayoutSpec, &kMigrationsSpec, &kIntegritySpec};
// Version 2 adds the owners after the shards and the generated ids after the tables, both in their
// reduced forms.
constexpr const ChecksumTableSpec* kVersion2[] = {
    &kManifestSpec, &kMetadataSpec, &kRoutingSpec, &kShardsSpec, &kOwnersV9Spec, &kBucketsSpec,
    &kDatabasesSpec, &kSchemaCatalogSpec, &kTablesSpec, &kGeneratedIdsV9Spec, &kLayoutSpec,
    &kMigrationsSpec, &kIntegritySpec};
// Version 3 switches to the full owner and generated-id specs and adds provisioning and its
// declarations after the generated ids.
constexpr const ChecksumTableSpec* kVersion3[] = {
    &kManifestSpec, &kMetadataSpec, &kRoutingSpec, &kShardsSpec, &kOwnersSpec, &kBucketsSpec,
    &kDatabasesSpec, &kSchemaCatalogSpec, &kTablesSpec, &kGeneratedIdsSpec, &kProvisioningSpec,
    &kDeclarationsSpec, &kLayoutSpec, &kMigrationsSpec, &kIntegritySpec};
// Version 4 inserts the hilo leases between the generated ids and provisioning.
constexpr const ChecksumTableSpec* kVersion4[] = {
    &kManifestSpec, &kMetadataSpec, &kRoutingSpec, &kShardsSpec, &kOwnersSpec, &kBucketsSpec,
    &kDatabasesSpec, &kSchemaCatalogSpec, &kTablesSpec, &kGeneratedIdsSpec, &kHiloSpec,
    &kProvisioningSpec, &kDeclarationsSpec, &kLayoutSpec, &kMigrationsSpec, &kIntegritySpec};
// Version 5 inserts the generated-table DDL row between the generated ids and the hilo leases.
constexpr const ChecksumTableSpec* kVersion5[] = {
    &kManifestSpec, &kMetadataSpec, &kRoutingSpec, &kShardsSpec, &kOwnersSpec, &kBucketsSpec,
    &kDatabasesSpec, &kSchemaCatalogSpec, &kTablesSpec, &kGeneratedIdsSpec, &kDdlSpec, &kHiloSpec,
    &kProvisioningSpec, &kDeclarationsSpec, &kLayoutSpec, &kMigrationsSpec, &kIntegritySpec};

// Any version other than 1 to 4 falls to the version-5 list, including 0 and values above 5.
// Callers must range-check first, as compute_manifest_semantic_checksum does.
std::span<const ChecksumTableSpec* const> records_of_version(std::uint32_t version) {
  switch (version) {
    case 1: return kVersion1;
    case 2: return kVersion2;
    case 3: return kVersion3;
    case 4: return kVersion4;
    default: return kVersion5;
  }
}

// Indexed by checksum version minus one, so version 1 uses kDomains[0]; its five entries line up
// with kMaxManifestChecksumVersion.
constexpr std::string_view kDomains[] = {
    domains::kManifestSemanticRootV1, domains::kManifestSemanticRootV2,
    domains::kManifestSemanticRootV3, domains::kManifestSemanticRootV4,
    domains::kManifestSemanticRootV5};

// A tag precedes each cell, so NULL, the integer 0, an empty text and an empty blob all produce
// different bytes.
constexpr std::uint8_t kNullTag = 0x00;
constexpr std::uint8_t kIntegerTag = 0x01;
constexpr std::uint8_t kTextTag = 0x02;
constexpr std::uint8_t kBlobTag = 0x03;
// The structure markers differ from every value tag, so a row start or table end can never be read
// as the start of a cell.
constexpr std::uint8_t kTableStart = 0x10;
constexpr std::uint8_t kRowStart = 0x11;
constexpr std::uint8_t kTableEnd = 0x12;
constexpr std::uint8_t kStreamEnd = 0xFF;

void absorb_byte(Blake3Hasher& hasher, std::uint8_t byte) {
  hasher.update(std::span<const std::uint8_t>(&byte, 1));
}

// Writes the value little-endian in eight bytes, whatever the host byte order: 0x0102 goes in as
// 02 01 00 00 00 00 00 00.
void absorb_u64(Blake3Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

// The length prefix makes adjacent names unambiguous: "ab" then "c" hashes differently from "a"
// then "bc".
void absorb_name(Blake3Hasher& hasher, std::string_view name) {
  absorb_u64(hasher, name.size());
  hasher.update(name);
}

// The two's-complement bits go in unchanged, so -1 becomes eight 0xFF bytes after the tag.
void absorb_integer(Blake3Hasher& hasher, std::int64_t value) {
  absorb_byte(hasher, kIntegerTag);
  absorb_u64(hasher, static_cast<std::uint64_t>(value));
}

// Writes a header (marker, name, column count, column names), then a row marker and every cell for
// each row, then the end marker. The header depends only on the spec, so an empty table still
// contributes its header and end marker.
Status absorb_table(SqliteConnection& connection, Blake3Hasher& hasher, const ChecksumTableSpec& spec) {
  absorb_byte(hasher, kTableStart);
  absorb_name(hasher, spec.table);
  absorb_u64(hasher, spec.columns.size());
  for (std::string_view column : spec.columns) absorb_name(hasher, column);

  // Prepare, parameter-check and step failures are wrapped with a read-context message. On any
  // error, compute_manifest_semantic_checksum returns without finalizing the partly fed hasher.
  QV_ASSIGN_OR_RETURN(SqliteStatement statement,
                      with_read_context(connection.prepare(spec.select),
                                        "failed to prepare manifest semantic checksum"));
  // The spec SELECTs take no bindings, and this check rejects a statement that expects any.
  QV_RETURN_IF_ERROR(with_read_context(statement.require_no_parameters(),
                                       "failed to read manifest semantic checksum"));
  // The width comes from the spec rather than the statement, so the spec's column list decides how
  // many cells each row contributes.
  const int width = static_cast<int>(spec.columns.size());
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, with_read_context(statement.step(),
                                                    "failed to read manifest semantic checksum"));
    // step yields false once the rows run out.
    if (!row) break;
    absorb_byte(hasher, kRowStart);
    for (int column = 0; column < width; ++column) {
      QV_RETURN_IF_ERROR(hash_checksum_value(hasher, statement, column));
    }
  }
  absorb_byte(hasher, kTableEnd);
  return ok_status();
}

// Both statements address the single integrity row, singleton = 1.
constexpr std::string_view kReadVersionSql =
    "SELECT manifest_digest_version FROM quorvel_integrity WHERE singleton = 1";
constexpr std::string_view kStoreDigestSql =
    "UPDATE quorvel_integrity SET manifest_digest = ?1 WHERE singleton = 1";

// A missing integrity row is reported as a no-rows access failure rather than as an empty
// optional.
Result<std::int64_t> read_stored_checksum_version(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kReadVersionSql));
  QV_ASSIGN_OR_RETURN(std::optional<std::int64_t> version,
                      run_single_row_query(statement, {}, decode_integer_column));
  if (!version.has_value()) return statement.fail(SqliteAccessError::no_rows());
  return *version;
}

}  // namespace

Status hash_checksum_value(Blake3Hasher& hasher, const SqliteStatement& statement, int column) {
  // Checked before the storage class is read, so an out-of-range column fails as a decode error
  // instead of reading past the row.
  if (column < 0 || column >= statement.column_count()) {
    return manifest_read_error(statement.fail(SqliteAccessError::invalid_column_index(column)),
                               "failed to decode manifest semantic checksum");
  }
  // Dispatches on SQLite's storage class of this particular value, not the declared column type,
  // so an integer stored in a TEXT column hashes as an integer.
  switch (statement.column_storage_class(column)) {
    case StorageClass::Null:
      absorb_byte(hasher, kNullTag);
      return ok_status();
    case StorageClass::Integer:
      absorb_integer(hasher, statement.column_int64(column));
      return ok_status();
    // Text gets its tag, then the same length-prefixed form as a name.
    case StorageClass::Text: {
      const std::string_view text = statement.column_text(column);
      absorb_byte(hasher, kTextTag);
      absorb_name(hasher, text);
      return ok_status();
    }
    // A blob gets its own tag and an eight-byte length, then its bytes.
    case StorageClass::Blob: {
      const std::span<const std::uint8_t> blob = statement.column_blob(column);
      absorb_byte(hasher, kBlobTag);
      absorb_u64(hasher, blob.size());
      hasher.update(blob);
      return ok_status();
    }
    // REAL has no encoding here, so it falls through to the DataCorruption return below.
    case StorageClass::Real:
      break;
  }
  return EngineError::data_corruption("manifest semantic checksum encountered an unsupported value type");
}

Result<Digest> compute_manifest_semantic_checksum(SqliteConnection& connection,
                                                  std::uint32_t checksum_version) {
  // Version 0 is treated as corruption. A version above the maximum is a precondition failure,
  // because the manifest is newer than this build.
  if (checksum_version == 0) {
    return EngineError::data_corruption(kChecksumVersionNotPositive);
  }
  if (checksum_version > kMaxManifestChecksumVersion) {
    return EngineError::failed_precondition("manifest checksum version " +
                                            std::to_string(checksum_version) +
                                            " is newer than this Quorvel build supports");
  }
  // The identity is read first so application_id and user_version lead the stream, each behind its
  // name.
  QV_ASSIGN_OR_RETURN(ManifestIdentity identity, read_manifest_identity(connection));

  Blake3Hasher hasher;
  // The domain depends on the version, so the same rows hashed under two versions give different
  // digests.
  hasher.update_domain(kDomains[checksum_version - 1]);
  absorb_name(hasher, "application_id");
  absorb_integer(hasher, identity.application_id);
  absorb_name(hasher, "user_version");
  absorb_integer(hasher, identity.user_version);
  // Tables are hashed in the order of the version's list; reordering a list changes every digest
  // of that version.
  for (const ChecksumTableSpec* spec : records_of_version(checksum_version)) {
    QV_RETURN_IF_ERROR(absorb_table(connection, hasher, *spec));
  }
  // The end marker closes the stream after the last table.
  absorb_byte(hasher, kStreamEnd);
  return hasher.finalize();
}

Result<Digest> refresh_manifest_checksum(SqliteConnection& connection) {
  // Uses the version already stored in the manifest rather than the one derived from user_version.
  QV_ASSIGN_OR_RETURN(std::int64_t stored_version,
                      with_read_context(read_stored_checksum_version(connection),
                                        "failed to read manifest checksum version"));
  // Values of 2^32 and above would wrap in the cast, so they are rejected here. 0 passes this
  // check and is rejected by compute_manifest_semantic_checksum as corruption.
  if (stored_version < 0 || stored_version > std::int64_t{UINT32_MAX}) {
    return manifest_error(ErrorKind::DataCorruption,
                          "manifest checksum version is outside the supported numeric range");
  }
  QV_ASSIGN_OR_RETURN(Digest digest, compute_manifest_semantic_checksum(
                                         connection, static_cast<std::uint32_t>(stored_version)));
  // manifest_digest is not a covered column, so storing the digest does not change the checksum
  // just computed.
  QV_ASSIGN_OR_RETURN(SqliteStatement update, connection.prepare(kStoreDigestSql));
  QV_RETURN_IF_ERROR(update.bind_all({SqliteBinding(SqliteBlobRef{digest})}));
  QV_ASSIGN_OR_RETURN(std::int64_t changed, update.execute());
  // Zero changed rows means the singleton integrity row is gone.
  if (changed != 1) {
    return EngineError::data_corruption("manifest integrity metadata is missing its singleton row");
  }
  return digest;
}

Status refresh_checksum_if_checksummed(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(ManifestIdentity identity, read_manifest_identity(connection));
  // Mirrors checksum_version_for_schema: only a manifest with kManifestApplicationId at user
  // versions 7 to 12 carries a checksum. Any other file returns success without writing.
  if (identity.application_id != kManifestApplicationId || identity.user_version < 7 ||
      identity.user_version > 12) {
    return ok_status();
  }
  QV_ASSIGN_OR_RETURN(Digest digest, refresh_manifest_checksum(connection));
  // Only the side effect of storing the digest is needed here.
  static_cast<void>(digest);
  return ok_status();
}

}  // namespace quorvel
