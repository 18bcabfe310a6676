// Structural checks of a manifest before any row is trusted: the schema-object inventory,
// the columns and CREATE text of one table, and the version-1 key/value rows. They only
// read, on the caller's manifest connection inside the caller's transaction (one snapshot);
// the connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manifest/format/table_form.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// One schema object as sqlite_schema lists it.
struct ManifestObject {
  std::string type;
  std::string name;
  bool operator==(const ManifestObject&) const = default;
};
using ManifestObjectInventory = std::vector<ManifestObject>;

// The manifest's schema objects other than SQLite's own (names starting "sqlite_"), ordered
// by type and name, at most 65.
Result<ManifestObjectInventory> inventory_manifest_objects(SqliteConnection& connection);

// Same length and, position by position, the same type and name bytes.
bool inventory_matches(const ManifestObjectInventory& inventory,
                       std::span<const ExpectedObject> expected) noexcept;
// DataCorruption "manifest schema version {version} has unexpected database objects" unless
// the inventory matches.
Status check_manifest_inventory(const ManifestObjectInventory& inventory,
                                std::span<const ExpectedObject> expected, std::uint32_t version);

// pragma_table_xinfo of `table` (one of the 17 manifest tables) must list exactly
// `expected`, and its STRICT flag must be `strict`.
Status check_table_columns(SqliteConnection& connection, std::string_view table,
                           std::span<const ExpectedColumn> expected, bool strict);

// The stored CREATE text of `table` (below 4097 characters) must normalize to the same words
// as `expected_sql`.
Status check_table_definition_sql(SqliteConnection& connection, std::string_view table,
                                  std::string_view expected_sql);

// Both checks above for one table form, columns first.
Status check_manifest_table(SqliteConnection& connection, const ManifestTableForm& form);

// The version-1 key/value rows: none, or exactly ("schema_version", "1") and
// ("shard_count", canonical decimal 2..64).
struct LegacyManifestMetadata {
  bool rows_present = false;
  std::uint16_t shard_count = 0;
};
Result<LegacyManifestMetadata> read_legacy_manifest_metadata(SqliteConnection& connection);

}  // namespace quorvel
