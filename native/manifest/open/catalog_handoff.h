// The hand-off from a validated manifest to the in-memory ManifestCatalog the storage root
// publishes, and the recovery load of a version-6 manifest whose application-schema
// migration was cut short. Built on the opening thread and then owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// A version-6 manifest with an Active journal row, to be finished before any upgrade.
// The catalog has empty table lists and no allocation-owner map.
struct V6RecoveryManifest {
  ShardLayout layout;
  SchemaMigrationRecord active_migration;
  ManifestCatalog catalog;
};

// Internal when the routing or the logical catalog is absent; the table lists start empty.
Result<ManifestCatalog> assemble_manifest_catalog(std::optional<ShardCatalog> routing,
                                                  std::optional<LogicalCatalog> logical,
                                                  std::optional<AllocationOwnerMap> allocation_owners);

// The catalog of a validated manifest, with its native-range and hilo table lists.
Result<ManifestCatalog> manifest_into_catalog(ValidatedManifest manifest);

// Replace the list of table ids with an active native_range_v1 / hilo_v1 policy.
void set_native_range_table_ids(ManifestCatalog& catalog, std::vector<std::int64_t> table_ids) noexcept;
void set_hilo_table_ids(ManifestCatalog& catalog, std::vector<std::int64_t> table_ids) noexcept;

// None unless the manifest is QVMF at version 6 with an Active migration. Writes nothing and
// opens no transaction of its own.
Result<std::optional<V6RecoveryManifest>> load_v6_recovery_manifest(SqliteConnection& connection,
                                                                    std::uint16_t shard_count);

}  // namespace quorvel
