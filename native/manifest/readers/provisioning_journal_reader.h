// Readers of the table-provisioning journal (versions 10 to 12): the singleton journal row
// and its declaration rows, checked against the manifest's shard count, integrity metadata,
// active migration and catalog. They read inside the caller's transaction and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/table_declaration.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// The journal of the provisioning in progress, or none.
Result<std::optional<TableProvisioningJournal>> read_table_provisioning_journal(
    SqliteConnection& connection, std::uint32_t schema_version, std::uint16_t shard_count,
    const std::optional<LogicalCatalog>& catalog,
    const std::optional<SchemaMigrationRecord>& active_migration,
    const std::optional<IntegrityMetadata>& integrity);

// The `declaration_count` declarations in ordinal (and canonical) order.
Result<std::vector<TableDeclaration>> read_table_provisioning_declarations(SqliteConnection& connection,
                                                                          std::uint32_t schema_version,
                                                                          std::int64_t declaration_count);

}  // namespace quorvel
