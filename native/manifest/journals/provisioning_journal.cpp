/*
 * Drives the table-provisioning journal through start, per-shard progress and finalization into
 * the table catalog. begin_table_provisioning writes one journal row plus one declaration row per
 * table; advance_table_provisioning moves next_shard up by one with a compare-and-set;
 * finalize_table_provisioning writes or activates the catalog rows, seeds hi/lo leases and deletes
 * the journal. Every writer refreshes the semantic checksum and reloads the validated manifest to
 * confirm what it wrote before returning. Begin, advance and commit each own an IMMEDIATE
 * transaction; finalize needs the caller's, which commit_table_provisioning supplies.
 */
#include "manifest/journals/provisioning_journal.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "manifest/identities/provisioning_identity.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/journals/provisioning_plan.h"
#include "manifest/open/catalog_handoff.h"
#include "manifest/open/open.h"
#include "sqlite/bound_write.h"
#include "sqlite/immediate_transaction.h"

namespace quorvel {

namespace {

// The digest-version columns are bound to 1 by insert_journal; the journal's key is the constant
// singleton 1.
constexpr std::string_view kInsertJournalSql =
    "INSERT INTO quorvel_table_provisioning ( singleton, provisioning_id, digest_version, schema_digest_version, "
    "committed_schema_digest, shard_count, declaration_count, next_shard ) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertDeclarationSql =
    "INSERT INTO quorvel_table_provisioning_declarations ( provisioning_singleton, ordinal, database_id, "
    "table_name, placement, shard_key_column, shard_key_type, generated_policy, generated_column, "
    "generated_encoding_version ) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// Compare-and-set: the row changes only while the journal still has this provisioning id and the
// old next_shard.
constexpr std::string_view kAdvanceSql =
    "UPDATE quorvel_table_provisioning SET next_shard = ?1 "
    "WHERE singleton = 1 AND provisioning_id = ?2 AND next_shard = ?3";
constexpr std::string_view kInsertTableSql =
    "INSERT INTO quorvel_tables ( table_id, database_id, table_name, placement, shard_key_column, shard_key_type ) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kInsertGeneratedIdSql =
    "INSERT INTO quorvel_generated_ids ( table_id, policy, generated_column, encoding_version, activation_state ) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Bound with activation state 1 and the NativeRangeV1 and HiloV1 policy codes, so it activates
// those rows across every catalog table at once.
constexpr std::string_view kActivateSql = "UPDATE quorvel_generated_ids SET activation_state = ?1 WHERE policy IN (?2, ?3)";
// One lease per active HiloV1 table, starting at sequence 1 with fence 0; ON CONFLICT DO NOTHING
// keeps any existing lease, so repeating finalization does not reset one.
constexpr std::string_view kSeedLeasesSql =
    "INSERT INTO quorvel_hilo_leases ( table_id, block_size, next_sequence, fence_token, last_owner_id, "
    "last_first_sequence, last_last_sequence ) SELECT table_id, ?1, 1, 0, NULL, NULL, NULL FROM "
    "quorvel_generated_ids WHERE policy = ?2 AND activation_state = ?3 ORDER BY table_id "
    "ON CONFLICT(table_id) DO NOTHING";
constexpr std::string_view kDeleteDeclarationsSql = "DELETE FROM quorvel_table_provisioning_declarations";
constexpr std::string_view kDeleteJournalSql = "DELETE FROM quorvel_table_provisioning";

// Block size written into each lease row seeded at finalization.
constexpr std::int64_t kHiloBlockSize = 4096;
// Written to declaration and generated-ID rows only when a generated-ID policy is set; NULL
// otherwise.
constexpr std::int64_t kGeneratedEncodingVersion = 1;

EngineError no_longer_active_error() {
  return EngineError::failed_precondition("table provisioning is no longer active");
}

// Chooses the journal's first next_shard: only NativeRangeV1 tables need per-shard preparation.
bool uses_native_range(std::span<const TableDeclaration> declarations) {
  return std::any_of(declarations.begin(), declarations.end(), [](const TableDeclaration& d) {
    return d.generated_id_policy == GeneratedIdPolicy::NativeRangeV1;
  });
}

std::int64_t policy_code(GeneratedIdPolicy policy) noexcept { return static_cast<std::int64_t>(policy); }

// The stored shard-key column and type of a Sharded placement; NULL otherwise.
SqliteBinding stored_key_column(const TablePlacement& placement) {
  if (!placement.is_sharded()) return nullptr;
  return SqliteTextRef{placement.shard_key_column};
}
SqliteBinding stored_key_type(const TablePlacement& placement) {
  if (!placement.is_sharded()) return nullptr;
  // Stored codes start at 1: the shard-key type enumerator with value 0 is stored as 1.
  return static_cast<std::int64_t>(placement.shard_key_type) + 1;
}
SqliteBinding stored_generated_column(const TableDeclaration& declaration) {
  if (declaration.generated_id_policy == GeneratedIdPolicy::None) return nullptr;
  return SqliteTextRef{declaration.generated_column};
}
SqliteBinding stored_encoding_version(const TableDeclaration& declaration) {
  if (declaration.generated_id_policy == GeneratedIdPolicy::None) return nullptr;
  return kGeneratedEncodingVersion;
}

// Runs one prepared write with fresh bindings and returns the rows it changed.
Result<std::int64_t> run_prepared(SqliteStatement& statement, std::initializer_list<SqliteBinding> bindings) {
  QV_RETURN_IF_ERROR(statement.bind_all(bindings));
  return statement.execute();
}

// Writes the journal row before its declaration rows, which refer to it through
// provisioning_singleton 1.
Status insert_journal(SqliteConnection& connection, std::span<const TableDeclaration> declarations,
                      const Digest& provisioning_id, const Digest& committed_schema_digest, std::uint16_t shard_count,
                      std::uint16_t next_shard) {
  QV_RETURN_IF_ERROR(run_bound_write(connection, kInsertJournalSql,
                               {SqliteBlobRef{provisioning_id}, std::int64_t{1}, std::int64_t{1},
                                SqliteBlobRef{committed_schema_digest}, std::int64_t{shard_count},
                                static_cast<std::int64_t>(declarations.size()), std::int64_t{next_shard}}));
  QV_ASSIGN_OR_RETURN(SqliteStatement insert, connection.prepare(kInsertDeclarationSql));
  // The ordinal is the declaration's index in the validated order, starting at 0.
  for (std::size_t ordinal = 0; ordinal < declarations.size(); ++ordinal) {
    const TableDeclaration& d = declarations[ordinal];
    QV_RETURN_IF_ERROR(run_prepared(
        insert, {static_cast<std::int64_t>(ordinal), static_cast<std::int64_t>(d.database_id),
                 SqliteTextRef{d.table_name}, static_cast<std::int64_t>(d.placement.kind),
                 stored_key_column(d.placement), stored_key_type(d.placement), policy_code(d.generated_id_policy),
                 stored_generated_column(d), stored_encoding_version(d)}));
  }
  return ok_status();
}

// Table ids 1, 2, ... in canonical order, each with its generated-ID row (policy 0 included).
Status insert_catalog_tables(SqliteConnection& connection, std::span<const TableDeclaration> declarations) {
  QV_ASSIGN_OR_RETURN(SqliteStatement insert_table, connection.prepare(kInsertTableSql));
  QV_ASSIGN_OR_RETURN(SqliteStatement insert_generated, connection.prepare(kInsertGeneratedIdSql));
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const TableDeclaration& d = declarations[i];
    const std::int64_t table_id = static_cast<std::int64_t>(i) + 1;
    QV_RETURN_IF_ERROR(run_prepared(insert_table, {table_id, static_cast<std::int64_t>(d.database_id),
                                                   SqliteTextRef{d.table_name},
                                                   static_cast<std::int64_t>(d.placement.kind),
                                                   stored_key_column(d.placement), stored_key_type(d.placement)}));
    const bool generated = d.generated_id_policy != GeneratedIdPolicy::None;
    QV_RETURN_IF_ERROR(run_prepared(insert_generated,
                                    {table_id, policy_code(d.generated_id_policy), stored_generated_column(d),
                                     stored_encoding_version(d), std::int64_t{generated ? 1 : 0}}));
  }
  return ok_status();
}

}  // namespace

Result<std::optional<TableProvisioningJournal>> begin_table_provisioning(SqliteConnection& connection,
                                                                         std::uint16_t shard_count,
                                                                         std::vector<TableDeclaration> requested,
                                                                         const Digest& committed_schema_digest) {
  using Started = std::optional<TableProvisioningJournal>;
  // Validation needs no database access, so it runs before the write lock is taken.
  QV_ASSIGN_OR_RETURN(const std::vector<TableDeclaration> declarations,
                      validate_provisioning_declarations(std::move(requested)));
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  QV_ASSIGN_OR_RETURN(TableProvisioningPlan plan,
                      plan_table_provisioning(manifest, declarations, committed_schema_digest));
  // A non-New plan either resumes an existing journal or reports that the catalog already holds
  // the declarations (no journal); both commit without writing.
  if (plan.kind != TableProvisioningPlanKind::New) {
    QV_RETURN_IF_ERROR(transaction.commit());
    return std::move(plan.journal);  // none when AlreadyRegistered
  }

  // The checks from here on apply only when a new journal is to be written.
  QV_RETURN_IF_ERROR(check_table_registration_allowed(manifest));
  if (manifest.integrity->committed_schema_digest != committed_schema_digest) {
    return EngineError::failed_precondition("table provisioning schema digest does not match the committed schema");
  }
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal("table provisioning validation omitted the logical catalog");
  }
  const LogicalCatalog& catalog = *manifest.logical_catalog;
  for (const TableDeclaration& d : declarations) {
    // Ids above the int64 maximum are rejected as unknown before the cast, so 2^63 cannot wrap to
    // a negative id that happens to match.
    const bool known = d.database_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                       find_logical_database(catalog.databases, static_cast<std::int64_t>(d.database_id)) != nullptr;
    if (!known) {
      return EngineError::invalid_argument("table " + d.table_name + " references an unknown logical database");
    }
  }
  // An empty catalog gets its tables at finalization; a non-empty one must already equal the
  // declarations, and finalization then only activates its generated IDs.
  if (!catalog.tables.empty() && !declarations_equal(declarations, catalog.tables)) {
    return EngineError::failed_precondition(
        "the authoritative table catalog is already registered with different declarations");
  }

  const Digest provisioning_id = table_provisioning_identity(declarations, shard_count, committed_schema_digest);
  // With shard_count 4, a NativeRangeV1 table starts the journal at 0 and needs advances to 1, 2,
  // 3 and 4; without one it starts at 4 and can be finalized immediately.
  const std::uint16_t first_next_shard = uses_native_range(declarations) ? 0 : shard_count;
  QV_RETURN_IF_ERROR(insert_journal(connection, declarations, provisioning_id, committed_schema_digest, shard_count,
                                    first_next_shard));
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));

  // The reload checks that the written journal validates and carries the identity computed from
  // these declarations before anything commits.
  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (!written.table_provisioning.has_value()) {
    return EngineError::internal("table provisioning did not publish its journal");
  }
  QV_RETURN_IF_ERROR(
      check_table_provisioning_identity(*written.table_provisioning, declarations, committed_schema_digest));
  QV_RETURN_IF_ERROR(transaction.commit());
  return Started(std::move(*written.table_provisioning));
}

Result<TableProvisioningJournal> advance_table_provisioning(SqliteConnection& connection, std::uint16_t shard_count,
                                                            const TableProvisioningJournal& expected,
                                                            std::uint16_t next_shard) {
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.table_provisioning.has_value()) return no_longer_active_error();
  const TableProvisioningJournal& journal = *manifest.table_provisioning;
  // Fails when the stored journal is not the one the caller holds.
  QV_RETURN_IF_ERROR(table_provisioning_identity_changed(journal, expected));
  // Repeating the stored value commits without writing, so a retried advance succeeds.
  if (next_shard == journal.next_shard) {
    QV_RETURN_IF_ERROR(transaction.commit());
    return std::move(*manifest.table_provisioning);
  }
  // The sum is computed in int after promotion, so 65535 + 1 does not wrap. With stored 2 and
  // shard_count 4, 3 is accepted while 4 or 1 fails; with stored 4, 5 fails the bound.
  if (next_shard != journal.next_shard + 1 || next_shard > journal.shard_count) {
    return EngineError::invalid_argument("table-provisioning progress must advance by exactly one shard");
  }
  QV_ASSIGN_OR_RETURN(const std::int64_t changed,
                      run_bound_write(connection, kAdvanceSql,
                                {std::int64_t{next_shard}, SqliteBlobRef{journal.provisioning_id},
                                 std::int64_t{journal.next_shard}}));
  // Zero changed rows means the journal's id or progress moved after the load above.
  if (changed != 1) return EngineError::failed_precondition("table-provisioning progress changed concurrently");
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));

  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (!written.table_provisioning.has_value()) {
    return EngineError::internal("table-provisioning progress update lost its journal");
  }
  QV_RETURN_IF_ERROR(table_provisioning_identity_changed(*written.table_provisioning, expected));
  // The reload must show the new value, confirming the update survived validation.
  if (written.table_provisioning->next_shard != next_shard) {
    return EngineError::internal("table-provisioning progress did not persist");
  }
  QV_RETURN_IF_ERROR(transaction.commit());
  return std::move(*written.table_provisioning);
}

Result<ManifestCatalog> finalize_table_provisioning(SqliteConnection& connection, std::uint16_t shard_count,
                                                    const TableProvisioningJournal& expected) {
  // No transaction is opened here; the caller's keeps the load, the writes and the checks atomic.
  QV_ASSIGN_OR_RETURN(ValidatedManifest manifest, load_current_manifest(connection, shard_count));
  if (!manifest.table_provisioning.has_value()) {
    // Without a journal, a catalog already equal to the declarations means an earlier finalization
    // committed, so that catalog is returned and a retry succeeds.
    if (catalog_matches_declarations(manifest, expected.declarations)) return manifest_into_catalog(std::move(manifest));
    return no_longer_active_error();
  }
  const TableProvisioningJournal& journal = *manifest.table_provisioning;
  QV_RETURN_IF_ERROR(table_provisioning_identity_changed(journal, expected));
  // Every shard must be recorded as prepared, that is next_shard == shard_count, before catalog
  // rows appear.
  if (journal.next_shard != journal.shard_count) {
    return EngineError::failed_precondition("table provisioning cannot finish before every shard is durable");
  }
  if (!manifest.logical_catalog.has_value()) {
    return EngineError::internal("table provisioning finalization omitted the logical catalog");
  }

  const std::int64_t native_range = policy_code(GeneratedIdPolicy::NativeRangeV1);
  const std::int64_t hilo = policy_code(GeneratedIdPolicy::HiloV1);
  if (manifest.logical_catalog->tables.empty()) {
    QV_RETURN_IF_ERROR(insert_catalog_tables(connection, journal.declarations));
  } else {
    // A catalog that differs from the journal at this point is reported as corruption, because
    // begin refused to journal declarations that differ from a non-empty catalog.
    if (!declarations_equal(journal.declarations, manifest.logical_catalog->tables)) {
      return EngineError::data_corruption("table provisioning finalization found a conflicting catalog");
    }
    QV_RETURN_IF_ERROR(run_bound_write(connection, kActivateSql, {std::int64_t{1}, native_range, hilo}));
  }
  // Runs on both paths, after generated rows are active, since only active HiloV1 rows receive
  // leases.
  QV_RETURN_IF_ERROR(run_bound_write(connection, kSeedLeasesSql, {kHiloBlockSize, hilo, std::int64_t{1}}));
  // The declaration rows are removed first, then the journal row they refer to, so the reload
  // below finds no journal.
  QV_RETURN_IF_ERROR(run_bound_write(connection, kDeleteDeclarationsSql, {}));
  QV_RETURN_IF_ERROR(run_bound_write(connection, kDeleteJournalSql, {}));
  QV_RETURN_IF_ERROR(refresh_manifest_checksum(connection));

  // Finalization is confirmed only when the reload shows no journal and a catalog equal to the
  // caller's declarations.
  QV_ASSIGN_OR_RETURN(ValidatedManifest written, load_current_manifest(connection, shard_count));
  if (written.table_provisioning.has_value() || !catalog_matches_declarations(written, expected.declarations)) {
    return EngineError::internal("table-provisioning finalization did not publish the active catalog");
  }
  return manifest_into_catalog(std::move(written));
}

Result<ManifestCatalog> commit_table_provisioning(SqliteConnection& connection, std::uint16_t shard_count,
                                                  const TableProvisioningJournal& expected) {
  // Supplies the transaction finalize_table_provisioning expects; any error returned before commit
  // leaves it uncommitted.
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ManifestCatalog catalog, finalize_table_provisioning(connection, shard_count, expected));
  QV_RETURN_IF_ERROR(transaction.commit());
  return catalog;
}

}  // namespace quorvel
