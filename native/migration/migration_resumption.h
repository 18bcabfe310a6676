// Finishing at open a migration that a process left unfinished: the durable integrity state
// must agree with the active journal row and every shard must stand where the journal puts
// it, then the driver runs without a request control (no cancellation, no deadline, lock
// waits bounded by the 5 s busy timeout). Runs on the open's thread while the open holds the
// root's schema gate, with the open's manifest connection.
#pragma once

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/storage_root.h"

namespace quorvel {

// Migrating with both checksums, and each shard at its journaled generation carrying the
// fingerprint of that generation; every failure is DataCorruption or the shard check's own.
Status check_active_migration_integrity(const StorageRoot& storage, const SchemaMigrationRecord& active,
                                        const IntegrityMetadata& integrity);

// `storage` is the root as far as the open has built it: its layout, canonical path, the
// handle's registered live catalog and the coordination.
Status resume_schema_migration_at_open(const StorageRoot& storage, SqliteConnection& manifest,
                                       const SchemaMigrationRecord& active, const IntegrityMetadata& integrity);

// The version-6 point: a manifest without integrity metadata, finished by generations alone
// before the manifest is upgraded.
Status finish_v6_schema_migration_at_open(const StorageRoot& storage, SqliteConnection& manifest,
                                          const SchemaMigrationRecord& active);

}  // namespace quorvel
