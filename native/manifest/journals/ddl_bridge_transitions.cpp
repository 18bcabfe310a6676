/*
 * Moves the retained generated-table DDL bridge through its lifecycle. It goes from Requested to
 * Provisioning once its physical migration is complete, then from Provisioning to Complete once
 * the matching table provisioning is finalized. Each transition opens an IMMEDIATE transaction,
 * loads the current validated manifest and checks that the caller's request equals the retained
 * bridge. A bridge already past the step is returned as stored. Writes are compare-and-set UPDATEs
 * on the singleton row, followed by a semantic-checksum refresh and a reload before commit.
 */
#include "manifest/journals/ddl_bridge_transitions.h"

#include <initializer_list>
#include <utility>

#include "manifest/identities/ddl_bridge_identity.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/identities/provisioning_identity.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/journals/provisioning_journal.h"
#include "manifest/open/catalog_handoff.h"
#include "manifest/open/open.h"
#include "manifest/readers/migration_journal_validation.h"
#include "sqlite/bound_write.h"
#include "sqlite/immediate_transaction.h"

namespace quorvel {

namespace {

// The WHERE clause requires the Requested state with empty provisioning fields and table_id, so a
// bridge that has already moved matches no row.
constexpr std::string_view kMarkProvisioningSql =
    "UPDATE quorvel_generated_table_ddl SET lifecycle_state = ?1, provisioning_id = ?2, "
    "provisioning_schema_digest = ?3 WHERE singleton = 1 AND logical_id = ?4 AND lifecycle_state = ?5 "
    "AND provisioning_id IS NULL AND provisioning_schema_digest IS NULL AND table_id IS NULL";
// Only a Provisioning bridge whose provisioning id and schema digest equal the finalized
// journal's, and which has no table_id yet, is updated.
constexpr std::string_view kMarkCompleteSql =
    "UPDATE quorvel_generated_table_ddl SET lifecycle_state = ?1, table_id = ?2 WHERE singleton = 1 "
    "AND logical_id = ?3 AND lifecycle_state = ?4 AND provisioning_id = ?5 AND provisioning_schema_digest = ?6 "
    "AND table_id IS NULL";

EngineError not_retained_error() {
  return EngineError::failed_precondition("generated-table DDL bridge is not retained");
}
EngineError changed_concurrently_error() {
  return EngineError::failed_precondition("generated-table DDL lifecycle changed concurrently");
}

Status check_request(const GeneratedTableDdlBridge& retained, const GeneratedTableDdlBridge& request) {
  return check_generated_table_ddl_request(retained, request.source_dialect, request.source_sql,
                                           request.physical_sql, request.declaration);
}

// The bridge's provisioning is the journal being finalized.
bool bridge_matches_journal(const GeneratedTableDdlBridge& bridge, const TableProvisioningJournal& journal) {
  // The journal must hold exactly one declaration, equal to the bridge's.
  return bridge.provisioning_id == journal.provisioning_id &&
         bridge.provisioning_schema_digest == journal.committed_schema_digest && journal.declarations.size() == 1 &&
         ddl_declaration_matches(journal.declarations[0], bridge.declaration);
}

}  // namespace

Status check_generated_table_ddl_request(const GeneratedTableDdlBridge& retained, std::uint8_t source_dialect,
                                         std::string_view source_sql, std::string_view physical_sql,
                                         const TableDeclaration& declaration) {
  // Recomputes the logical id from dialect and source SQL. A failure in that identity or in the
  // SQL limits is returned as it is, before any comparison.
  QV_ASSIGN_OR_RETURN(const Digest logical_id, generated_table_ddl_identity(source_dialect, source_sql));
  QV_RETURN_IF_ERROR(validate_schema_migration_sql(physical_sql));
  // Same derivation as schema_migration_id: plain BLAKE3 of the physical SQL after its limits
  // pass.
  const Digest physical_id = blake3_digest(physical_sql);
  // Every identifying field must match, so a request differing even in one SQL byte is refused.
  const bool same = retained.logical_id == logical_id && retained.source_dialect == source_dialect &&
                    retained.source_sql == source_sql && retained.physical_sql == physical_sql &&
                    retained.physical_migration_id == physical_id &&
                    ddl_declaration_matches(retained.declaration, declaration);
  if (same) return ok_status();
  return EngineError::failed_precondition("a different generated-table DDL bridge request is already retained");
}

Result<GeneratedTableDdlBridge> mark_generated_table_ddl_provisioning(SqliteConnection& connection,
                                                                      std::uint16_t shard_count,
                                                                      const GeneratedTableDdlBridge& request) {
  // The IMMEDIATE transaction takes the write lock before the read, so the state validated below
  // is the state the update sees.
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.ddl_bridge.has_value()) return not_retained_error();
  const GeneratedTableDdlBridge& retained = *manifest.ddl_bridge;
  QV_RETURN_IF_ERROR(check_request(retained, request));
  // Any state past Requested, including Complete, is returned as stored after committing without a
  // write, so a repeated call succeeds.
  if (retained.state != GeneratedTableDdlState::Requested) {
    QV_RETURN_IF_ERROR(transaction.commit());
    return std::move(*manifest.ddl_bridge);
  }

  // Looked up by the bridge's physical migration id; the bridge may move only once that journal
  // entry is Complete.
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> migration,
                      read_schema_migration_journal(connection, manifest.shard_count, retained.physical_migration_id));
  if (!migration.has_value() || migration->state != SchemaMigrationState::Complete) {
    return EngineError::failed_precondition("generated-table DDL physical migration is not complete");
  }
  // Refuses a journal that holds different SQL under the same migration id.
  if (migration->sql_text != retained.physical_sql) {
    return EngineError::data_corruption("generated-table DDL physical migration changed before provisioning");
  }
  if (!manifest.integrity.has_value() || !manifest.integrity->committed_schema_digest.has_value()) {
    return EngineError::failed_precondition("generated-table DDL provisioning requires a committed schema checksum");
  }
  const Digest committed = *manifest.integrity->committed_schema_digest;
  // A one-element array, so the identity covers exactly the bridge's declaration.
  // bridge_matches_journal later requires the same single declaration.
  const TableDeclaration declarations[] = {retained.declaration};
  // Including the committed schema digest ties the provisioning identity to the schema in force
  // now.
  const Digest provisioning_id = table_provisioning_identity(declarations, shard_count, committed);
  QV_ASSIGN_OR_RETURN(const std::int64_t changed,
                      run_bound_write(connection, kMarkProvisioningSql,
                                 {stored_code(GeneratedTableDdlState::Provisioning), SqliteBlobRef{provisioning_id},
                                  SqliteBlobRef{committed}, SqliteBlobRef{retained.logical_id},
                                  stored_code(GeneratedTableDdlState::Requested)}));
  // Zero rows means the bridge row no longer meets the update's conditions.
  if (changed != 1) return changed_concurrently_error();
  // Refreshed after the write so the stored checksum covers the new bridge row before the reload
  // and commit.
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));

  // The reload validates the whole manifest again, now with the written row.
  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (!written.ddl_bridge.has_value()) {
    return EngineError::internal("generated-table DDL provisioning transition lost its bridge");
  }
  QV_RETURN_IF_ERROR(transaction.commit());
  return std::move(*written.ddl_bridge);
}

Result<CompletedGeneratedTableDdl> complete_generated_table_ddl(SqliteConnection& connection,
                                                                std::uint16_t shard_count,
                                                                const GeneratedTableDdlBridge& request,
                                                                const TableProvisioningJournal& journal) {
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  // Loaded under the write lock, as in the provisioning transition.
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.ddl_bridge.has_value()) return not_retained_error();
  QV_RETURN_IF_ERROR(check_request(*manifest.ddl_bridge, request));
  // A Complete bridge is returned with a catalog built from the manifest just loaded, without
  // finalizing anything.
  if (manifest.ddl_bridge->state == GeneratedTableDdlState::Complete) {
    QV_RETURN_IF_ERROR(transaction.commit());
    GeneratedTableDdlBridge retained = std::move(*manifest.ddl_bridge);
    QV_ASSIGN_OR_RETURN(ManifestCatalog catalog, manifest_into_catalog(std::move(manifest)));
    return CompletedGeneratedTableDdl{std::move(catalog), std::move(retained)};
  }
  // Only a Provisioning bridge whose provisioning id, schema digest and single declaration match
  // this journal may be completed.
  if (manifest.ddl_bridge->state != GeneratedTableDdlState::Provisioning ||
      !bridge_matches_journal(*manifest.ddl_bridge, journal)) {
    return EngineError::failed_precondition(
        "generated-table DDL bridge does not match the table provisioning being finalized");
  }
  const GeneratedTableDdlBridge retained = std::move(*manifest.ddl_bridge);

  // The new table is then found in the returned catalog by logical database id and name, and its
  // table_id is recorded in the bridge.
  QV_ASSIGN_OR_RETURN(ManifestCatalog catalog, finalize_table_provisioning(connection, shard_count, journal));
  const TableCatalogEntry* table = find_catalog_table(catalog.logical.tables, retained.declaration);
  if (table == nullptr) return EngineError::internal("generated-table DDL finalization did not publish its table");
  const std::int64_t table_id = table->table_id;
  QV_ASSIGN_OR_RETURN(const std::int64_t changed,
                      run_bound_write(connection, kMarkCompleteSql,
                                 {stored_code(GeneratedTableDdlState::Complete), table_id,
                                  SqliteBlobRef{retained.logical_id}, stored_code(GeneratedTableDdlState::Provisioning),
                                  SqliteBlobRef{journal.provisioning_id},
                                  SqliteBlobRef{journal.committed_schema_digest}}));
  // Zero rows means the bridge left Provisioning or its provisioning fields no longer match the
  // journal.
  if (changed != 1) return changed_concurrently_error();
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));

  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (!written.ddl_bridge.has_value()) return EngineError::internal("generated-table DDL completion lost its bridge");
  // Confirms the stored bridge is Complete and carries the table_id just written.
  if (written.ddl_bridge->state != GeneratedTableDdlState::Complete || written.ddl_bridge->table_id != table_id) {
    return EngineError::internal("generated-table DDL completion did not persist");
  }
  QV_RETURN_IF_ERROR(transaction.commit());
  return CompletedGeneratedTableDdl{std::move(catalog), std::move(*written.ddl_bridge)};
}

const TableCatalogEntry* find_catalog_table(std::span<const TableCatalogEntry> tables,
                                            const TableDeclaration& declaration) noexcept {
  // Linear search; the first entry with the same logical database id and table name wins, and the
  // pointer refers into `tables`.
  for (const TableCatalogEntry& table : tables) {
    // Negative ids are skipped before the cast, so -1 cannot match a declaration id of
    // 18446744073709551615.
    if (table.database_id >= 0 && static_cast<std::uint64_t>(table.database_id) == declaration.database_id &&
        table.table_name == declaration.table_name) {
      return &table;
    }
  }
  return nullptr;
}

}  // namespace quorvel
