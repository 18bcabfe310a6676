// ShardSchemaWatch: the schema change watch of a pooled shard connection. Its statements are
// trusted while the shard's user_version is the schema generation the connection was opened
// at: a migration, of this process or another, raises it in the transaction that changes the
// schema. Owned by the PooledConnection and used only by the thread holding its lease.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/shard_types.h"
#include "sqlite/schema_change_watch.h"
#include "storage/authorizer.h"

namespace quorvel {

class ShardSchemaWatch final : public SchemaChangeWatch {
 public:
  // `flags` are the request authorizer's cells of the same connection.
  ShardSchemaWatch(ShardIndex shard, std::uint64_t generation, AuthorizerFlags& flags) noexcept
      : shard_(shard), generation_(generation), flags_(flags) {}

  // The schema generation read just before the connection was opened.
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  // The shard metadata's generation check against the connection's own generation.
  Status verify_schema(SqliteConnection& connection) override;

  ShardIndex shard_;
  std::uint64_t generation_;
  AuthorizerFlags& flags_;
};

}  // namespace quorvel
