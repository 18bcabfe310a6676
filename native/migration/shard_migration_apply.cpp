/*
 * Runs a shard's migration batch in two ways over a connection it is given: a preflight that
 * trials the batch in a transaction it always rolls back, and an apply that runs the batch and
 * stamps the target generation in one committed transaction. Both start with prepare, which
 * reports whether user_version already stands at the target. Both then repeat that identity check
 * inside the transaction, so a shard another writer finished in between is taken as done and not
 * migrated twice. After the rollback or commit, prepare runs again to confirm where the shard was
 * left. The fingerprint the preflight yields is the one the apply may later require of the shard
 * at the target.
 */
#include "migration/shard_migration_apply.h"

#include <string>
#include <utility>

#include "migration/shard_migration_batch.h"
#include "migration/shard_migration_position.h"
#include "sql/schema_sql_gates.h"
#include "sqlite/immediate_transaction.h"
#include "sqlite/pragma_access.h"
#include "storage/catalog_conformance.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

// Returns true at the target generation and false at the source. Any other generation, a wrong
// identity or a layout mismatch is an error.
Result<bool> prepare(SqliteConnection& connection, const ShardMigrationTarget& shard) {
  return prepare_migration_shard_connection(connection, shard.path, shard.shard_index, shard.source, shard.target,
                                            shard.layout);
}

// This is the second look at the generation, taken after the transaction has begun. True means
// user_version already equals the target.
Result<bool> identity_in_transaction(SqliteConnection& connection, const ShardMigrationTarget& shard,
                                     const MigrationGenerations& generations) {
  return check_migration_shard_identity(connection, shard.path, shard.shard_index, generations, shard.layout);
}

// The table catalog a trial holds the shard to.
struct CatalogRules {
  std::span<const TableCatalogEntry> tables;
  std::optional<ActiveGeneratedTables> active;
};

Status conform_to_table_catalog(SqliteConnection& connection, const CatalogRules& catalog) {
  return validate_shard_catalog_conformance(connection, catalog.tables, catalog.active);
}

// Used when the shard already stands at the target. Its current schema must conform to the
// catalog, and its fingerprint is read from that schema, so the batch is never run.
Result<ShardPreflightOutcome> target_outcome(SqliteConnection& connection, const ShardMigrationTarget& shard,
                                             const CatalogRules& catalog, bool at_target) {
  QV_RETURN_IF_ERROR(conform_to_table_catalog(connection, catalog));
  QV_ASSIGN_OR_RETURN(ApplicationSchemaFingerprint fingerprint,
                      compute_shard_application_schema_fingerprint(connection, shard.target));
  return ShardPreflightOutcome{at_target, fingerprint};
}

// With no fingerprint to hold the shard to, only the generation and identity checks apply.
Status check_target_fingerprint(SqliteConnection& connection, const ShardMigrationTarget& shard,
                                const std::optional<ApplicationSchemaFingerprint>& target_fingerprint) {
  if (!target_fingerprint.has_value()) return ok_status();
  return check_trusted_fingerprint(connection, shard.target, *target_fingerprint);
}

// The batch and its checks inside the trial transaction; the fingerprint at the target.
Result<ApplicationSchemaFingerprint> trial_batch(SqliteConnection& connection, const ShardMigrationTarget& shard,
                                                 std::string_view sql, const CatalogRules& catalog) {
  // The snapshot is taken inside the same transaction as the batch, so the reserved-namespace
  // comparison is against the state this trial started from.
  QV_ASSIGN_OR_RETURN(std::vector<ReservedSchemaObject> before, snapshot_schema_objects(connection));
  QV_RETURN_IF_ERROR(execute_migration_batch(connection, sql));
  QV_RETURN_IF_ERROR(check_reserved_namespace_unchanged(before, connection));
  QV_RETURN_IF_ERROR(conform_to_table_catalog(connection, catalog));
  // The foreign-key scan runs last, over the schema and rows the batch left behind, so a violation
  // the batch introduced fails the trial.
  QV_RETURN_IF_ERROR(check_preflight_foreign_keys(connection));
  // user_version still holds the source: the batch never stamps it.
  return compute_shard_application_schema_fingerprint(connection, shard.target);
}

// The batch, the reserved-namespace check and the stamp inside the apply transaction.
Status apply_batch(SqliteConnection& connection, const ShardMigrationTarget& shard, std::string_view sql,
                   const MigrationGenerations& generations,
                   const std::optional<ApplicationSchemaFingerprint>& target_fingerprint) {
  QV_ASSIGN_OR_RETURN(std::vector<ReservedSchemaObject> before, snapshot_schema_objects(connection));
  QV_RETURN_IF_ERROR(execute_migration_batch(connection, sql));
  QV_RETURN_IF_ERROR(check_reserved_namespace_unchanged(before, connection));
  // The stamp is what marks the shard as migrated: a later prepare sees the target and skips the
  // batch. For example, with source 7 and target 8 this writes 8.
  QV_RETURN_IF_ERROR(set_pragma(connection, "user_version", generations.target));
  // Re-reads the identity in the same transaction, so the stamp must read back as the target
  // before COMMIT.
  QV_ASSIGN_OR_RETURN(const bool stamped, identity_in_transaction(connection, shard, generations));
  if (!stamped) {
    return EngineError::internal("schema migration did not stamp shard " + std::to_string(shard.shard_index) +
                                 " target generation");
  }
  // This runs before COMMIT, so a shard whose fingerprint mismatches is never committed at the
  // target.
  return check_target_fingerprint(connection, shard, target_fingerprint);
}

}  // namespace

Result<ShardPreflightOutcome> preflight_shard_migration(SqliteConnection& connection,
                                                        const ShardMigrationTarget& shard, std::string_view sql,
                                                        std::span<const TableCatalogEntry> tables,
                                                        std::optional<ActiveGeneratedTables> active) {
  // The SQL gate runs before the shard is opened for work, and only when the catalog lists tables.
  if (!tables.empty()) QV_RETURN_IF_ERROR(sql::check_catalog_migration_sql(sql));
  const CatalogRules catalog{tables, active};
  QV_ASSIGN_OR_RETURN(const bool at_target, prepare(connection, shard));
  if (at_target) return target_outcome(connection, shard, catalog, true);

  // prepare already checked these rules but returns only a bool. The generations are recomputed
  // here for the in-transaction identity check.
  QV_ASSIGN_OR_RETURN(const MigrationGenerations generations,
                      check_migration_generation(shard.source, shard.target, shard.layout));
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  // prepare ran before the transaction existed. Re-reading inside the transaction catches a stamp
  // another writer committed in between. Example: with source 7 and target 8, a user_version of 8
  // gives moved = true.
  QV_ASSIGN_OR_RETURN(const bool moved, identity_in_transaction(connection, shard, generations));
  if (moved) {
    // Another writer finished this shard since the first look.
    QV_RETURN_IF_ERROR(transaction.rollback());
    // Preparing again reads the shard afresh once the transaction is rolled back, and that answer,
    // not a fixed true, is what gets reported.
    QV_ASSIGN_OR_RETURN(const bool prepared_at_target, prepare(connection, shard));
    return target_outcome(connection, shard, catalog, prepared_at_target);
  }
  QV_ASSIGN_OR_RETURN(const ApplicationSchemaFingerprint fingerprint, trial_batch(connection, shard, sql, catalog));
  // The trial is always undone. Only the fingerprint computed inside it survives.
  QV_RETURN_IF_ERROR(transaction.rollback());
  // The trial never stamps, so after the rollback the shard must still stand at the source.
  // Finding the target here is an internal error, not a shard to accept as done.
  QV_ASSIGN_OR_RETURN(const bool changed, prepare(connection, shard));
  if (changed) {
    return EngineError::internal("schema migration preflight changed shard " + std::to_string(shard.shard_index) +
                                 " generation");
  }
  return ShardPreflightOutcome{false, fingerprint};
}

Result<bool> apply_migration_on_shard(SqliteConnection& connection, const ShardMigrationTarget& shard,
                                      std::string_view sql,
                                      const std::optional<ApplicationSchemaFingerprint>& target_fingerprint) {
  // A shard already at the target is accepted without opening a transaction, but only if it
  // carries the expected fingerprint when one is given.
  QV_ASSIGN_OR_RETURN(const bool at_target, prepare(connection, shard));
  if (at_target) {
    QV_RETURN_IF_ERROR(check_target_fingerprint(connection, shard, target_fingerprint));
    return true;
  }
  QV_ASSIGN_OR_RETURN(const MigrationGenerations generations,
                      check_migration_generation(shard.source, shard.target, shard.layout));
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  // This is the same second look as in the preflight. A shard another writer stamped after the
  // first prepare is accepted as done (true), subject to the fingerprint.
  QV_ASSIGN_OR_RETURN(const bool moved, identity_in_transaction(connection, shard, generations));
  if (moved) {
    QV_RETURN_IF_ERROR(transaction.rollback());
    // The bool is discarded here. The call re-runs the connection and identity checks against the
    // state the other writer committed.
    QV_RETURN_IF_ERROR(prepare(connection, shard));
    QV_RETURN_IF_ERROR(check_target_fingerprint(connection, shard, target_fingerprint));
    return true;
  }
  QV_RETURN_IF_ERROR(apply_batch(connection, shard, sql, generations, target_fingerprint));
  QV_RETURN_IF_ERROR(transaction.commit());
  // The committed shard must read back at the target outside any transaction. Otherwise the commit
  // did not take.
  QV_ASSIGN_OR_RETURN(const bool persisted, prepare(connection, shard));
  if (!persisted) {
    return EngineError::internal("committed schema migration did not persist on shard " +
                                 std::to_string(shard.shard_index));
  }
  // The fingerprint is checked a second time, now on the committed state.
  QV_RETURN_IF_ERROR(check_target_fingerprint(connection, shard, target_fingerprint));
  // False means this call carried out the migration itself.
  return false;
}

Result<bool> apply_migration_on_shard_file(const ShardMigrationTarget& shard, std::string_view sql,
                                           const std::optional<ApplicationSchemaFingerprint>& target_fingerprint) {
  // The shard file must already exist before a connection is opened on it.
  QV_RETURN_IF_ERROR(require_shard_file(shard.path));
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_connection(shard.path));
  // The busy timeout lets BEGIN wait that long for another writer's lock instead of failing at
  // once.
  QV_RETURN_IF_ERROR(connection.set_busy_timeout(kDefaultBusyTimeoutMs));
  return apply_migration_on_shard(connection, shard, sql, target_fingerprint);
}

}  // namespace quorvel
