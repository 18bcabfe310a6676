// Shard numbering and the virtual-bucket table shared by routing, storage and the manifest.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel {

using ShardIndex = std::uint16_t;  // physical shard number, 0 to 63

inline constexpr std::uint32_t kVirtualBucketCount = 4096;
inline constexpr std::uint32_t kMinShardCount = 2;
inline constexpr std::uint32_t kMaxShardCount = 64;

// Maps each of the 4096 virtual buckets to its physical shard.
struct VirtualBucketTable {
  std::array<ShardIndex, kVirtualBucketCount> shard_of_bucket{};
  bool operator==(const VirtualBucketTable&) const = default;
};

}  // namespace quorvel
