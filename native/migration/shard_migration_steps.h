// The per-shard steps of a migration under the migrating request's control (bare when there
// is none): the apply of one shard, and the two position checks the shard walks run, one by
// generation and one by generation and fingerprint. Each runs its SQLite work as one
// controlled step on the migrating thread; the checks borrow the walk's connection, the apply
// opens and closes its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "control/request_control.h"
#include "migration/shard_migration_apply.h"
#include "sqlite/sqlite_connection.h"
#include "storage/schema_fingerprint.h"

namespace quorvel {

// Migrates the shard, or accepts it already at the target (with `target_fingerprint`, only
// when it carries that fingerprint). The shard file must exist.
Status apply_schema_migration_to_shard(const ShardMigrationTarget& shard, std::string_view sql,
                                       const std::shared_ptr<RequestControl>& control,
                                       const std::optional<ApplicationSchemaFingerprint>& target_fingerprint);

// Whether the shard stands at the target generation (else the source; anything else fails).
Result<bool> check_shard_generation_step(SqliteConnection& connection,
                                         const std::shared_ptr<RequestControl>& control,
                                         const ShardMigrationTarget& shard);

// As check_shard_generation_step, and the shard's fingerprint at that generation must be the
// given one of that position: DataCorruption "shard application schema does not match its
// trusted fingerprint" otherwise.
Result<bool> verify_shard_fingerprint_step(SqliteConnection& connection,
                                           const std::shared_ptr<RequestControl>& control,
                                           const ShardMigrationTarget& shard,
                                           const ApplicationSchemaFingerprint& source_fingerprint,
                                           const ApplicationSchemaFingerprint& target_fingerprint);

}  // namespace quorvel
