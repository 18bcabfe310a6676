// The migration driver: brings every shard from an Active journal row's source generation to
// its target, one shard per manifest write transaction held across the shard's own commit (so
// the journal never claims a shard that is not durable), then checks every shard, finalizes the
// journal and publishes the generation. Stateless: the journal is the only record of progress.
// Runs on one thread with the run's manifest connection.
#pragma once

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "migration/migration_run.h"

namespace quorvel {

// With a manifest that has integrity metadata the shards are checked by fingerprint as well
// as by generation, and the finished migration's fingerprint becomes the trusted one.
Status drive_schema_migration(const MigrationRun& run, SchemaMigrationRecord active);

}  // namespace quorvel
