// The preflight of a new migration: a trial of the batch on every shard in turn, each on a
// connection of its own and always rolled back, proving that every shard stands at the
// current generation with the trusted schema, that the batch succeeds everywhere and that all
// shards end with one application schema, whose fingerprint it returns. Writes nothing. Runs
// on the migrating thread while the migration holds the root's schema gate.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "control/request_control.h"
#include "storage/schema_fingerprint.h"
#include "storage/storage_root.h"

namespace quorvel {

struct MigrationPreflightOutcome {
  ApplicationSchemaFingerprint source_fingerprint{};  // the trusted one, which every shard has
  std::uint64_t source_generation = 0;                 // the loaded catalog's
  ApplicationSchemaFingerprint target_fingerprint{};  // what every shard's trial produced
};

Result<MigrationPreflightOutcome> preflight_schema_migration(const StorageRoot& storage, std::string_view sql,
                                                             const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
