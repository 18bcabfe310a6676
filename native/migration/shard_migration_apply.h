// The two transactions a migration runs on a shard: the preflight, a trial of the batch that
// is always rolled back and yields the shard's fingerprint at the target generation, and the
// apply, which runs the batch and stamps the target generation in one transaction. Both run
// on a connection of their own (never a pooled one) on the migrating thread, while the
// migration holds the root's schema gate; a shard already at the target is left untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/catalog_conformance.h"
#include "storage/schema_fingerprint.h"

namespace quorvel {

// Where one migration step works: the shard, its generations and the layout it belongs to.
struct ShardMigrationTarget {
  const std::filesystem::path& path;
  std::uint16_t shard_index = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  const ShardLayout& layout;
};

struct ShardPreflightOutcome {
  bool at_target = false;
  ApplicationSchemaFingerprint target_fingerprint{};
};

// The trial run. For a catalog with tables the batch must first pass the catalog migration
// gate, and every shard state it produces must conform to the catalog (`active` as the
// conformance check takes it).
Result<ShardPreflightOutcome> preflight_shard_migration(SqliteConnection& connection,
                                                        const ShardMigrationTarget& shard, std::string_view sql,
                                                        std::span<const TableCatalogEntry> tables,
                                                        std::optional<ActiveGeneratedTables> active);

// Migrates a shard at the source generation; true when it already stood at the target and
// nothing was done. With `target_fingerprint` the shard must carry it at the target
// generation: when found there, before COMMIT and after it (DataCorruption otherwise).
Result<bool> apply_migration_on_shard(SqliteConnection& connection, const ShardMigrationTarget& shard,
                                      std::string_view sql,
                                      const std::optional<ApplicationSchemaFingerprint>& target_fingerprint);

// The same on a connection opened here (the file must exist; busy timeout 5 s) and closed
// afterwards.
Result<bool> apply_migration_on_shard_file(const ShardMigrationTarget& shard, std::string_view sql,
                                           const std::optional<ApplicationSchemaFingerprint>& target_fingerprint);

}  // namespace quorvel
