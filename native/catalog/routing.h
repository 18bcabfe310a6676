// Key routing: an encoded shard key is hashed with BLAKE3 into one of 4096 virtual buckets,
// and the catalog's bucket table names the physical shard that owns the bucket.
// Pure functions over an immutable catalog snapshot: no locks, callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "common/shard_types.h"

namespace quorvel {

// Immutable, shared key bytes (key-encoding version 1). Copies share one buffer.
class EncodedShardKey {
 public:
  explicit EncodedShardKey(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  std::string_view bytes() const noexcept { return *bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// Int64 keys encode as their signed decimal text; Text and Blob keys and the session routing
// key as their bytes unchanged.
EncodedShardKey encode_int64_shard_key(std::int64_t value);
EncodedShardKey encode_shard_key_bytes(std::string_view bytes);

// Hash version 1: the first 8 bytes of the unkeyed BLAKE3 digest, little-endian.
std::uint64_t shard_key_hash(std::string_view key_bytes) noexcept;
// Bucket algorithm version 1 for a shard count of 1 to 4096; always below 4096.
std::uint32_t virtual_bucket_of_hash(std::uint64_t hash, std::uint32_t shard_count) noexcept;

// The physical shard of a key under the catalog's bucket table. The catalog must carry
// version 1 of every routing algorithm and a non-zero shard count (InvariantFailure if not).
ShardIndex route_shard_key(const ShardCatalog& routing, std::string_view key_bytes);
// The same for a key whose shard_key_hash is already known.
ShardIndex route_shard_key_hash(const ShardCatalog& routing, std::uint64_t key_hash);

// A planner entry: a key and the shard it routes to.
struct RouteTarget {
  EncodedShardKey key;
  ShardIndex shard = 0;
};

// The session key reuses the shard of an identical key already routed for the statement
// (which may have come from the allocation-owner map); otherwise it is hashed.
RouteTarget route_explicit_key(std::span<const RouteTarget> targets, const ShardCatalog& routing,
                               std::string_view session_key);

}  // namespace quorvel
