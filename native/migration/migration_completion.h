// Bringing the root's in-memory state in line with a migration found already complete: the
// confirmation when the driver's journal row was completed elsewhere, and the reconciliation
// when a migrate request names a completed migration. Neither writes the manifest or a shard;
// they check the shards, then publish the target generation to the root's live catalogs and
// the committed fingerprint to its checksum coordination. On the migrating thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "migration/migration_run.h"

namespace quorvel {

// The journal must now hold this migration as Complete; every shard must stand at its target
// generation (carrying the committed fingerprint where the manifest has one).
Status confirm_completed_schema_migration(const MigrationRun& run, std::string_view sql);

// The completed migration `source` -> `target` against the loaded catalog: at either end the
// shards are checked against the trusted fingerprint and the target published; past it every
// shard gets the checks of a new pooled connection. `manifest_generation` is the manifest's
// committed generation, which tells a handle left behind by another process from damage.
Status reconcile_catalog_after_migration(const StorageRoot& storage, std::uint64_t source, std::uint64_t target,
                                         std::uint64_t manifest_generation,
                                         const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
