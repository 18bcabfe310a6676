/*
 * Validates the logical catalog of a manifest from version 4 on. catalog_validation_profile maps a
 * schema version to the tables and features it uses, and validate_logical_catalog applies that
 * profile. It first checks the object inventory, the shard catalog and the table shapes. Then it
 * reads the schema catalog, the logical databases and the table catalog in that order, because
 * each result feeds the next: the default database id checks the databases, and the databases
 * check each table's reference. Foreign keys are checked last, and the parts are assembled into a
 * ValidatedManifest.
 */
#include "manifest/readers/logical_catalog_reader.h"

#include <algorithm>
#include <string>

#include "manifest/errors.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/format/tables.h"
#include "manifest/open/validators.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"
#include "manifest/readers/shard_catalog_readers.h"

namespace quorvel {
namespace {

// The largest value of a signed 32-bit integer.
constexpr std::int64_t kMaxSchemaGeneration = 2147483647;
constexpr std::int64_t kMaxLogicalDatabases = 64;
constexpr std::int64_t kMaxCatalogTables = 4096;

std::string table_label(std::int64_t table_id) { return "table " + std::to_string(table_id); }

// Positive ids only: zero and negative values have their own messages.
Status check_positive_id(std::int64_t id, std::string_view zero_message,
                         std::string_view negative_message) {
  // Both branches are DataCorruption. A negative id uses manifest_error with the out-of-range
  // message, and zero uses the not-positive message.
  if (id < 0) return manifest_error(ErrorKind::DataCorruption, negative_message);
  if (id == 0) return EngineError::data_corruption(std::string(zero_message));
  return ok_status();
}

// Decodes the stored placement columns of one table; `label` names it in messages.
Result<TablePlacement> decode_table_placement(const std::string& label, std::int64_t placement,
                                              const std::optional<std::string>& shard_key_column,
                                              std::optional<std::int64_t> shard_key_type) {
  // The shard-key column and type must both be present or both be absent. Having only one of them
  // makes both flags false and ends in the inconsistent-metadata error below.
  const bool key_present = shard_key_column.has_value() && shard_key_type.has_value();
  const bool key_absent = !shard_key_column.has_value() && !shard_key_type.has_value();
  // Code 1 is sharded and needs a key. Codes 2 and 3 are global and catalog and need no key. A
  // stored key type of 1 to 3 becomes a ShardKeyType by subtracting 1, so a stored 1 gives
  // enumerator value 0.
  switch (placement) {
    case 1:
      if (!key_present) break;
      if (!is_catalog_identifier(*shard_key_column)) {
        return EngineError::data_corruption(label + " has an invalid shard-key column");
      }
      if (*shard_key_type < 1 || *shard_key_type > 3) {
        return unsupported_shard_key_type_error(label, *shard_key_type);
      }
      return TablePlacement::sharded(*shard_key_column, static_cast<ShardKeyType>(*shard_key_type - 1));
    case 2:
    case 3:
      if (!key_absent) break;
      return placement == 2 ? TablePlacement::global() : TablePlacement::catalog();
    default:
      return EngineError::data_corruption(label + " has unsupported placement code " +
                                          std::to_string(placement));
  }
  // Reached only through the breaks above, when the key columns do not suit the placement code.
  return EngineError::data_corruption(label + " has inconsistent placement and shard-key metadata");
}

}  // namespace

CatalogValidationProfile catalog_validation_profile(std::uint32_t schema_version) {
  // A version with no logical catalog is a caller error, so it throws InvariantFailure instead of
  // returning a Result error.
  if (schema_version < 4 || schema_version > kCurrentManifestVersion) {
    throw InvariantFailure("no logical catalog at manifest schema version " +
                           std::to_string(schema_version));
  }
  CatalogValidationProfile profile;
  profile.schema_version = schema_version;
  profile.fence = &downgrade_fence_table(schema_version);
  profile.expected_objects = expected_manifest_objects(schema_version);
  // Versions 4 and 5 use the older schema-catalog shape. Generations are allowed from version 6,
  // and generated-ID metadata exists from version 9.
  profile.schema_catalog = schema_version < 6 ? &kSchemaCatalogV4Table : &kSchemaCatalogTable;
  profile.generations_allowed = schema_version >= 6;
  profile.generated_ids_present = schema_version >= 9;
  return profile;
}

Result<ValidatedManifest> validate_logical_catalog(SqliteConnection& connection,
                                                   std::uint16_t requested_shard_count,
                                                   const ManifestObjectInventory& inventory,
                                                   const CatalogValidationProfile& profile) {
  QV_RETURN_IF_ERROR(check_manifest_inventory(inventory, profile.expected_objects, profile.schema_version));
  QV_ASSIGN_OR_RETURN(ShardCatalog shard_catalog,
                      validate_shard_catalog(connection, requested_shard_count, profile.schema_version,
                                             *profile.fence));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kLogicalDatabasesTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, *profile.schema_catalog));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kTablesTable));
  if (profile.generated_ids_present) {
    // Version 9 uses its own generated-ID table shape, and later versions use the current one.
    QV_RETURN_IF_ERROR(check_manifest_table(
        connection, profile.schema_version == 9 ? kGeneratedIdsV9Table : kGeneratedIdsTable));
  }
  LogicalCatalog catalog;
  // The schema row must be read first because its default database id is needed to validate the
  // databases, which the table catalog then needs.
  QV_ASSIGN_OR_RETURN(catalog.schema, read_schema_catalog(connection, profile.generations_allowed));
  QV_ASSIGN_OR_RETURN(catalog.databases,
                      read_logical_databases(connection, catalog.schema.default_database_id));
  QV_ASSIGN_OR_RETURN(catalog.tables,
                      read_table_catalog(connection, catalog.databases, profile.generated_ids_present,
                                         profile.schema_version));
  // Foreign keys are checked only after every row has been decoded and validated.
  QV_RETURN_IF_ERROR(check_manifest_foreign_keys(connection));

  ValidatedManifest manifest;
  // The shard count is copied before shard_catalog is moved into the manifest.
  manifest.shard_count = shard_catalog.shard_count;
  manifest.routing_catalog = std::move(shard_catalog);
  manifest.logical_catalog = std::move(catalog);
  return manifest;
}

Result<SchemaCatalogConfiguration> read_schema_catalog(SqliteConnection& connection,
                                                       bool generations_allowed) {
  QV_ASSIGN_OR_RETURN(
      std::vector<SchemaCatalogRow> rows,
      read_manifest_rows(connection,
                         "SELECT singleton, identifier_encoding_version, schema_generation, "
                         "default_database_id FROM quorvel_schema_catalog ORDER BY singleton LIMIT 3",
                         decode_schema_catalog_row, "failed to read schema catalog configuration"));
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return EngineError::data_corruption("schema catalog configuration must contain exactly its singleton row");
  }
  const SchemaCatalogRow& row = rows[0];
  if (row.identifier_encoding_version != 1) {
    return EngineError::data_corruption("manifest has unsupported identifier-encoding version " +
                                        std::to_string(row.identifier_encoding_version));
  }
  if (row.schema_generation < 0) {
    return manifest_error(ErrorKind::DataCorruption, "schema generation is outside the supported numeric range");
  }
  // Before version 6 the generation must be 0. From version 6 it may range up to
  // kMaxSchemaGeneration. Negative values were already rejected with the range message.
  if (generations_allowed ? row.schema_generation > kMaxSchemaGeneration : row.schema_generation != 0) {
    return EngineError::data_corruption("manifest has unsupported schema generation " +
                                        std::to_string(row.schema_generation));
  }
  if (row.default_database_id < 0) {
    return manifest_error(ErrorKind::DataCorruption,
                          "default logical database ID is outside the supported numeric range");
  }
  // A negative id and any positive id other than 1 produce different messages. Only 1 is accepted.
  if (row.default_database_id != 1) {
    return EngineError::data_corruption("manifest has unsupported default logical database ID " +
                                        std::to_string(row.default_database_id));
  }
  return SchemaCatalogConfiguration{static_cast<std::uint64_t>(row.schema_generation),
                                    row.default_database_id, 1};
}

Result<std::vector<LogicalDatabase>> read_logical_databases(SqliteConnection& connection,
                                                            std::int64_t default_database_id) {
  // Binds LIMIT to 65, one past the cap, so an over-full catalog is detected instead of being cut
  // short.
  const SqliteBinding limit[] = {std::int64_t{kMaxLogicalDatabases + 1}};
  QV_ASSIGN_OR_RETURN(
      std::vector<LogicalDatabaseRow> rows,
      read_manifest_rows(connection,
                         "SELECT database_id, database_name FROM quorvel_logical_databases "
                         "ORDER BY database_id LIMIT ?1",
                         limit, decode_logical_database_row, "failed to read logical database catalog"));
  if (rows.empty() || rows.size() > kMaxLogicalDatabases) {
    return EngineError::data_corruption("logical database catalog must contain between 1 and 64 rows");
  }
  std::vector<LogicalDatabase> databases;
  databases.reserve(rows.size());
  for (LogicalDatabaseRow& row : rows) {
    QV_RETURN_IF_ERROR(check_positive_id(row.database_id, kDatabaseIdNotPositive, kDatabaseIdOutOfRange));
    if (!is_catalog_identifier(row.database_name)) {
      return EngineError::data_corruption("logical database " + std::to_string(row.database_id) +
                                          " has an invalid catalog name");
    }
    databases.push_back(LogicalDatabase{row.database_id, std::move(row.database_name)});
  }
  // The configured default id must be among the rows, and that database must be named "default".
  const auto fallback = std::find_if(databases.begin(), databases.end(), [&](const LogicalDatabase& d) {
    return d.database_id == default_database_id;
  });
  if (fallback == databases.end()) {
    return EngineError::data_corruption("logical database catalog is missing its configured default");
  }
  if (fallback->database_name != "default") {
    return EngineError::data_corruption("default logical database must be named default");
  }
  return databases;
}

Result<std::vector<TableCatalogEntry>> read_table_catalog(SqliteConnection& connection,
                                                          std::span<const LogicalDatabase> databases,
                                                          bool generated_ids_present,
                                                          std::uint32_t schema_version) {
  const SqliteBinding limit[] = {std::int64_t{kMaxCatalogTables + 1}};
  // The LEFT JOIN yields a NULL policy for a table that has no generated-ID row, and
  // check_table_generated_id rejects that. Before version 9 the query supplies policy 0 and NULLs,
  // so the same decoder and checks apply.
  const std::string_view sql =
      generated_ids_present
          ? "SELECT tables.table_id, tables.database_id, tables.table_name, tables.placement, "
            "tables.shard_key_column, tables.shard_key_type, generated.policy, "
            "generated.generated_column, generated.encoding_version FROM quorvel_tables AS tables "
            "LEFT JOIN quorvel_generated_ids AS generated ON generated.table_id = tables.table_id "
            "ORDER BY tables.database_id, tables.table_name, tables.table_id LIMIT ?1"
          : "SELECT table_id, database_id, table_name, placement, shard_key_column, shard_key_type, "
            "0 AS policy, NULL AS generated_column, NULL AS encoding_version FROM quorvel_tables "
            "ORDER BY database_id, table_name, table_id LIMIT ?1";
  QV_ASSIGN_OR_RETURN(std::vector<TableCatalogRow> rows,
                      read_manifest_rows(connection, sql, limit, decode_table_catalog_row,
                                         "failed to read table metadata catalog"));
  // The LIMIT binding is 4097, so reaching this check means the table exceeds its cap.
  if (rows.size() > kMaxCatalogTables) {
    return EngineError::data_corruption("table metadata catalog exceeds its 4096-row limit");
  }
  std::vector<TableCatalogEntry> tables;
  tables.reserve(rows.size());
  for (TableCatalogRow& row : rows) {
    QV_RETURN_IF_ERROR(check_positive_id(row.table_id, kTableIdNotPositive, kTableIdOutOfRange));
    QV_RETURN_IF_ERROR(check_positive_id(row.database_id, kDatabaseIdNotPositive, kDatabaseIdOutOfRange));
    const std::string label = table_label(row.table_id);
    // Each table must belong to one of the databases read just before.
    if (find_logical_database(databases, row.database_id) == nullptr) {
      return EngineError::data_corruption(label + " references unknown logical database " +
                                          std::to_string(row.database_id));
    }
    if (!is_catalog_identifier(row.table_name)) {
      return EngineError::data_corruption(label + " has an invalid catalog name");
    }
    QV_ASSIGN_OR_RETURN(TablePlacement placement,
                        decode_table_placement(label, row.placement, row.shard_key_column, row.shard_key_type));
    QV_ASSIGN_OR_RETURN(GeneratedIdPart generated,
                        check_table_generated_id(static_cast<std::uint64_t>(row.table_id), placement,
                                                 schema_version, row.policy, row.generated_column,
                                                 row.encoding_version));
    tables.push_back(TableCatalogEntry{row.table_id, row.database_id, std::move(row.table_name),
                                       std::move(placement), generated.policy, std::move(generated.column)});
  }
  return tables;
}

EngineError inconsistent_generated_id_error(std::uint64_t table_id) {
  return EngineError::data_corruption("table " + std::to_string(table_id) +
                                      " has inconsistent generated-ID policy metadata");
}

Result<GeneratedIdPart> check_table_generated_id(std::uint64_t table_id, const TablePlacement& placement,
                                                 std::uint32_t schema_version,
                                                 std::optional<std::int64_t> policy,
                                                 const std::optional<std::string>& generated_column,
                                                 std::optional<std::int64_t> encoding_version) {
  const std::string label = "table " + std::to_string(table_id);
  // A missing policy means the table had no generated-ID row, which is inconsistent.
  if (!policy.has_value()) return inconsistent_generated_id_error(table_id);
  if (*policy < 0) return EngineError::data_corruption(label + " has an invalid generated-ID policy code");
  // Policy 2 is readable only from schema version 11. Any policy above 2 is a FailedPrecondition.
  if (*policy > 2 || (*policy == 2 && schema_version < 11)) {
    return EngineError::failed_precondition(label + " uses a newer generated-ID policy");
  }
  // Policy 0 allows neither a generated column nor an encoding version.
  if (*policy == 0) {
    if (generated_column.has_value() || encoding_version.has_value()) {
      return inconsistent_generated_id_error(table_id);
    }
    return GeneratedIdPart{};
  }
  if (!generated_column.has_value() || !encoding_version.has_value()) {
    return inconsistent_generated_id_error(table_id);
  }
  if (!is_catalog_identifier(*generated_column)) {
    return EngineError::data_corruption(label + " has an invalid generated-ID column");
  }
  if (*encoding_version <= 0) {
    return EngineError::data_corruption(label + " has an invalid generated-ID encoding version");
  }
  if (*encoding_version > 1) {
    return EngineError::failed_precondition(label + " uses a newer generated-ID encoding version");
  }
  // The generated column must be the Int64 shard key of a sharded table. For example, a table
  // sharded on an Int64 column "id" may generate only "id".
  if (!placement.is_sharded() || placement.shard_key_type != ShardKeyType::Int64 ||
      placement.shard_key_column != *generated_column) {
    return inconsistent_generated_id_error(table_id);
  }
  return GeneratedIdPart{static_cast<GeneratedIdPolicy>(*policy), *generated_column};
}

}  // namespace quorvel
