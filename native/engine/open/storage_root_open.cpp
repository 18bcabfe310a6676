#include "engine/open/storage_root_open.h"

#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "common/lossy_text.h"
#include "control/request_control.h"
#include "engine/open/ddl_bridge_recovery.h"
#include "engine/open/table_provisioning_at_open.h"
#include "manifest/format/file.h"
#include "manifest/journals/integrity_state.h"
#include "manifest/open/catalog_handoff.h"
#include "manifest/open/open.h"
#include "manifest/write_watch.h"
#include "migration/migration_resumption.h"
#include "sqlite/file_probe.h"
#include "sqlite/immediate_transaction.h"
#include "sqlite/sqlite_error_classification.h"
#include "storage/root_coordination.h"
#include "storage/schema_gate.h"
#include "storage/shard_layout_ready.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

constexpr std::string_view kShardsDirectoryName = "shards";

bool is_damage(const EngineError& error) noexcept { return error.kind() == ErrorKind::DataCorruption; }

// The marks a failed open leaves when it found damage: the gate refuses every operation of
// every handle on the root, and from the shard work on the manifest records Degraded too
// (best effort: that write's own failure is dropped).
class DamageMarks {
 public:
  DamageMarks(SchemaGate& gate, SqliteConnection& manifest, std::uint16_t shard_count) noexcept
      : gate_(gate), manifest_(manifest), shard_count_(shard_count) {}

  EngineError mark(EngineError error) const {
    if (is_damage(error)) mark_integrity_failed(gate_);
    return error;
  }

  // `layout` is the one the manifest holds now: the start-up layout before the ready step and
  // the Ready layout it returned afterwards, or the compare-and-set would never match.
  EngineError mark_and_record(EngineError error, const ShardLayout& layout) const {
    if (!is_damage(error)) return error;
    mark_integrity_failed(gate_);
    Status recorded = record_database_degradation(manifest_, shard_count_, layout);
    (void)recorded;
    return error;
  }

 private:
  SchemaGate& gate_;
  SqliteConnection& manifest_;
  std::uint16_t shard_count_;
};

// A version-6 manifest with an unfinished migration: finished by shard generations alone,
// before the upgrade chain, with the version-6 catalog registered as the handle's live catalog
// for the length of the work.
Status finish_v6_migration(const V6RecoveryManifest& recovery, SqliteConnection& manifest,
                           const std::filesystem::path& root_path,
                           const std::shared_ptr<RootCoordination>& coordination, SchemaMigrationGuard& guard) {
  QV_RETURN_IF_ERROR(enable_manifest_wal(manifest));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ManifestCatalog> catalog,
                      register_live_catalog(*coordination, recovery.catalog));
  guard.set_restore_state(SchemaGateState::PartialMigration);
  const StorageRoot recovering{recovery.layout, root_path, std::move(catalog), coordination};
  return finish_v6_schema_migration_at_open(recovering, manifest, recovery.active_migration);
}

// Registration work left by an earlier open: a generated-table DDL bridge (which finishes any
// provisioning itself) or else an active table provisioning. Either replaces the root's catalog.
Status finish_table_registration_at_open(OpenedManifest& opened, SqliteConnection& manifest,
                                         std::uint16_t shard_count, StorageRoot& root, SchemaMigrationGuard& guard) {
  if (opened.ddl_bridge.has_value()) {
    guard.set_restore_state(SchemaGateState::PartialMigration);
    return recover_generated_table_ddl(std::move(*opened.ddl_bridge), manifest, shard_count,
                                       std::move(opened.table_provisioning), root);
  }
  if (opened.table_provisioning.has_value()) {
    guard.set_restore_state(SchemaGateState::PartialMigration);
    return provision_registered_tables(root, std::move(*opened.table_provisioning), manifest, shard_count);
  }
  return ok_status();
}

// In a transaction of its own: other processes keep writing the manifest, and rows read in
// separate statements would not agree with its semantic checksum.
Result<IntegrityMetadata> reload_integrity_metadata(SqliteConnection& manifest, std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(manifest));
  QV_ASSIGN_OR_RETURN(IntegrityMetadata integrity, load_integrity_metadata(manifest, shard_count));
  QV_RETURN_IF_ERROR(transaction.commit());
  return integrity;
}

Status create_root_directory(const std::string& path) {
  const std::filesystem::path root(path);
  if (has_nul_byte(root)) return classify_io_error(nul_path_error(), "failed to create " + lossy_utf8(path));
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return classify_io_error(io_error_from_errno(error.value()), "failed to create " + lossy_utf8(path));
  return ok_status();
}

Result<std::filesystem::path> resolve_root_directory(const std::string& path) {
  std::variant<std::filesystem::path, IoError> resolved = canonical_path(path);
  if (IoError* error = std::get_if<IoError>(&resolved)) {
    return classify_io_error(std::move(*error), "failed to resolve " + lossy_utf8(path));
  }
  return std::get<std::filesystem::path>(std::move(resolved));
}

// Another process's migration or registration can move the manifest while a pass works from
// what it loaded; the pass then runs again from the new state, this many times in all.
constexpr int kOpenPasses = 5;

// What every pass of one open works with.
struct OpenPass {
  SqliteConnection& manifest;
  std::uint16_t shard_count;
  bool may_initialize;
  const std::filesystem::path& root_path;
  const std::filesystem::path& shards_dir;
  const std::shared_ptr<RootCoordination>& coordination;
  const DamageMarks& damage;
};

// Empty when a step failed only because another process moved the manifest or the shards under
// it (a migration, or an open registering the same tables): a state error, damage or a journal
// step that no longer fits the stored journal, while another connection has committed to the
// manifest since `mark`, unless that commit recorded Degraded (a step's own shard connection
// records damage it finds at once). Such a failure is neither marked nor recorded. Any other
// failure is marked as damage when it is.
Result<std::optional<StorageRoot>> settle_failed_step(const OpenPass& pass, ManifestWriteMark mark,
                                                      EngineError error, const ShardLayout& layout) {
  if (error.kind() == ErrorKind::DataCorruption || error.kind() == ErrorKind::FailedPrecondition ||
      error.kind() == ErrorKind::InvalidArgument) {
    QV_ASSIGN_OR_RETURN(const ManifestMove move, manifest_move_since(pass.manifest, pass.shard_count, mark));
    if (move == ManifestMove::Moved) return std::optional<StorageRoot>();
  }
  return pass.damage.mark_and_record(std::move(error), layout);
}

// The open from the manifest load to the catalog check. Empty when another process moved the
// manifest under it (see settle_failed_step).
Result<std::optional<StorageRoot>> run_open_pass(const OpenPass& pass, SchemaMigrationGuard& guard) {
  SqliteConnection& manifest = pass.manifest;
  const std::uint16_t shard_count = pass.shard_count;
  // Taken before the load, so every commit the loaded state does not show moves it.
  QV_ASSIGN_OR_RETURN(const ManifestWriteMark mark, mark_manifest_writes(manifest));
  Result<OpenedManifest> loaded = open_manifest(manifest, shard_count, pass.may_initialize);
  if (!loaded.ok()) return pass.damage.mark(std::move(loaded).error());
  OpenedManifest opened = std::move(loaded).value();
  set_native_range_table_ids(opened.catalog, std::move(opened.native_range_tables));
  set_hilo_table_ids(opened.catalog, std::move(opened.hilo_tables));

  RootCoordination& coordination = *pass.coordination;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ManifestCatalog> catalog,
                      register_live_catalog(coordination, std::move(opened.catalog)));
  QV_RETURN_IF_ERROR(record_schema_checksums(coordination, opened.integrity.committed_schema_digest,
                                             opened.integrity.target_schema_digest));
  if (opened.integrity.database_state == DatabaseIntegrityState::Degraded) {
    return pass.damage.mark(EngineError::data_corruption(
        "database is persistently degraded and requires a complete known-good restore"));
  }
  QV_RETURN_IF_ERROR(enable_manifest_wal(manifest));
  if (opened.active_schema_migration.has_value()) {
    guard.set_restore_state(SchemaGateState::PartialMigration);
    const StorageRoot resuming{opened.layout, pass.root_path, catalog, pass.coordination};
    Status resumed =
        resume_schema_migration_at_open(resuming, manifest, *opened.active_schema_migration, opened.integrity);
    if (!resumed.ok()) return settle_failed_step(pass, mark, std::move(resumed).error(), opened.layout);
    QV_ASSIGN_OR_RETURN(opened.integrity, reload_integrity_metadata(manifest, shard_count));
  }

  const ShardFileContext shard_files{pass.shards_dir, catalog->routing_catalog.shard_count,
                                     read_schema_generation(*catalog)};
  Result<ShardLayout> ready = mark_shard_layout_ready(manifest, shard_count, opened.layout, shard_files);
  if (!ready.ok()) return settle_failed_step(pass, mark, std::move(ready).error(), opened.layout);

  StorageRoot root{std::move(ready).value(), pass.root_path, std::move(catalog), pass.coordination};
  if (Status registered = finish_table_registration_at_open(opened, manifest, shard_count, root, guard);
      !registered.ok()) {
    return settle_failed_step(pass, mark, std::move(registered).error(), root.layout);
  }
  Result<ApplicationSchemaFingerprint> verified = verify_shards_at_startup(root, opened.integrity);
  if (!verified.ok()) return settle_failed_step(pass, mark, std::move(verified).error(), root.layout);
  Result<IntegrityMetadata> published = publish_ready_schema_checksum(manifest, shard_count, *verified);
  if (!published.ok()) return settle_failed_step(pass, mark, std::move(published).error(), root.layout);
  QV_RETURN_IF_ERROR(record_schema_checksums(coordination, published->committed_schema_digest,
                                             published->target_schema_digest));
  QV_RETURN_IF_ERROR(check_catalog_against_live(coordination, *root.catalog));
  return std::optional<StorageRoot>(std::move(root));
}

}  // namespace

Result<StorageRoot> open_storage_root(std::string path, std::uint16_t shard_count, const StorageOpenWatch& watch) {
  QV_RETURN_IF_ERROR(check_shard_count(shard_count));
  QV_RETURN_IF_ERROR(create_root_directory(path));
  QV_ASSIGN_OR_RETURN(std::filesystem::path root_path, resolve_root_directory(path));
  // Counts the root as open from here; on success it passes to the returned root.
  QV_ASSIGN_OR_RETURN(RootUse opening, root_use_for(root_path));
  const std::shared_ptr<RootCoordination> coordination = opening.coordination();
  SchemaGate& gate = *coordination->gate;
  if (watch.held_beneath.contains(&gate)) return EngineError::failed_precondition(kWouldWaitForSuspended);
  // Released unpublished on every early return, which puts the gate back as it was.
  QV_ASSIGN_OR_RETURN(SchemaMigrationGuard guard, begin_migration_at_open(coordination->gate));
  if (!block_until_schema_quiescent(guard, watch.cancel)) return interruption_error(RequestOutcome::Cancelled);

  const std::filesystem::path shards_dir = root_path / kShardsDirectoryName;
  QV_ASSIGN_OR_RETURN(const bool may_initialize, enumerate_shard_paths(shards_dir));
  QV_ASSIGN_OR_RETURN(SqliteConnection manifest, open_manifest_file(root_path / kManifestFileName));
  const DamageMarks damage(gate, manifest, shard_count);

  if (Status prepared = prepare_manifest_connection(manifest); !prepared.ok()) {
    return damage.mark(std::move(prepared).error());
  }
  Result<std::optional<V6RecoveryManifest>> recovery = load_v6_recovery_manifest(manifest, shard_count);
  if (!recovery.ok()) return damage.mark(std::move(recovery).error());
  if (recovery->has_value()) {
    Status finished = finish_v6_migration(**recovery, manifest, root_path, coordination, guard);
    if (!finished.ok()) return damage.mark(std::move(finished).error());
  }

  const OpenPass pass{manifest, shard_count, may_initialize, root_path, shards_dir, coordination, damage};
  for (int attempt = 1;; ++attempt) {
    QV_ASSIGN_OR_RETURN(std::optional<StorageRoot> root, run_open_pass(pass, guard));
    if (root.has_value()) {
      QV_RETURN_IF_ERROR(publish_schema_migration(std::move(guard)));
      root->open_use = std::make_shared<RootUse>(std::move(opening));
      return std::move(*root);
    }
    if (attempt == kOpenPasses) return EngineError::busy(kMigrationInProgress);
  }
}

}  // namespace quorvel
