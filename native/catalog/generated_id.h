// Generated-ID namespaces (`hilo_v1`, `native_range_v1`) and the native_range_v1
// allocation-owner map. Pure values and functions: an AllocationOwnerMap is built once by
// the manifest's owner reader, then shared read-only with the catalog; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

// Stored per table in the manifest with these codes.
enum class GeneratedIdPolicy : std::uint8_t {
  None = 0,
  NativeRangeV1 = 1,
  HiloV1 = 2,
};

// "native_range_v1", "hilo_v1", or "none".
std::string_view generated_id_policy_name(GeneratedIdPolicy policy) noexcept;

inline constexpr std::int64_t kHiloIdBase = std::int64_t{1} << 61;
inline constexpr std::int64_t kNativeRangeIdBase = std::int64_t{1} << 62;
inline constexpr std::uint16_t kMaxAllocationOwnerSlot = 1023;

// Row IDs of one owner slot: low = 2^62 | slot << 52, high = low | (2^52 - 1).
// low itself has local sequence 0, so SQLite's first ID for the slot is low + 1.
struct NativeRange {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
NativeRange native_range_of_slot(std::uint16_t owner_slot) noexcept;

enum class RowIdNamespace : std::uint8_t {
  Plain = 0,
  NativeRange = 1,
  Hilo = 2,
};

struct DecodedRowId {
  RowIdNamespace row_namespace = RowIdNamespace::Plain;
  // The plain value, the native local sequence or the hilo sequence.
  std::int64_t value = 0;
  std::uint16_t owner_slot = 0;  // native range only
  bool operator==(const DecodedRowId&) const = default;
};

// Tells a generated ID from a plain value under the table's policy.
Result<DecodedRowId> decode_generated_row_id(GeneratedIdPolicy policy, std::int64_t value);

struct AllocationOwner {
  std::uint16_t owner_slot = 0;
  std::uint16_t physical_shard = 0;
  bool retired = false;
  bool operator==(const AllocationOwner&) const = default;
};

struct AllocationOwnerMap {
  std::vector<AllocationOwner> owners;               // ascending owner_slot, slots unique
  std::vector<std::uint16_t> active_owner_by_shard;  // one slot per physical shard
  bool operator==(const AllocationOwnerMap&) const = default;
};

// Checks the owner rows (any order) against the shard count and builds the map.
Result<AllocationOwnerMap> build_allocation_owner_map(std::uint16_t shard_count,
                                                      std::vector<AllocationOwner> rows);

// The physical shard of the owner with that slot, whatever its state.
std::optional<std::uint16_t> lookup_allocation_owner(const AllocationOwnerMap& map,
                                                     std::uint16_t owner_slot) noexcept;
// The owner row with that slot, or null.
const AllocationOwner* find_allocation_owner(const AllocationOwnerMap& map, std::uint16_t owner_slot) noexcept;

}  // namespace quorvel
