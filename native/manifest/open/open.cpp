/*
 * Classifies manifest.sqlite by its SQLite application_id and user_version, then moves it forward
 * to the current schema one migration at a time. classify_manifest_identity splits stamped files,
 * which are validated for their version, from unstamped ones, which may be empty, legacy or an
 * interrupted legacy initialization. next_request turns a non-current state into one step.
 * apply_manifest_migration runs that step, stamps the identity, refreshes the checksum past
 * version 6, reclassifies and commits. open_manifest repeats this, one immediate transaction per
 * pass, until the file reaches the plan's target version.
 */
#include "manifest/open/open.h"

#include <string>
#include <utility>

#include "common/hex.h"
#include "manifest/errors.h"
#include "manifest/format/file_identity.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/format/tables.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open/catalog_handoff.h"
#include "sqlite/pragma_access.h"

namespace quorvel {

namespace {

// kV6Plan shares the migration list, but its initializers stop at version 6, and
// classify_versioned refuses any file newer than 6 under it.
constexpr ManifestSchemaPlan kCurrentPlan{kManifestMigrations, create_manifest_schema,
                                          create_manifest_schema_over_legacy, kCurrentManifestVersion};
constexpr ManifestSchemaPlan kV6Plan{kManifestMigrations, create_manifest_schema_v6,
                                     create_manifest_schema_v6_over_legacy, 6};

// A quorvel_-prefixed object in an unrecognized file means Quorvel objects without a matching
// identity, which is reported as corruption rather than as a foreign file.
bool has_reserved_name(const ManifestObjectInventory& inventory) noexcept {
  for (const ManifestObject& object : inventory) {
    if (object.name.starts_with("quorvel_")) return true;
  }
  return false;
}

Result<ManifestState> classify_versioned(SqliteConnection& connection, std::uint16_t shard_count,
                                         const ManifestSchemaPlan& plan, const ManifestIdentity& identity) {
  if (identity.application_id != kManifestApplicationId) {
    return EngineError::failed_precondition("manifest.sqlite has foreign application identifier " +
                                            hex_text(identity.application_id));
  }
  // A file newer than the plan's target, for example one version past it, is refused as a
  // precondition failure and is not modified.
  if (identity.user_version > static_cast<std::int64_t>(plan.target_version)) {
    return EngineError::failed_precondition(
        "manifest schema version " + std::to_string(identity.user_version) +
        " is newer than this Quorvel build supports (" + std::to_string(plan.target_version) + ")");
  }
  if (identity.user_version < 0) {
    return EngineError::data_corruption("Quorvel manifest has invalid negative schema version " +
                                        std::to_string(identity.user_version));
  }
  QV_ASSIGN_OR_RETURN(ManifestObjectInventory inventory, inventory_manifest_objects(connection));
  const auto version = static_cast<std::uint32_t>(identity.user_version);
  // The entry that migration_to picks for this version supplies the validator for the file's
  // shape; if there is no entry, the version counts as corrupt.
  const ManifestMigration* migration = migration_to(plan.migrations, version);
  if (migration == nullptr) return unsupported_identity_version_error(version);
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, migration->validator(connection, shard_count, inventory));
  ManifestState state;
  state.kind = ManifestStateKind::Versioned;
  state.version = version;
  state.manifest = std::move(manifest);
  return state;
}

Result<ManifestState> classify_unstamped(SqliteConnection& connection, std::uint16_t shard_count,
                                         const ManifestIdentity& identity) {
  QV_ASSIGN_OR_RETURN(ManifestObjectInventory inventory, inventory_manifest_objects(connection));
  ManifestState state;
  // Version 0 with no schema objects is a brand-new file.
  if (identity.user_version == 0 && inventory.empty()) {
    state.kind = ManifestStateKind::Empty;
    return state;
  }
  // The legacy shape is version 0 or 1 with exactly one object, the legacy metadata table. For
  // example, version 1 with one extra index fails this test and falls into the error branch.
  const bool legacy_shape = (identity.user_version == 0 || identity.user_version == 1) &&
                            inventory.size() == 1 && inventory.front().type == "table" &&
                            inventory.front().name == kLegacyMetadataTable.name;
  if (!legacy_shape) {
    if (has_reserved_name(inventory)) {
      return EngineError::data_corruption("manifest identity and Quorvel schema objects are inconsistent");
    }
    return EngineError::failed_precondition("manifest.sqlite is not an empty or recognized Quorvel manifest");
  }
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kLegacyMetadataTable));
  QV_ASSIGN_OR_RETURN(LegacyManifestMetadata metadata, read_legacy_manifest_metadata(connection));
  // Rows present means a finished legacy manifest, and its stored shard count must match the
  // requested one.
  if (metadata.rows_present) {
    QV_RETURN_IF_ERROR(shard_count_mismatch_error(metadata.shard_count, shard_count));
    state.kind = ManifestStateKind::Legacy;
    state.legacy_shard_count = metadata.shard_count;
    return state;
  }
  // Without rows, version 0 means an initialization was cut short, while version 1 claimed a
  // finished file and is therefore corruption.
  if (identity.user_version == 1) {
    return EngineError::data_corruption("versioned legacy manifest is missing its metadata");
  }
  state.kind = ManifestStateKind::InterruptedLegacyInitialization;
  return state;
}

// The request an unfinished manifest needs next, or the refusal of its state.
Result<ManifestMigrationRequest> next_request(ManifestState& state, bool may_initialize,
                                              std::uint16_t requested_shard_count,
                                              std::uint16_t& step_shard_count) {
  const ManifestMigration* migration = nullptr;
  switch (state.kind) {
    case ManifestStateKind::Empty:
      if (!may_initialize) {
        return EngineError::failed_precondition(
            "cannot initialize an empty manifest beside an existing shard layout");
      }
      // Only fresh initializations take the requested shard count; legacy and versioned files keep
      // their own stored count.
      step_shard_count = requested_shard_count;
      return ManifestMigrationRequest{kCurrentPlan.initializer, 0, kCurrentPlan.target_version};
    case ManifestStateKind::InterruptedLegacyInitialization:
      if (!may_initialize) {
        return EngineError::failed_precondition(
            "cannot recover interrupted legacy initialization beside an existing shard layout");
      }
      step_shard_count = requested_shard_count;
      // The from_version of 1 here only labels the request; the legacy initializer drops the empty
      // table and builds the current schema.
      return ManifestMigrationRequest{kCurrentPlan.legacy_initializer, 1, kCurrentPlan.target_version};
    case ManifestStateKind::Legacy:
      step_shard_count = state.legacy_shard_count;
      migration = migration_from(kCurrentPlan.migrations, 1);
      break;
    case ManifestStateKind::Versioned:
      step_shard_count = state.manifest->shard_count;
      // The validated manifest is released before the step changes the file; the next
      // classification validates it again.
      state.manifest.reset();
      migration = migration_from(kCurrentPlan.migrations, state.version);
      if (migration == nullptr) {
        return EngineError::internal("no manifest migration starts at schema version " +
                                     std::to_string(state.version));
      }
      break;
  }
  // Each step must move strictly forward and must not go past the plan's target.
  if (migration->to_version > kCurrentPlan.target_version || migration->to_version <= migration->from_version) {
    return EngineError::internal("invalid manifest migration " + std::to_string(migration->from_version) +
                                 " -> " + std::to_string(migration->to_version) + " (" +
                                 std::string(migration->capability) + ")");
  }
  return ManifestMigrationRequest{migration->step, migration->from_version, migration->to_version};
}

Result<OpenedManifest> open_validated_manifest(ValidatedManifest manifest) {
  std::vector<std::int64_t> native_range_tables = std::move(manifest.native_range_tables);
  std::vector<std::int64_t> hilo_tables = std::move(manifest.hilo_tables);
  QV_ASSIGN_OR_RETURN(ManifestCatalog catalog,
                      assemble_manifest_catalog(std::move(manifest.routing_catalog),
                                                std::move(manifest.logical_catalog),
                                                std::move(manifest.allocation_owners)));
  // Layout and integrity are checked only after catalog assembly, so a missing routing or logical
  // catalog is reported first.
  if (!manifest.shard_layout.has_value()) {
    return EngineError::internal("current manifest validation did not produce a physical shard layout");
  }
  if (!manifest.integrity.has_value()) {
    return EngineError::internal("current manifest validation did not produce integrity metadata");
  }
  return OpenedManifest{std::move(catalog),
                        std::move(native_range_tables),
                        std::move(hilo_tables),
                        *manifest.shard_layout,
                        *manifest.integrity,
                        std::move(manifest.active_schema_migration),
                        std::move(manifest.ddl_bridge),
                        std::move(manifest.table_provisioning)};
}

}  // namespace

const ManifestSchemaPlan& current_manifest_plan() noexcept { return kCurrentPlan; }
const ManifestSchemaPlan& v6_manifest_plan() noexcept { return kV6Plan; }

EngineError unsupported_identity_version_error(std::uint32_t version) {
  return EngineError::data_corruption("Quorvel manifest application identifier has unsupported schema version " +
                                      std::to_string(version));
}

Result<ManifestState> classify_manifest_identity(SqliteConnection& connection, std::uint16_t shard_count,
                                                 const ManifestSchemaPlan& plan) {
  QV_ASSIGN_OR_RETURN(ManifestIdentity identity, read_manifest_identity(connection));
  // Any nonzero application id takes the stamped path, even a foreign one, so the foreign-id error
  // comes from classify_versioned.
  if (identity.application_id != 0) return classify_versioned(connection, shard_count, plan, identity);
  return classify_unstamped(connection, shard_count, identity);
}

Result<ValidatedManifest> apply_manifest_migration(SqliteConnection& connection,
                                                   ImmediateTransaction& transaction,
                                                   std::uint16_t shard_count,
                                                   const ManifestMigrationRequest& request) {
  QV_RETURN_IF_ERROR(request.step(connection, shard_count));
  QV_RETURN_IF_ERROR(set_pragma(connection, "application_id", kManifestApplicationId));
  QV_RETURN_IF_ERROR(set_pragma(connection, "user_version", request.to_version));
  QV_ASSIGN_OR_RETURN(ManifestIdentity identity, read_manifest_identity(connection));
  if (identity.application_id != kManifestApplicationId || identity.user_version != request.to_version) {
    return EngineError::internal("SQLite did not persist the requested manifest identity");
  }
  // Only manifests past version 6 have an integrity row, so only they get a checksum refresh. It
  // must run before the reclassification below, which verifies it.
  if (request.to_version > 6) {
    QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));
  }
  // Reclassifying validates the new file at request.to_version, and commit is reached only when
  // the state matches the declared target.
  QV_ASSIGN_OR_RETURN(ManifestState state, classify_manifest_identity(connection, shard_count, kCurrentPlan));
  if (state.kind != ManifestStateKind::Versioned || state.version != request.to_version) {
    return EngineError::internal("manifest migration " + std::to_string(request.from_version) + " -> " +
                                 std::to_string(request.to_version) + " did not produce its declared schema");
  }
  QV_RETURN_IF_ERROR(transaction.commit());
  return std::move(*state.manifest);
}

Result<OpenedManifest> open_manifest(SqliteConnection& connection, std::uint16_t shard_count,
                                     bool may_initialize) {
  while (true) {
    // Each pass opens its own transaction. apply_manifest_migration commits it, and the next pass
    // classifies the file that step left behind.
    QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
    QV_ASSIGN_OR_RETURN(ManifestState state, classify_manifest_identity(connection, shard_count, kCurrentPlan));
    // A file already at the target commits its transaction and opens without any writes.
    if (state.kind == ManifestStateKind::Versioned && state.version == kCurrentPlan.target_version) {
      QV_RETURN_IF_ERROR(transaction.commit());
      return open_validated_manifest(std::move(*state.manifest));
    }
    std::uint16_t step_shard_count = 0;
    QV_ASSIGN_OR_RETURN(ManifestMigrationRequest request,
                        next_request(state, may_initialize, shard_count, step_shard_count));
    QV_ASSIGN_OR_RETURN(ValidatedManifest manifest,
                        apply_manifest_migration(connection, transaction, step_shard_count, request));
    // A step that stops short of the target loops back, and the next pass reclassifies the file
    // and chooses the following step.
    if (request.to_version == kCurrentPlan.target_version) {
      return open_validated_manifest(std::move(manifest));
    }
  }
}

Result<ValidatedManifest> load_current_manifest(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(ManifestState state, classify_manifest_identity(connection, shard_count, kCurrentPlan));
  // Only versioned files at 6 or 12 are accepted, each already validated by the classification;
  // this runs inside whatever transaction the caller holds.
  if (state.kind != ManifestStateKind::Versioned || (state.version != 6 && state.version != 12)) {
    return EngineError::failed_precondition("schema migrations require a current manifest");
  }
  return std::move(*state.manifest);
}

}  // namespace quorvel
