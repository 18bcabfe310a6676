// Writes registered-table work into a closed root's manifest through the project's own
// writers, as an interrupted or requested registration would have left it: a provisioning
// journal, a retained DDL bridge row, shards already registered. Shared by the
// quorvel_register_tables program and the fuzz targets that start from such roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "manifest/journals/ddl_bridge_transitions.h"
#include "manifest/table_declaration.h"
#include "sqlite/sqlite_connection.h"
#include "storage/storage_root.h"

namespace quorvel::tools {

// The manifest of a root, opened and configured as the open does, and its shard count.
struct ManifestHandle {
  SqliteConnection connection;
  std::uint16_t shard_count = 0;
};

Result<ManifestHandle> open_manifest_of(const std::filesystem::path& root);

// The root's shards opened as the open does, for registering shards outside an open.
Result<StorageRoot> open_shards_of(const std::filesystem::path& root);

// Starts the journal of `declarations` and, with `root` given, registers and journals shards
// 0 to `advance` - 1.
Status journal_declarations(ManifestHandle& manifest, std::vector<TableDeclaration> declarations,
                            const std::optional<StorageRoot>& root, std::uint16_t advance);

// The Requested bridge row of `sql`, which created `table` keyed by `column` (native-range
// IDs), written and validated in one transaction.
Result<GeneratedTableDdlBridge> retain_bridge(ManifestHandle& manifest, const std::string& table,
                                              const std::string& column, const std::string& sql);

// Refreshes the manifest's semantic checksum over whatever its rows now hold.
Status resign(const std::filesystem::path& root);

}  // namespace quorvel::tools
