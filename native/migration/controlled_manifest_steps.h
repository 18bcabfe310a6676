// The manifest steps of a migration, each run as a controlled step (or bare without a
// control): the request lookup and the journal start, each in its own manifest write
// transaction; the integrity read in one read transaction, so every value it returns comes
// from one snapshot; and the load and finalization of the active row inside the caller's
// transaction. All on the migrating thread with the migration's manifest connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/blake3.h"
#include "common/result.h"
#include "control/request_control.h"
#include "manifest/journals/schema_migration_journal.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/schema_gate.h"

namespace quorvel {

// What read_migration_integrity saw in one snapshot of the current manifest.
struct MigrationIntegrityView {
  std::optional<IntegrityMetadata> integrity;  // absent for a version-6 manifest
  std::uint64_t manifest_schema_generation = 0;
};

struct StartSchemaMigrationRequest {
  const ShardLayout& root_layout;
  std::string_view sql;
  std::uint64_t source_generation = 0;
  Digest source_fingerprint{};
  Digest target_fingerprint{};
  std::shared_ptr<RequestControl> control;
  std::uint16_t shard_count = 0;
};

// The layout check and the journal lookup in one manifest write transaction.
Result<SchemaMigrationLookup> lookup_schema_migration_request(SqliteConnection& connection,
                                                              std::uint16_t shard_count,
                                                              const ShardLayout& root_layout, std::string_view sql,
                                                              const std::shared_ptr<RequestControl>& control);

Result<MigrationIntegrityView> read_migration_integrity(SqliteConnection& connection, std::uint16_t shard_count,
                                                        const std::shared_ptr<RequestControl>& control);

// The layout check and the journal start in one manifest write transaction; the guard's
// restore state becomes PartialMigration right before that transaction's COMMIT runs.
Result<SchemaMigrationRecord> start_schema_migration(SqliteConnection& connection,
                                                     const StartSchemaMigrationRequest& request,
                                                     SchemaMigrationGuard& guard);

// Inside the caller's transaction.
Result<std::optional<SchemaMigrationRecord>> load_active_migration_controlled(
    SqliteConnection& connection, const std::shared_ptr<RequestControl>& control, std::uint16_t shard_count);
Result<SchemaMigrationRecord> finalize_migration_controlled(SqliteConnection& connection,
                                                            const std::shared_ptr<RequestControl>& control,
                                                            std::uint16_t shard_count,
                                                            const SchemaMigrationRecord& active);

}  // namespace quorvel
