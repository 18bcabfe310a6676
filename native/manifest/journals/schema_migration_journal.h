// The schema-migration journal's manifest side: the request lookup, the journal start, the
// advance one durable shard at a time and the finalization (which also moves the schema
// catalog and, on a version-12 manifest, the integrity state). Each call works inside the
// caller's "BEGIN IMMEDIATE" transaction, never ends it, and re-validates the manifest after
// each write. One thread per connection; no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/blake3.h"
#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// FailedPrecondition when the catalog has no schema generation left to migrate to.
inline constexpr char kSchemaGenerationExhausted[] = "schema migration generation is exhausted";

enum class SchemaMigrationLookupKind : std::uint8_t {
  New = 0,              // no journal row has this migration id
  Resume = 1,           // the Active row is this migration
  AlreadyComplete = 2,  // a Complete row is this migration
};

struct SchemaMigrationLookup {
  SchemaMigrationLookupKind kind = SchemaMigrationLookupKind::New;
  std::optional<SchemaMigrationRecord> record;  // absent for New
  // The manifest's catalog generation in the snapshot the lookup read.
  std::uint64_t manifest_schema_generation = 0;
};

// New without a row; Resume or AlreadyComplete when the row carries exactly these SQL bytes;
// otherwise FailedPrecondition "schema migration identifier collides with different SQL bytes".
Result<SchemaMigrationLookup> match_schema_migration_row(std::optional<SchemaMigrationRecord> row,
                                                         std::string_view sql);

// Generations, migration id, SQL bytes and shard count must be equal (progress and state are
// not compared); else FailedPrecondition "schema migration identity changed while it was being
// applied".
Status schema_migration_identity_changed(const SchemaMigrationRecord& current,
                                         const SchemaMigrationRecord& expected);

// What the journal knows of `sql`; another Active migration is FailedPrecondition "a different
// schema migration is already active".
Result<SchemaMigrationLookup> check_schema_migration_request(SqliteConnection& connection,
                                                             std::uint16_t shard_count,
                                                             std::string_view sql);

// The current manifest's Active row, if any.
Result<std::optional<SchemaMigrationRecord>> load_active_schema_migration(SqliteConnection& connection,
                                                                          std::uint16_t shard_count);

// The manifest's physical layout must be the one the storage root opened with, both Ready.
Status check_manifest_layout_matches_root(SqliteConnection& connection, std::uint16_t shard_count,
                                          const ShardLayout& root_layout);

// Journals the migration at `preflight_generation` (a new Active row with next_shard 0 and, on
// a version-12 manifest, integrity Migrating with the target fingerprint). A row that already
// carries this SQL is returned unchanged, Active or Complete.
Result<SchemaMigrationRecord> begin_schema_migration(SqliteConnection& connection, std::uint16_t shard_count,
                                                     std::uint64_t preflight_generation, std::string_view sql,
                                                     const Digest& source_fingerprint,
                                                     const Digest& target_fingerprint);

// next_shard := `next_shard` (one above the stored value; at or below it writes nothing).
Result<SchemaMigrationRecord> advance_schema_migration(SqliteConnection& connection, std::uint16_t shard_count,
                                                       const SchemaMigrationRecord& expected,
                                                       std::uint16_t next_shard);

// Completes the row, moves the schema catalog to the target generation and, on a version-12
// manifest, commits the target fingerprint as Ready. Returns the Complete row.
Result<SchemaMigrationRecord> finalize_schema_migration(SqliteConnection& connection, std::uint16_t shard_count,
                                                        const SchemaMigrationRecord& expected);

}  // namespace quorvel
