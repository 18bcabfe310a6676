// Opening the manifest: classifying what manifest.sqlite holds, initializing an empty file,
// and upgrading an older one version by version to 12, each step in its own IMMEDIATE
// transaction that commits only once the file is stamped and validated at the new version.
// Runs on the thread that holds the manifest connection (under the root's exclusive schema
// gate at open); the static plans are immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/format/structure.h"
#include "manifest/open/initializers.h"
#include "manifest/open/upgrade_chain.h"
#include "manifest/validated_manifest.h"
#include "sqlite/immediate_transaction.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// The upgrade chain, and the initializers of an empty file and of an interrupted legacy
// initialization, which reach `target_version` in one step.
struct ManifestSchemaPlan {
  std::span<const ManifestMigration> migrations;
  ManifestStep initializer;
  ManifestStep legacy_initializer;
  std::uint32_t target_version;
};

// Target 12: opening and upgrading.
const ManifestSchemaPlan& current_manifest_plan() noexcept;
// Target 6: classifying a version-6 manifest for migration recovery only.
const ManifestSchemaPlan& v6_manifest_plan() noexcept;

enum class ManifestStateKind : std::uint8_t {
  Empty = 0,
  InterruptedLegacyInitialization = 1,
  Legacy = 2,
  Versioned = 3,
};

struct ManifestState {
  ManifestStateKind kind = ManifestStateKind::Empty;
  std::uint16_t legacy_shard_count = 0;      // Legacy
  std::uint32_t version = 0;                 // Versioned
  std::optional<ValidatedManifest> manifest;  // Versioned
};

// One step to run inside an open transaction: an upgrade from the table, or an initializer
// as (initializer, 0 or 1, 12).
struct ManifestMigrationRequest {
  ManifestStep step;
  std::uint32_t from_version;
  std::uint32_t to_version;
};

struct OpenedManifest {
  ManifestCatalog catalog;  // its table lists are empty; the two lists below fill them
  std::vector<std::int64_t> native_range_tables;
  std::vector<std::int64_t> hilo_tables;
  ShardLayout layout;
  IntegrityMetadata integrity;
  std::optional<SchemaMigrationRecord> active_schema_migration;
  std::optional<GeneratedTableDdlBridge> ddl_bridge;
  std::optional<TableProvisioningJournal> table_provisioning;
};

// Brings the manifest to version 12 and returns its content. `may_initialize`: no shard
// layout exists yet, so an empty (or half-initialized legacy) file may be initialized.
Result<OpenedManifest> open_manifest(SqliteConnection& connection, std::uint16_t shard_count,
                                     bool may_initialize);

// Runs the step, stamps QVMF and the to-version, refreshes the checksum from version 7 on,
// re-validates at the to-version and commits `transaction`.
Result<ValidatedManifest> apply_manifest_migration(SqliteConnection& connection,
                                                   ImmediateTransaction& transaction,
                                                   std::uint16_t shard_count,
                                                   const ManifestMigrationRequest& request);

// What the file is, validated at its version. Runs inside the caller's transaction, or none.
Result<ManifestState> classify_manifest_identity(SqliteConnection& connection,
                                                 std::uint16_t shard_count,
                                                 const ManifestSchemaPlan& plan);

// The validated manifest at version 6 or 12; anything else is FailedPrecondition "schema
// migrations require a current manifest". Opens no transaction.
Result<ValidatedManifest> load_current_manifest(SqliteConnection& connection,
                                                std::uint16_t shard_count);

// DataCorruption "Quorvel manifest application identifier has unsupported schema version {}".
EngineError unsupported_identity_version_error(std::uint32_t version);

}  // namespace quorvel
