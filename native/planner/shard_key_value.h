// ShardKeyValue: one shard-key value that a statement is confined to, as inference finds it
// in WHERE clauses, VALUES rows and bound parameters, and its routing bytes. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/routing.h"

namespace quorvel {

// Int64 keys carry `integer`, Text (valid UTF-8) and Blob keys their `bytes`. Equal when the
// types are equal and so are the payloads: no case folding, a Text never equals a Blob.
struct ShardKeyValue {
  ShardKeyType type = ShardKeyType::Int64;  // Int64, Text or Blob
  std::int64_t integer = 0;
  std::string bytes;

  static ShardKeyValue int64(std::int64_t value) { return ShardKeyValue{ShardKeyType::Int64, value, {}}; }
  static ShardKeyValue text(std::string_view value) { return ShardKeyValue{ShardKeyType::Text, 0, std::string(value)}; }
  static ShardKeyValue blob(std::string_view value) { return ShardKeyValue{ShardKeyType::Blob, 0, std::string(value)}; }

  friend bool operator==(const ShardKeyValue& a, const ShardKeyValue& b) noexcept {
    if (a.type != b.type) return false;
    return a.type == ShardKeyType::Int64 ? a.integer == b.integer : a.bytes == b.bytes;
  }
};

// Key-encoding version 1: an Int64 as its signed decimal text, Text and Blob as their bytes.
inline EncodedShardKey encode_shard_key(const ShardKeyValue& key) {
  if (key.type == ShardKeyType::Int64) return encode_int64_shard_key(key.integer);
  return encode_shard_key_bytes(key.bytes);
}

}  // namespace quorvel
