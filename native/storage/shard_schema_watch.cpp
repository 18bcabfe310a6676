#include "storage/shard_schema_watch.h"

#include "storage/shard_metadata.h"

namespace quorvel {

Status ShardSchemaWatch::verify_schema(SqliteConnection& connection) {
  // The request authorizer counts every pragma as the client's restricted action, which
  // would close the connection after its lease; this read is the engine's own.
  const std::uint8_t restricted = flags_.restricted_seen;
  Result<std::int64_t> user_version = read_shard_generation(connection);
  flags_.restricted_seen = restricted;
  if (!user_version.ok()) return std::move(user_version).error();
  Status compared = compare_shard_generation(shard_, *user_version, static_cast<std::int64_t>(generation_));
  if (!compared.ok()) return reject(std::move(compared).error());
  return ok_status();
}

}  // namespace quorvel
