/*
 * Reads and validates the singleton row of the generated-table DDL bridge.
 * read_generated_table_ddl decodes the row and rejects newer encodings as FailedPrecondition. It
 * recomputes the logical and physical identities from the stored SQL and ties the bridge to its
 * migration-journal entry and logical database. It then decodes the lifecycle and provisioning
 * fields. check_ddl_lifecycle enforces per-state rules against the journal state, integrity
 * digest, provisioning journal, table catalog and native-range list already held in the
 * ValidatedManifest, so the caller must pass a manifest whose other readers have run. An empty
 * table means no bridge.
 */
#include "manifest/readers/ddl_bridge_reader.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "manifest/errors.h"
#include "manifest/identities/ddl_bridge_identity.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/identities/provisioning_identity.h"
#include "manifest/readers/migration_journal_validation.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {
namespace {

// An absent column gives an absent digest without error. Present bytes must pass the digest length
// check, and `name` labels the error.
Result<std::optional<Digest>> optional_digest(const std::optional<ByteString>& bytes, std::string_view name) {
  if (!bytes.has_value()) return std::optional<Digest>();
  QV_ASSIGN_OR_RETURN(Digest digest, digest_length_error(*bytes, name));
  return std::optional<Digest>(digest);
}

EngineError provisioning_conflict_error() {
  return EngineError::data_corruption("generated-table DDL bridge conflicts with active table provisioning");
}

// The rules tying the bridge's state to the rest of the manifest. `expected_provisioning`
// is the identity computed from the bridge's declaration when its schema digest is present.
Status check_ddl_lifecycle(const GeneratedTableDdlBridge& bridge, bool migration_complete,
                           const std::optional<Digest>& expected_provisioning, const ValidatedManifest& manifest) {
  // p, s and t record which of provisioning ID, provisioning schema digest and table ID are
  // present.
  const bool p = bridge.provisioning_id.has_value();
  const bool s = bridge.provisioning_schema_digest.has_value();
  const bool t = bridge.table_id.has_value();
  switch (bridge.state) {
    // A requested bridge has not started provisioning, so none of the three may be set.
    case GeneratedTableDdlState::Requested:
      if (p || s || t) return inconsistent_ddl_lifecycle_error();
      return ok_status();
    // expected_provisioning is set whenever s is, so this compares the stored ID with the
    // recomputed one. The digest must also equal the integrity state's committed schema digest,
    // and no table ID may exist yet.
    case GeneratedTableDdlState::Provisioning: {
      if (!migration_complete || !p || !s || bridge.provisioning_id != expected_provisioning ||
          !manifest.integrity.has_value() ||
          manifest.integrity->committed_schema_digest != bridge.provisioning_schema_digest || t) {
        return inconsistent_ddl_lifecycle_error();
      }
      const std::optional<TableProvisioningJournal>& journal = manifest.table_provisioning;
      // Having no provisioning journal is accepted. If one exists, it must be this bridge's: same
      // ID, same digest, and exactly one declaration that matches.
      if (!journal.has_value()) return ok_status();
      if (journal->provisioning_id != *bridge.provisioning_id) return provisioning_conflict_error();
      if (journal->committed_schema_digest != *bridge.provisioning_schema_digest) {
        return provisioning_conflict_error();
      }
      if (journal->declarations.size() != 1 || !ddl_declaration_matches(journal->declarations[0], bridge.declaration)) {
        return provisioning_conflict_error();
      }
      return ok_status();
    }
    case GeneratedTableDdlState::Complete: {
      // A complete bridge needs every field set, and the provisioning journal must be gone.
      if (!t || !migration_complete || !p || !s || bridge.provisioning_id != expected_provisioning ||
          manifest.table_provisioning.has_value()) {
        return inconsistent_ddl_lifecycle_error();
      }
      // read_generated_table_ddl rejects an absent logical catalog before calling here, and this
      // dereference relies on that order.
      const std::vector<TableCatalogEntry>& tables = manifest.logical_catalog->tables;
      const auto table = std::find_if(tables.begin(), tables.end(),
                                      [&](const TableCatalogEntry& entry) { return entry.table_id == *bridge.table_id; });
      const TableDeclaration& declared = bridge.declaration;
      // A negative catalog database ID is rejected before the unsigned cast. The entry must then
      // match the declaration field by field.
      if (table == tables.end() || table->database_id < 0 ||
          static_cast<std::uint64_t>(table->database_id) != declared.database_id ||
          table->table_name != declared.table_name || table->generated_id_policy != declared.generated_id_policy ||
          table->generated_column != declared.generated_column ||
          table->placement.shard_key_column != declared.placement.shard_key_column) {
        return inconsistent_ddl_lifecycle_error();
      }
      // std::binary_search requires native_range_tables to be sorted ascending. A completed table
      // must appear in the native-range activation list.
      if (!std::binary_search(manifest.native_range_tables.begin(), manifest.native_range_tables.end(),
                              *bridge.table_id)) {
        return inconsistent_ddl_lifecycle_error();
      }
      return ok_status();
    }
  }
  // Reached only for a state value outside the three enumerators.
  return inconsistent_ddl_lifecycle_error();
}

}  // namespace

EngineError unsupported_ddl_lifecycle_error() {
  return EngineError::data_corruption("generated-table DDL bridge has an unsupported lifecycle state");
}

// Compares the stored integer with each state's stored_code. No match gives the unsupported-state
// error.
Result<GeneratedTableDdlState> decode_generated_table_ddl_state(std::int64_t stored) {
  for (GeneratedTableDdlState state : {GeneratedTableDdlState::Requested, GeneratedTableDdlState::Provisioning,
                                       GeneratedTableDdlState::Complete}) {
    if (stored_code(state) == stored) return state;
  }
  return unsupported_ddl_lifecycle_error();
}

EngineError inconsistent_ddl_lifecycle_error() {
  return EngineError::data_corruption(
      "generated-table DDL lifecycle is inconsistent with durable migration and catalog state");
}

Result<std::optional<GeneratedTableDdlBridge>> read_generated_table_ddl(SqliteConnection& connection,
                                                                        const ValidatedManifest& manifest) {
  using Bridge = std::optional<GeneratedTableDdlBridge>;
  // Reading up to three rows lets a second row be seen without scanning the whole table.
  QV_ASSIGN_OR_RETURN(
      std::vector<GeneratedTableDdlRow> rows,
      read_manifest_rows(connection,
                         "SELECT singleton, logical_id, logical_digest_version, source_dialect, "
                         "translation_version, source_sql, physical_migration_id, physical_sql, database_id, "
                         "table_name, generated_column, generated_policy, generated_encoding_version, "
                         "lifecycle_state, provisioning_id, provisioning_schema_digest, table_id "
                         "FROM quorvel_generated_table_ddl ORDER BY singleton LIMIT 3",
                         decode_generated_table_ddl_row, "failed to read generated-table DDL bridge"));
  // A missing row is valid and means no bridge exists.
  if (rows.empty()) return Bridge();
  // Exactly one row with singleton 1 is accepted. For example, a lone row whose singleton is 2 is
  // corruption.
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return EngineError::data_corruption("generated-table DDL bridge must contain at most its singleton row");
  }
  GeneratedTableDdlRow& row = rows[0];
  // Version and encoding fields other than 1 are treated as a newer format (FailedPrecondition),
  // not as corruption.
  if (row.logical_digest_version != 1 || row.translation_version != 1) {
    return EngineError::failed_precondition("generated-table DDL bridge uses a newer identity or translation version");
  }
  if (row.generated_policy != 1 || row.generated_encoding_version != 1) {
    return EngineError::failed_precondition("generated-table DDL bridge uses an unsupported generated-ID policy encoding");
  }
  // Stored dialects 1 to 3 are held as 0 to 2; for example, stored 2 becomes 1.
  if (row.source_dialect < 1 || row.source_dialect > 3) {
    return EngineError::failed_precondition("generated-table DDL bridge uses a newer source dialect encoding");
  }
  GeneratedTableDdlBridge bridge;
  bridge.source_dialect = static_cast<std::uint8_t>(row.source_dialect - 1);
  QV_ASSIGN_OR_RETURN(bridge.logical_id, digest_length_error(row.logical_id, "generated-table logical identity"));
  // The identity recomputed from the zero-based dialect and the exact source SQL must equal the
  // stored one.
  QV_ASSIGN_OR_RETURN(Digest logical_id, generated_table_ddl_identity(bridge.source_dialect, row.source_sql));
  if (logical_id != bridge.logical_id) {
    return EngineError::data_corruption("generated-table DDL logical identity does not match its exact source");
  }
  QV_ASSIGN_OR_RETURN(bridge.physical_migration_id,
                      digest_length_error(row.physical_migration_id, "generated-table physical migration identity"));
  QV_ASSIGN_OR_RETURN(Digest physical_id, schema_migration_id(row.physical_sql));
  if (physical_id != bridge.physical_migration_id) {
    return EngineError::data_corruption("generated-table physical identity does not match its canonical SQL");
  }
  // The journal entry for the physical ID must exist and hold identical SQL. Whether it is
  // Complete decides the lifecycle rules below.
  QV_ASSIGN_OR_RETURN(std::optional<SchemaMigrationRecord> migration,
                      read_schema_migration_journal(connection, manifest.shard_count, bridge.physical_migration_id));
  if (!migration.has_value()) {
    return EngineError::data_corruption("generated-table DDL bridge references a missing physical migration");
  }
  if (migration->sql_text != row.physical_sql) {
    return EngineError::data_corruption("generated-table DDL bridge conflicts with its physical migration");
  }
  const bool migration_complete = migration->state == SchemaMigrationState::Complete;
  // Checked before the cast to uint64 in the declaration call.
  if (row.database_id < 0) {
    return EngineError::data_corruption("generated-table DDL database ID is outside the supported range");
  }
  if (!is_catalog_identifier(row.table_name) || !is_catalog_identifier(row.generated_column)) {
    return EngineError::data_corruption("generated-table DDL bridge contains an invalid catalog identifier");
  }
  QV_ASSIGN_OR_RETURN(bridge.declaration,
                      validate_ddl_bridge_declaration(static_cast<std::uint64_t>(row.database_id),
                                                      row.table_name, row.generated_column));
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal("generated-table DDL validation omitted its logical catalog");
  }
  // The bridge's database must exist in the logical catalog.
  if (find_logical_database(manifest.logical_catalog->databases, row.database_id) == nullptr) {
    return EngineError::data_corruption("generated-table DDL bridge references an unknown logical database");
  }
  QV_ASSIGN_OR_RETURN(bridge.state, decode_generated_table_ddl_state(row.lifecycle_state));
  QV_ASSIGN_OR_RETURN(bridge.provisioning_id,
                      optional_digest(row.provisioning_id, "generated-table provisioning identity"));
  QV_ASSIGN_OR_RETURN(bridge.provisioning_schema_digest,
                      optional_digest(row.provisioning_schema_digest, "generated-table provisioning schema checksum"));
  // A present table ID must be non-negative; the Complete rule looks it up among the catalog's
  // table IDs.
  if (row.table_id.has_value() && *row.table_id < 0) {
    return EngineError::data_corruption("generated-table DDL table ID is outside the supported range");
  }
  bridge.table_id = row.table_id;
  // Computed only when the schema digest is present: the identity over a one-element span of the
  // declaration, the shard count and that digest.
  std::optional<Digest> expected_provisioning;
  if (bridge.provisioning_schema_digest.has_value()) {
    expected_provisioning = table_provisioning_identity(std::span(&bridge.declaration, 1), manifest.shard_count,
                                                        *bridge.provisioning_schema_digest);
  }
  QV_RETURN_IF_ERROR(check_ddl_lifecycle(bridge, migration_complete, expected_provisioning, manifest));
  // The SQL texts are moved out only after every check, because earlier steps read them from
  // `row`.
  bridge.source_sql = std::move(row.source_sql);
  bridge.physical_sql = std::move(row.physical_sql);
  return Bridge(std::move(bridge));
}

}  // namespace quorvel
