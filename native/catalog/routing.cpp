/*
 * Turns shard keys into physical shards. A key is encoded as bytes, hashed to 64 bits taken from
 * its BLAKE3 digest, mapped to a virtual bucket, and looked up in the catalog's bucket table.
 * route_shard_key_hash checks the catalog's versions and shard count before indexing that table.
 * route_explicit_key lets a session key take the shard already given to an identical key.
 */
#include "catalog/routing.h"

#include <algorithm>
#include <charconv>

#include "common/blake3.h"
#include "common/invariant.h"

namespace quorvel {

EncodedShardKey encode_int64_shard_key(std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;  // 24 bytes always hold a 64-bit decimal
  return EncodedShardKey(std::string(buffer, end));
}

EncodedShardKey encode_shard_key_bytes(std::string_view bytes) { return EncodedShardKey(std::string(bytes)); }

std::uint64_t shard_key_hash(std::string_view key_bytes) noexcept {
  const Digest digest = blake3_digest(key_bytes);
  std::uint64_t h = 0;
  // Walking from byte 7 down to byte 0 leaves digest[0] in the lowest 8 bits of h.
  for (int i = 7; i >= 0; --i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
  return h;
}

std::uint32_t virtual_bucket_of_hash(std::uint64_t hash, std::uint32_t shard_count) noexcept {
  const std::uint64_t p = shard_count;
  const std::uint64_t q = kVirtualBucketCount / p;
  const std::uint64_t m = kVirtualBucketCount % p;
  // With 3 shards, q = 1365 and m = 1. Hash 10 gives r = 1 and t = 3, so the second branch yields
  // bucket 1365 + 1 + 3 = 1369, inside shard 1's range of 1366 to 2730.
  const std::uint64_t r = hash % p;
  const std::uint64_t t = hash / p;
  // Matches the initial contiguous assignment: shard s owns q + 1 buckets when s < m,
  // else q, starting at s * q + min(s, m); t picks the bucket inside that range.
  if (r < m) return static_cast<std::uint32_t>(q * r + r + t % (q + 1));
  return static_cast<std::uint32_t>(q * r + m + t % q);
}

ShardIndex route_shard_key(const ShardCatalog& routing, std::string_view key_bytes) {
  return route_shard_key_hash(routing, shard_key_hash(key_bytes));
}

ShardIndex route_shard_key_hash(const ShardCatalog& routing, std::uint64_t key_hash) {
  if (routing.routing.hash_version != 1) {
    throw InvariantFailure("only validated hashes enter the routing catalog");
  }
  if (routing.routing.key_encoding_version != 1) {
    throw InvariantFailure("only validated key encodings enter the routing catalog");
  }
  if (routing.routing.bucket_algorithm_version != 1) {
    throw InvariantFailure("only validated bucket algorithms enter the routing catalog");
  }
  if (routing.shard_count == 0) throw InvariantFailure("the routing catalog has at least one shard");
  // With more shards than buckets, q would be 0 and t % q in virtual_bucket_of_hash could divide
  // by zero.
  if (routing.shard_count > kVirtualBucketCount) {
    throw InvariantFailure("a virtual bucket lies inside the bucket table");
  }
  const std::uint32_t bucket = virtual_bucket_of_hash(key_hash, routing.shard_count);
  return routing.buckets.shard_of_bucket[bucket];
}

RouteTarget route_explicit_key(std::span<const RouteTarget> targets, const ShardCatalog& routing,
                               std::string_view session_key) {
  auto same = std::find_if(targets.begin(), targets.end(),
                           [&](const RouteTarget& t) { return t.key.bytes() == session_key; });
  // Only the first target whose bytes equal the session key lends its shard.
  const ShardIndex shard = same != targets.end() ? same->shard : route_shard_key(routing, session_key);
  return RouteTarget{encode_shard_key_bytes(session_key), shard};
}

}  // namespace quorvel
