/*
 * Encodes a key for routing: Int64 keys through their integer, and Text and Blob keys through
 * their bytes.
 */
#include "planner/shard_key_value.h"

namespace quorvel {

EncodedShardKey encode_shard_key(const ShardKeyValue& key) {
  if (key.type == ShardKeyType::Int64) return encode_int64_shard_key(key.integer);
  return encode_shard_key_bytes(key.bytes);
}

}  // namespace quorvel
