// Reading and checking the integrity row of a checksummed manifest (version 7 on): its
// versions, digests, the recomputed semantic checksum, and the database state against the
// shard layout and the schema-migration journal. Reads only, on the caller's manifest
// connection inside the caller's transaction, so the row and the covered tables are one
// snapshot; one thread per connection.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// `layout_state` is the state read_shard_layout just returned, `active_migration` the record
// validate_schema_migration_journal returned, `expected_checksum_version` the one the
// validated schema version requires.
Result<IntegrityMetadata> read_integrity_metadata(SqliteConnection& connection,
                                                  ShardLayoutState layout_state,
                                                  const std::optional<SchemaMigrationRecord>& active_migration,
                                                  std::uint32_t expected_checksum_version);

// The shared test of a stored checksum version: positive (DataCorruption), at most 5
// (FailedPrecondition), equal to the expected one (DataCorruption).
Status check_manifest_checksum_version(std::int64_t stored, std::uint32_t expected);

}  // namespace quorvel
