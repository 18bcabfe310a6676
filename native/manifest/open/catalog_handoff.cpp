/*
 * Turns the optional catalog parts of a ValidatedManifest into a ManifestCatalog, and loads a
 * version-6 manifest for recovery. assemble_manifest_catalog is the shared gate: it returns an
 * internal error when the routing or logical catalog is missing, then moves the parts in.
 * manifest_into_catalog adds the native-range and hilo table lists after that gate.
 * load_v6_recovery_manifest reads the file identity first and runs the full version-6
 * classification only when it matches.
 */
#include "manifest/open/catalog_handoff.h"

#include <utility>

#include "manifest/errors.h"
#include "manifest/format/file_identity.h"
#include "manifest/format/tables.h"
#include "manifest/open/open.h"

namespace quorvel {

Result<ManifestCatalog> assemble_manifest_catalog(std::optional<ShardCatalog> routing,
                                                  std::optional<LogicalCatalog> logical,
                                                  std::optional<AllocationOwnerMap> allocation_owners) {
  // Routing is checked before logical, so a manifest missing both reports the routing error.
  if (!routing.has_value()) {
    return EngineError::internal("current manifest validation omitted its routing catalog");
  }
  if (!logical.has_value()) {
    return EngineError::internal(kOmittedLogicalCatalog);
  }
  ManifestCatalog catalog;
  catalog.routing_catalog = std::move(*routing);
  catalog.logical = std::move(*logical);
  // The owner map stays optional and is moved in as it is, present or absent.
  catalog.allocation_owners = std::move(allocation_owners);
  return catalog;
}

Result<ManifestCatalog> manifest_into_catalog(ValidatedManifest manifest) {
  QV_ASSIGN_OR_RETURN(ManifestCatalog catalog,
                      assemble_manifest_catalog(std::move(manifest.routing_catalog),
                                                std::move(manifest.logical_catalog),
                                                std::move(manifest.allocation_owners)));
  // The table lists are set only after assembly succeeds; on an assembly error they are dropped
  // together with the manifest.
  set_native_range_table_ids(catalog, std::move(manifest.native_range_tables));
  set_hilo_table_ids(catalog, std::move(manifest.hilo_tables));
  return catalog;
}

void set_native_range_table_ids(ManifestCatalog& catalog, std::vector<std::int64_t> table_ids) noexcept {
  catalog.native_range_tables = std::move(table_ids);
}

void set_hilo_table_ids(ManifestCatalog& catalog, std::vector<std::int64_t> table_ids) noexcept {
  catalog.hilo_tables = std::move(table_ids);
}

Result<std::optional<V6RecoveryManifest>> load_v6_recovery_manifest(SqliteConnection& connection,
                                                                    std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(ManifestIdentity identity, read_manifest_identity(connection));
  // A quick identity check comes first. Any other application id, or any user_version other than
  // 6, is not a recovery case and yields an empty optional, not an error.
  if (identity.application_id != kManifestApplicationId || identity.user_version != 6) {
    return std::optional<V6RecoveryManifest>();
  }
  // Full classification under the version-6 plan validates the file, so a validation failure comes
  // back as an error rather than as none.
  QV_ASSIGN_OR_RETURN(ManifestState state, classify_manifest_identity(connection, shard_count, v6_manifest_plan()));
  // Only a versioned 6 file with an active migration journal entry needs recovery; a clean
  // version-6 file also returns none.
  if (state.kind != ManifestStateKind::Versioned || state.version != 6 ||
      !state.manifest->active_schema_migration.has_value()) {
    return std::optional<V6RecoveryManifest>();
  }
  ValidatedManifest& manifest = *state.manifest;
  if (!manifest.routing_catalog.has_value()) {
    return EngineError::internal("v6 recovery validation omitted its routing catalog");
  }
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal("v6 recovery validation omitted its logical catalog");
  }
  if (!manifest.shard_layout.has_value()) {
    return EngineError::internal("v6 recovery validation omitted its physical shard layout");
  }
  // Unlike manifest_into_catalog, the allocation-owner map and the table lists are not carried
  // into this catalog.
  ManifestCatalog catalog;
  catalog.routing_catalog = std::move(*manifest.routing_catalog);
  catalog.logical = std::move(*manifest.logical_catalog);
  return std::optional<V6RecoveryManifest>(V6RecoveryManifest{
      *manifest.shard_layout, std::move(*manifest.active_schema_migration), std::move(catalog)});
}

}  // namespace quorvel
