// The manifest transitions of a retained generated-table DDL bridge: Requested to Provisioning
// once its physical migration is complete, and Provisioning to Complete in the same transaction
// that finalizes its table provisioning. Each is one "BEGIN IMMEDIATE" transaction whose
// compare-and-set UPDATE names the expected old state; a repeated transition writes nothing.
// One thread per manifest connection; no state between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/table_declaration.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// The retained bridge is the request described by the other arguments; else FailedPrecondition
// "a different generated-table DDL bridge request is already retained".
Status check_generated_table_ddl_request(const GeneratedTableDdlBridge& retained, std::uint8_t source_dialect,
                                         std::string_view source_sql, std::string_view physical_sql,
                                         const TableDeclaration& declaration);

// Requested -> Provisioning, fixing the provisioning identity under the committed schema
// checksum. Returns the bridge as stored afterwards (unchanged when already past Requested).
Result<GeneratedTableDdlBridge> mark_generated_table_ddl_provisioning(SqliteConnection& connection,
                                                                      std::uint16_t shard_count,
                                                                      const GeneratedTableDdlBridge& request);

struct CompletedGeneratedTableDdl {
  ManifestCatalog catalog;
  GeneratedTableDdlBridge bridge;
};

// Provisioning -> Complete together with the finalization of `journal`, the bridge's own
// provisioning. An already Complete bridge returns the current catalog without writing.
Result<CompletedGeneratedTableDdl> complete_generated_table_ddl(SqliteConnection& connection,
                                                                std::uint16_t shard_count,
                                                                const GeneratedTableDdlBridge& request,
                                                                const TableProvisioningJournal& journal);

// The first table with the declaration's database id and name, or null.
const TableCatalogEntry* find_catalog_table(std::span<const TableCatalogEntry> tables,
                                            const TableDeclaration& declaration) noexcept;

}  // namespace quorvel
