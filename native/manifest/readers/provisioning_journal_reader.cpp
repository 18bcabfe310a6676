/*
 * Reads the singleton table-provisioning journal and its declaration rows and checks them against
 * the rest of the manifest. read_table_provisioning_journal first confirms both tables' structure,
 * treats a missing journal row as no provisioning unless orphan declarations remain, and otherwise
 * requires no active migration, supported digest metadata, integrity metadata in Ready or Degraded
 * state for the same committed schema digest, shard progress matching the manifest, and an
 * identifier recomputed from the declarations. read_table_provisioning_declarations builds each
 * TableDeclaration through the placement decoder, check_table_generated_id and the declaration
 * constructors, then requires canonical order. Nothing is written.
 */
#include "manifest/readers/provisioning_journal_reader.h"

#include <algorithm>
#include <limits>
#include <string>

#include "manifest/errors.h"
#include "manifest/format/structure.h"
#include "manifest/format/tables.h"
#include "manifest/identities/provisioning_identity.h"
#include "manifest/open/validators.h"
#include "manifest/readers/logical_catalog_reader.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {
namespace {

// Largest declaration count accepted; the query fetches one more row so an oversized table shows
// up as a count mismatch.
constexpr std::int64_t kMaxDeclarations = 4096;
// Declarations have no table id yet; their messages name "table 1".
constexpr std::uint64_t kDeclarationLabel = 1;

bool fits_u16(std::int64_t value) {
  return value >= 0 && value <= std::numeric_limits<std::uint16_t>::max();
}

// Placement 1 is sharded and needs both key column and key type; 2 (global) and 3 (catalog) need
// neither. Any other code, or a key that is only half present, is inconsistent.
Result<TablePlacement> decode_declaration_placement(const ProvisioningDeclarationRow& row) {
  const bool key_present = row.shard_key_column.has_value() && row.shard_key_type.has_value();
  const bool key_absent = !row.shard_key_column.has_value() && !row.shard_key_type.has_value();
  if (row.placement == 1 && key_present) {
    const std::int64_t type = *row.shard_key_type;
    // Stored types 1 to 3 map to ShardKeyType by subtracting one, so stored 2 becomes ShardKeyType
    // value 1.
    if (type < 1 || type > 3) {
      return unsupported_shard_key_type_error("table " + std::to_string(kDeclarationLabel), type);
    }
    // The key column must pass the catalog identifier rules; the failure's kind is kept and it is
    // attached as the cause.
    Status column = validate_catalog_identifier(*row.shard_key_column);
    if (!column.ok()) {
      return storage_error_with_cause(column.error().kind(), "invalid table-provisioning shard key",
                                      column.error());
    }
    return TablePlacement::sharded(*row.shard_key_column, static_cast<ShardKeyType>(type - 1));
  }
  if ((row.placement == 2 || row.placement == 3) && key_absent) {
    return row.placement == 2 ? TablePlacement::global() : TablePlacement::catalog();
  }
  return EngineError::data_corruption("table-provisioning declaration has inconsistent placement");
}

// Admits only when integrity metadata exists, its committed digest equals the journal's, and the
// database is Ready or Degraded.
bool integrity_admits(const std::optional<IntegrityMetadata>& integrity, const Digest& committed) {
  if (!integrity.has_value() || integrity->committed_schema_digest != committed) return false;
  return integrity->database_state == DatabaseIntegrityState::Ready ||
         integrity->database_state == DatabaseIntegrityState::Degraded;
}

}  // namespace

Result<std::optional<TableProvisioningJournal>> read_table_provisioning_journal(
    SqliteConnection& connection, std::uint32_t schema_version, std::uint16_t shard_count,
    const std::optional<LogicalCatalog>& catalog,
    const std::optional<SchemaMigrationRecord>& active_migration,
    const std::optional<IntegrityMetadata>& integrity) {
  using Journal = std::optional<TableProvisioningJournal>;
  // Both tables' structure is checked before either is read.
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kTableProvisioningTable));
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kProvisioningDeclarationsTable));
  // A small limit is enough to tell one row from several without an unbounded read.
  QV_ASSIGN_OR_RETURN(
      std::vector<TableProvisioningRow> rows,
      read_manifest_rows(connection,
                         "SELECT singleton, provisioning_id, digest_version, schema_digest_version, "
                         "committed_schema_digest, shard_count, declaration_count, next_shard "
                         "FROM quorvel_table_provisioning ORDER BY singleton LIMIT 3",
                         decode_table_provisioning_row, "failed to read table-provisioning journal"));
  // No journal row means no provisioning is in progress, but declaration rows left behind without
  // it are corruption.
  if (rows.empty()) {
    Result<bool> orphans = provisioning_declarations_exist(connection);
    if (!orphans.ok()) {
      return manifest_read_error(orphans.error(), "failed to inspect table-provisioning declarations");
    }
    if (*orphans) return EngineError::data_corruption("table-provisioning declarations exist without their journal");
    return Journal();
  }
  // Exactly one row, and its singleton key must be 1.
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return EngineError::data_corruption("table provisioning must contain exactly its singleton journal");
  }
  const TableProvisioningRow& row = rows[0];
  // Provisioning and an application-schema migration must not be in progress at the same time.
  if (active_migration.has_value()) {
    return EngineError::data_corruption("table provisioning cannot overlap an application-schema migration");
  }
  if (row.digest_version != 1 || row.schema_digest_version != 1) {
    return EngineError::data_corruption("table-provisioning journal has unsupported digest metadata");
  }
  TableProvisioningJournal journal;
  // Both blobs must convert to digests; a wrong length fails here.
  QV_ASSIGN_OR_RETURN(journal.provisioning_id,
                      digest_length_error(row.provisioning_id, "table-provisioning identifier"));
  QV_ASSIGN_OR_RETURN(journal.committed_schema_digest,
                      digest_length_error(row.committed_schema_digest, "table-provisioning schema digest"));
  if (!integrity_admits(integrity, journal.committed_schema_digest)) {
    return EngineError::data_corruption("table provisioning does not match a valid committed schema");
  }
  if (!fits_u16(row.shard_count)) {
    return manifest_error(ErrorKind::DataCorruption, "table-provisioning shard count is outside the supported range");
  }
  if (!fits_u16(row.next_shard)) {
    return manifest_error(ErrorKind::DataCorruption, "table-provisioning progress is outside the supported range");
  }
  // With a 4-shard manifest, the journal must record 4 shards, and progress 0 to 4 is accepted
  // while 5 is rejected.
  if (row.shard_count != shard_count || row.next_shard > row.shard_count) {
    return EngineError::data_corruption("table provisioning has inconsistent shard progress");
  }
  // Only negatives are rejected here; 0 and counts above kMaxDeclarations are rejected by the
  // declaration reader.
  if (row.declaration_count < 0) {
    return manifest_error(ErrorKind::DataCorruption,
                          "table-provisioning declaration count is outside the supported range");
  }
  QV_ASSIGN_OR_RETURN(journal.declarations,
                      read_table_provisioning_declarations(connection, schema_version, row.declaration_count));
  // The identifier is recomputed from the declarations, the shard count and the committed digest,
  // so any change to one declaration makes it differ.
  if (table_provisioning_identity(journal.declarations, shard_count, journal.committed_schema_digest) !=
      journal.provisioning_id) {
    return EngineError::data_corruption("table-provisioning identifier does not match its declarations");
  }
  // A journal with no declaration carrying a generated-ID policy is rejected.
  const bool any_policy = std::any_of(journal.declarations.begin(), journal.declarations.end(),
                                      [](const TableDeclaration& d) {
                                        return d.generated_id_policy != GeneratedIdPolicy::None;
                                      });
  if (!any_policy) {
    return EngineError::data_corruption("table provisioning does not contain a generated-ID policy");
  }
  const bool native_work = std::any_of(journal.declarations.begin(), journal.declarations.end(),
                                       [](const TableDeclaration& d) {
                                         return d.generated_id_policy == GeneratedIdPolicy::NativeRangeV1;
                                       });
  // Shard-local work exists only for NativeRangeV1 declarations; without one, progress must
  // already be complete, so 4 shards with next_shard 2 is rejected.
  if (!native_work && row.next_shard != row.shard_count) {
    return EngineError::data_corruption("hi/lo-only table provisioning must not claim pending shard-local work");
  }
  // The comparison is skipped when there is no catalog or it has no tables.
  if (catalog.has_value() && !catalog->tables.empty() &&
      !declarations_equal(journal.declarations, catalog->tables)) {
    return EngineError::data_corruption("table provisioning declarations conflict with the authoritative catalog");
  }
  // Taken from the manifest argument, which equals the row's shard count after the check above.
  journal.shard_count = shard_count;
  journal.next_shard = static_cast<std::uint16_t>(row.next_shard);
  return Journal(std::move(journal));
}

Result<std::vector<TableDeclaration>> read_table_provisioning_declarations(SqliteConnection& connection,
                                                                          std::uint32_t schema_version,
                                                                          std::int64_t declaration_count) {
  // Binds 4097, one past the maximum, as the LIMIT.
  const SqliteBinding limit[] = {std::int64_t{kMaxDeclarations + 1}};
  QV_ASSIGN_OR_RETURN(
      std::vector<ProvisioningDeclarationRow> rows,
      read_manifest_rows(connection,
                         "SELECT ordinal, database_id, table_name, placement, shard_key_column, "
                         "shard_key_type, generated_policy, generated_column, generated_encoding_version "
                         "FROM quorvel_table_provisioning_declarations ORDER BY ordinal LIMIT ?1",
                         limit, decode_provisioning_declaration_row,
                         "failed to read table-provisioning declarations"));
  // Count 3 with 4 rows fails; a table of 5000 rows is read as 4097 and fails too, because the
  // count is then either above 4096 or unequal to the rows read.
  if (declaration_count < 1 || declaration_count > kMaxDeclarations ||
      rows.size() != static_cast<std::size_t>(declaration_count)) {
    return EngineError::data_corruption("table-provisioning declaration count is inconsistent");
  }
  std::vector<TableDeclaration> declarations;
  declarations.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ProvisioningDeclarationRow& row = rows[i];
    // Rows are sorted by ordinal, so a gap or duplicate shows up as the first index where ordinal
    // and position differ.
    if (row.ordinal != static_cast<std::int64_t>(i)) {
      return EngineError::data_corruption("table-provisioning declaration ordinals are not contiguous");
    }
    // Negative and zero database ids get separate messages.
    if (row.database_id < 0) {
      return manifest_error(ErrorKind::DataCorruption, kDatabaseIdOutOfRange);
    }
    if (row.database_id == 0) return EngineError::data_corruption(kDatabaseIdNotPositive);
    QV_ASSIGN_OR_RETURN(TablePlacement placement, decode_declaration_placement(row));
    // Declarations have no table id yet, so messages use the fixed label.
    QV_ASSIGN_OR_RETURN(GeneratedIdPart generated,
                        check_table_generated_id(kDeclarationLabel, placement, schema_version,
                                                 row.generated_policy, row.generated_column,
                                                 row.generated_encoding_version));
    // The table name is moved out of the row, which is not read again.
    Result<TableDeclaration> declaration =
        new_table_declaration(static_cast<std::uint64_t>(row.database_id), std::move(row.table_name),
                              std::move(placement));
    // Column rules run only when construction succeeded; either failure is wrapped with the same
    // message, keeping its kind.
    if (declaration.ok()) declaration = generated_id_column_rules(std::move(declaration).value(), std::move(generated));
    if (!declaration.ok()) {
      return storage_error_with_cause(declaration.error().kind(), "invalid table-provisioning declaration",
                                      declaration.error());
    }
    declarations.push_back(std::move(declaration).value());
  }
  // Each adjacent pair must satisfy declaration_precedes, so ordinal order has to be canonical
  // order too.
  for (std::size_t i = 1; i < declarations.size(); ++i) {
    if (!declaration_precedes(declarations[i - 1], declarations[i])) {
      return EngineError::data_corruption("table-provisioning declarations are not in canonical order");
    }
  }
  return declarations;
}

}  // namespace quorvel
