// Readers of the logical catalog (quorvel_logical_databases, quorvel_schema_catalog,
// quorvel_tables and, from version 9, quorvel_generated_ids) and validate_logical_catalog,
// the common body of the validators of versions 4 to 12. All read inside the caller's
// transaction and keep no state; the LogicalCatalog they build is immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/format/structure.h"
#include "manifest/format/table_form.h"
#include "manifest/table_declaration.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// What one schema version (4 to 12) expects of the logical catalog.
struct CatalogValidationProfile {
  std::uint32_t schema_version = 0;
  const ManifestTableForm* fence = nullptr;           // quorvel_metadata of this version
  std::span<const ExpectedObject> expected_objects;   // the version's object inventory
  const ManifestTableForm* schema_catalog = nullptr;  // quorvel_schema_catalog form
  bool generations_allowed = false;                   // schema generation may exceed 0
  bool generated_ids_present = false;                 // quorvel_generated_ids is joined
};

// The profile of `schema_version` (4 to 12); InvariantFailure outside that range.
CatalogValidationProfile catalog_validation_profile(std::uint32_t schema_version);

// Inventory, shard catalog, catalog tables' structure, their rows, then the foreign keys.
// Returns a ValidatedManifest with the shard count, routing catalog and logical catalog.
Result<ValidatedManifest> validate_logical_catalog(SqliteConnection& connection,
                                                   std::uint16_t requested_shard_count,
                                                   const ManifestObjectInventory& inventory,
                                                   const CatalogValidationProfile& profile);

Result<SchemaCatalogConfiguration> read_schema_catalog(SqliteConnection& connection,
                                                       bool generations_allowed);

// Databases in ascending id, holding `default_database_id` named "default".
Result<std::vector<LogicalDatabase>> read_logical_databases(SqliteConnection& connection,
                                                            std::int64_t default_database_id);

// Tables in (database id, name bytes, table id) order.
Result<std::vector<TableCatalogEntry>> read_table_catalog(SqliteConnection& connection,
                                                          std::span<const LogicalDatabase> databases,
                                                          bool generated_ids_present,
                                                          std::uint32_t schema_version);

// The generated-ID policy of one table (or declaration, labelled `table_id` in messages)
// from its stored policy, column and encoding version.
Result<GeneratedIdPart> check_table_generated_id(std::uint64_t table_id, const TablePlacement& placement,
                                                 std::uint32_t schema_version,
                                                 std::optional<std::int64_t> policy,
                                                 const std::optional<std::string>& generated_column,
                                                 std::optional<std::int64_t> encoding_version);

// DataCorruption "table {t} has inconsistent generated-ID policy metadata".
EngineError inconsistent_generated_id_error(std::uint64_t table_id);

}  // namespace quorvel
