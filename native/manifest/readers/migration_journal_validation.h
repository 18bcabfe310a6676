// Validation of the schema-migration journal (quorvel_schema_migrations): one row into a
// SchemaMigrationRecord, the whole journal against the catalog's schema generation, and the
// lookup of one row by migration id. All read inside the caller's transaction; none writes.
#pragma once

#include <cstdint>
#include <optional>

#include "common/blake3.h"
#include "common/result.h"
#include "manifest/readers/rows.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// DataCorruption "manifest has unsupported schema-migration state {v}".
EngineError unsupported_migration_state_error(std::int64_t stored);
// Stored 1 Active, 2 Complete; anything else is the error above.
Result<SchemaMigrationState> decode_schema_migration_state(std::int64_t stored);

// Checks one decoded row against the manifest's shard count; every failure is DataCorruption.
Result<SchemaMigrationRecord> validate_schema_migration_record(const SchemaMigrationRow& row,
                                                               std::uint16_t manifest_shard_count);

// The journal must be exactly one Complete row per generation 1..G and at most one Active
// row for G + 1 (G = the catalog's schema generation). Returns that Active row, if any.
Result<std::optional<SchemaMigrationRecord>> validate_schema_migration_journal(
    SqliteConnection& connection, std::uint16_t manifest_shard_count, std::uint64_t schema_generation);

// The validated row whose migration_id is `migration_id`, or none.
Result<std::optional<SchemaMigrationRecord>> read_schema_migration_journal(
    SqliteConnection& connection, std::uint16_t manifest_shard_count, const Digest& migration_id);

}  // namespace quorvel
