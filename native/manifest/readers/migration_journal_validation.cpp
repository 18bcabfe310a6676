/*
 * Turns rows of quorvel_schema_migrations into SchemaMigrationRecord values and checks the journal
 * against the catalog's schema generation. validate_schema_migration_record is the per-row check
 * that both public readers share: generation range and succession, a 32-byte identifier equal to
 * the BLAKE3 digest of the exact SQL text, digest version 1, a shard count equal to the
 * manifest's, and progress that agrees with the decoded state. validate_schema_migration_journal
 * reads every row in target-generation order and walks them with an expected-generation counter.
 * read_schema_migration_journal looks up one row by identifier and applies only the per-row check.
 */
#include "manifest/readers/migration_journal_validation.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "manifest/errors.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/readers/query.h"

namespace quorvel {
namespace {

// Upper bound on a target generation, equal to the largest 32-bit signed value.
constexpr std::int64_t kMaxSchemaGeneration = 2147483647;
constexpr std::string_view kJournalContext = "failed to read schema migration journal";
// One column list for both the full scan and the lookup, so decode_schema_migration_row always
// sees the same column order.
constexpr std::string_view kJournalColumns =
    "SELECT target_generation, source_generation, migration_id, digest_version, sql_text, "
    "shard_count, migration_state, next_shard FROM quorvel_schema_migrations";

// Guards every narrowing to uint16 below, so a stored 70000 is rejected instead of wrapping to
// 4464.
bool fits_u16(std::int64_t value) {
  return value >= 0 && value <= std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

EngineError unsupported_migration_state_error(std::int64_t stored) {
  return EngineError::data_corruption("manifest has unsupported schema-migration state " +
                                      std::to_string(stored));
}

Result<SchemaMigrationState> decode_schema_migration_state(std::int64_t stored) {
  // Compares the stored value with the code of each known state; any other value, including 0 or a
  // negative one, gives the unsupported-state error.
  for (SchemaMigrationState state : {SchemaMigrationState::Active, SchemaMigrationState::Complete}) {
    if (stored_code(state) == stored) return state;
  }
  return unsupported_migration_state_error(stored);
}

Result<SchemaMigrationRecord> validate_schema_migration_record(const SchemaMigrationRow& row,
                                                               std::uint16_t manifest_shard_count) {
  // Negative generations get their own out-of-range message before the succession check.
  if (row.target_generation < 0) {
    return manifest_error(ErrorKind::DataCorruption,
                          "schema migration target generation is outside the supported range");
  }
  if (row.source_generation < 0) {
    return manifest_error(ErrorKind::DataCorruption,
                          "schema migration source generation is outside the supported range");
  }
  // Target must lie in 1..kMaxSchemaGeneration and source must be exactly one less, e.g. target 5
  // needs source 4; target 0 fails the first test, so the subtraction never runs on it.
  if (row.target_generation < 1 || row.target_generation > kMaxSchemaGeneration ||
      row.source_generation != row.target_generation - 1) {
    return EngineError::data_corruption("schema migration generations are not consecutive");
  }
  SchemaMigrationRecord record;
  // Checking the length first keeps the std::equal below within the row's identifier bytes.
  if (row.migration_id.size() != record.migration_id.size()) {
    return EngineError::data_corruption("schema migration identifier must contain exactly 32 bytes");
  }
  if (row.digest_version != 1) {
    return EngineError::data_corruption("schema migration has unsupported digest version " +
                                        std::to_string(row.digest_version));
  }
  if (!validate_schema_migration_sql(row.sql_text).ok()) {
    return EngineError::data_corruption("schema migration SQL violates its storage limits");
  }
  // The identifier is recomputed from the SQL bytes, so a row whose text differs from what its
  // identifier was made from is rejected.
  const Digest sql_digest = blake3_digest(row.sql_text);
  if (!std::equal(sql_digest.begin(), sql_digest.end(), row.migration_id.begin())) {
    return EngineError::data_corruption("schema migration identifier does not match its exact SQL bytes");
  }
  if (!fits_u16(row.shard_count)) {
    return manifest_error(ErrorKind::DataCorruption,
                          "schema migration shard count is outside the supported range");
  }
  // A migration recorded for 8 shards in a 16-shard manifest is rejected here.
  if (row.shard_count != manifest_shard_count) {
    return EngineError::data_corruption("schema migration targets " + std::to_string(row.shard_count) +
                                        " shards but the manifest has " +
                                        std::to_string(manifest_shard_count));
  }
  QV_ASSIGN_OR_RETURN(record.state, decode_schema_migration_state(row.migration_state));
  if (!fits_u16(row.next_shard)) {
    return manifest_error(ErrorKind::DataCorruption,
                          "schema migration progress is outside the supported range");
  }
  // Progress may be anywhere from 0 to shard_count while Active, but Complete requires it to equal
  // shard_count; with 4 shards, Complete at 3 fails.
  if (row.next_shard > row.shard_count ||
      (record.state == SchemaMigrationState::Complete && row.next_shard != row.shard_count)) {
    return EngineError::data_corruption("schema migration progress is inconsistent with its state");
  }
  // The checks above keep every value in range for these casts.
  record.target_generation = static_cast<std::uint64_t>(row.target_generation);
  record.source_generation = static_cast<std::uint64_t>(row.source_generation);
  // Equals the stored identifier once the comparison above has passed.
  record.migration_id = sql_digest;
  record.sql_text = row.sql_text;
  record.shard_count = static_cast<std::uint16_t>(row.shard_count);
  record.next_shard = static_cast<std::uint16_t>(row.next_shard);
  return record;
}

Result<std::optional<SchemaMigrationRecord>> validate_schema_migration_journal(
    SqliteConnection& connection, std::uint16_t manifest_shard_count, std::uint64_t schema_generation) {
  // Unbounded on purpose: the journal keeps one row per migration ever applied.
  QV_ASSIGN_OR_RETURN(std::vector<SchemaMigrationRow> rows,
                      read_manifest_rows(connection, std::string(kJournalColumns) + " ORDER BY target_generation",
                                         decode_schema_migration_row, kJournalContext));
  // Next generation the walk requires; it starts at 1 because generation 0 has no journal row.
  std::uint64_t expected = 1;
  std::optional<SchemaMigrationRecord> active;
  for (const SchemaMigrationRow& row : rows) {
    QV_ASSIGN_OR_RETURN(SchemaMigrationRecord record,
                        validate_schema_migration_record(row, manifest_shard_count));
    const std::uint64_t target = record.target_generation;
    if (target != expected) {
      return EngineError::data_corruption("schema migration journal is not contiguous at generation " +
                                          std::to_string(expected));
    }
    // Every row up to the committed generation must already be Complete.
    if (target <= schema_generation) {
      if (record.state != SchemaMigrationState::Complete) {
        return EngineError::data_corruption("committed schema generation " + std::to_string(target) +
                                            " has an incomplete journal row");
      }
      expected = target + 1;
      continue;
    }
    // Contiguity already forces target to equal expected, so this rejects any row beyond G + 1.
    if (target != schema_generation + 1) {
      return EngineError::data_corruption(
          "schema migration journal extends beyond the next catalog generation");
    }
    if (record.state != SchemaMigrationState::Active || active.has_value()) {
      return EngineError::data_corruption("schema migration journal has an invalid active row");
    }
    active = std::move(record);
    // After the Active row, any further row breaks contiguity or fails the check above.
    expected = schema_generation + 2;
  }
  // Rows that stop short leave expected at or below G; with G = 3 and rows 1 and 2 only,
  // generation 3 is reported missing. An empty journal with G = 0 passes and returns none.
  if (expected <= schema_generation) {
    return EngineError::data_corruption("schema migration journal is missing committed generation " +
                                        std::to_string(expected));
  }
  return active;
}

Result<std::optional<SchemaMigrationRecord>> read_schema_migration_journal(
    SqliteConnection& connection, std::uint16_t manifest_shard_count, const Digest& migration_id) {
  // The digest is bound as a blob to ?1.
  const SqliteBinding id[] = {SqliteBlobRef{migration_id}};
  Result<std::optional<SchemaMigrationRow>> row = run_single_row_query(
      connection, std::string(kJournalColumns) + " WHERE migration_id = ?1", id, decode_schema_migration_row);
  // Only the query's failure is mapped with the journal context; row-check errors pass through
  // unchanged.
  if (!row.ok()) return manifest_read_error(row.error(), kJournalContext);
  // A missing identifier is not an error and yields none.
  if (!row->has_value()) return std::optional<SchemaMigrationRecord>();
  QV_ASSIGN_OR_RETURN(SchemaMigrationRecord record,
                      validate_schema_migration_record(**row, manifest_shard_count));
  return std::optional<SchemaMigrationRecord>(std::move(record));
}

}  // namespace quorvel
