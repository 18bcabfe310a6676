/*
 * Sets up registration work in a closed root's manifest. open_manifest_of opens the manifest and
 * reads its shard count, rejecting counts outside 2 to 64, and every other helper works through
 * the ManifestHandle it returns. journal_declarations starts a provisioning journal and, given
 * shards opened by open_shards_of, registers shards one at a time and advances the journal after
 * each. retain_bridge and resign refresh the checksum inside an immediate transaction before
 * committing.
 */
#include "registration_writers.h"

#include <string_view>
#include <utility>

#include "catalog/generated_id.h"
#include "engine/open/storage_root_open.h"
#include "manifest/format/file.h"
#include "manifest/identities/ddl_bridge_identity.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/journals/integrity_state.h"
#include "manifest/journals/provisioning_journal.h"
#include "manifest/open/open.h"
#include "manifest/validated_manifest.h"
#include "sqlite/bound_write.h"
#include "sqlite/immediate_transaction.h"
#include "storage/native_range_registration.h"

namespace quorvel::tools {
namespace {

// Hashed into the bridge's logical ID as zero; retain_bridge binds it plus one, so the row stores
// 1.
constexpr std::uint8_t kSqliteDialect = 0;

// The singleton, the version columns and the database ID are fixed at 1, and the provisioning
// columns start NULL. Placeholders ?1 to ?10 are bound in order by retain_bridge.
constexpr std::string_view kInsertBridgeSql =
    "INSERT INTO quorvel_generated_table_ddl ( singleton, logical_id, logical_digest_version, source_dialect, "
    "translation_version, source_sql, physical_migration_id, physical_sql, database_id, table_name, "
    "generated_column, generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
    "provisioning_schema_digest, table_id ) VALUES (1, ?1, 1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, NULL, "
    "NULL, NULL)";

// The committed application-schema digest, or zeros when none is committed (then the
// journal start refuses the unready manifest itself).
Result<Digest> committed_digest(ManifestHandle& manifest) {
  QV_ASSIGN_OR_RETURN(IntegrityMetadata integrity, load_integrity_metadata(manifest.connection, manifest.shard_count));
  return integrity.committed_schema_digest.value_or(Digest{});
}

}  // namespace

Result<ManifestHandle> open_manifest_of(const std::filesystem::path& root) {
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_existing_manifest(root / kManifestFileName));
  QV_RETURN_IF_ERROR(prepare_manifest_connection(connection));
  QV_ASSIGN_OR_RETURN(SqliteStatement select, connection.prepare("SELECT shard_count FROM quorvel_manifest"));
  QV_ASSIGN_OR_RETURN(const bool found, select.step());
  // A manifest without its configuration row is treated as corrupt, not empty.
  if (!found) return EngineError::data_corruption("manifest has no configuration row");
  QV_ASSIGN_OR_RETURN(const std::int64_t count, select.read_int64(0));
  // Checking the range first makes the 16-bit cast below lossless; a stored 1 or 65 is rejected
  // here.
  if (count < 2 || count > 64) return EngineError::data_corruption("manifest shard count is outside 2 to 64");
  // Releases the prepared statement before its connection is moved into the returned handle.
  select = SqliteStatement();
  return ManifestHandle{std::move(connection), static_cast<std::uint16_t>(count)};
}

Result<StorageRoot> open_shards_of(const std::filesystem::path& root) {
  QV_ASSIGN_OR_RETURN(ManifestHandle manifest, open_manifest_of(root));
  // The manifest handle is only used for its validated shard count and is closed on return.
  return open_storage_root(root.string(), manifest.shard_count);
}

Status journal_declarations(ManifestHandle& manifest, std::vector<TableDeclaration> declarations,
                            const std::optional<StorageRoot>& root, std::uint16_t advance) {
  QV_ASSIGN_OR_RETURN(const Digest digest, committed_digest(manifest));
  QV_ASSIGN_OR_RETURN(std::optional<TableProvisioningJournal> journal,
                      begin_table_provisioning(manifest.connection, manifest.shard_count, declarations, digest));
  // An empty result from the journal start means these declarations are already provisioned.
  if (!journal.has_value()) return EngineError::failed_precondition("the tables are already registered");
  // With advance 3 and a fresh journal at shard 0, shards 0, 1 and 2 are registered. Without a
  // root, only the journal is started.
  while (root.has_value() && journal->next_shard < advance) {
    const std::uint16_t shard = journal->next_shard;
    QV_RETURN_IF_ERROR(register_native_range(*root, journal->declarations, shard));
    // Each shard is registered before its journal step, so an interrupted run leaves at most one
    // shard registered ahead of the journal.
    QV_ASSIGN_OR_RETURN(*journal, advance_table_provisioning(manifest.connection, manifest.shard_count, *journal,
                                                             static_cast<std::uint16_t>(shard + 1)));
  }
  return ok_status();
}

Result<GeneratedTableDdlBridge> retain_bridge(ManifestHandle& manifest, const std::string& table,
                                              const std::string& column, const std::string& sql) {
  GeneratedTableDdlBridge bridge;
  bridge.source_dialect = kSqliteDialect;
  bridge.source_sql = sql;
  bridge.physical_sql = sql;
  // The source and physical SQL are the same text, so both identities come from `sql`.
  QV_ASSIGN_OR_RETURN(bridge.logical_id, generated_table_ddl_identity(kSqliteDialect, sql));
  QV_ASSIGN_OR_RETURN(bridge.physical_migration_id, schema_migration_id(sql));
  QV_ASSIGN_OR_RETURN(bridge.declaration, validate_ddl_bridge_declaration(1, table, column));

  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(manifest.connection));
  QV_RETURN_IF_ERROR(run_bound_write(
      manifest.connection, kInsertBridgeSql,
      {SqliteBlobRef{bridge.logical_id}, std::int64_t{kSqliteDialect + 1}, SqliteTextRef{sql},
       SqliteBlobRef{bridge.physical_migration_id}, SqliteTextRef{sql}, std::int64_t{1}, SqliteTextRef{table},
       SqliteTextRef{column}, std::int64_t{static_cast<std::int64_t>(GeneratedIdPolicy::NativeRangeV1)},
       stored_code(GeneratedTableDdlState::Requested)}));
  // Re-signs the manifest with the new row included, then reloads and validates it. Any failure
  // returns before the commit.
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(manifest.connection));
  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(manifest.connection, manifest.shard_count));
  // Confirms the validated manifest actually exposes the bridge that was just inserted.
  if (!written.ddl_bridge.has_value()) return EngineError::internal("the bridge row was not kept");
  QV_RETURN_IF_ERROR(transaction.commit());
  return bridge;
}

// Useful after rows were edited directly, so the manifest validates again over its current
// contents.
Status resign(const std::filesystem::path& root) {
  QV_ASSIGN_OR_RETURN(ManifestHandle manifest, open_manifest_of(root));
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(manifest.connection));
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(manifest.connection));
  return transaction.commit();
}

}  // namespace quorvel::tools
