/*
 * Encodes and decodes generated row IDs and validates the native_range_v1 allocation-owner map. A
 * native_range_v1 ID sets bit 62, carries a 10-bit owner slot in bits 52 to 61, and keeps a local
 * sequence in the low 52 bits. A hilo_v1 ID lies at or above bit 61 and below bit 62, with a
 * 61-bit sequence. Values below a policy's base decode as plain. build_allocation_owner_map sorts
 * and checks the owner rows; the two lookups then bisect the slot-ordered owners vector it
 * produces.
 */
#include "catalog/generated_id.h"

#include <algorithm>
#include <string>

namespace quorvel {
namespace {

// The low 52 bits: the local sequence inside one owner's native range.
constexpr std::int64_t kNativeSequenceMask = (std::int64_t{1} << 52) - 1;
// The low 61 bits: the hilo sequence beneath the kHiloIdBase bit.
constexpr std::int64_t kHiloSequenceMask = (std::int64_t{1} << 61) - 1;

}  // namespace

std::string_view generated_id_policy_name(GeneratedIdPolicy policy) noexcept {
  switch (policy) {
    case GeneratedIdPolicy::NativeRangeV1:
      return "native_range_v1";
    case GeneratedIdPolicy::HiloV1:
      return "hilo_v1";
    case GeneratedIdPolicy::None:
      break;
  }
  return "none";
}

NativeRange native_range_of_slot(std::uint16_t owner_slot) noexcept {
  // For slot 3, low = 2^62 + 3·2^52 and high = low + 2^52 − 1, so the ranges of adjacent slots
  // abut without overlapping.
  const std::int64_t low = kNativeRangeIdBase | (static_cast<std::int64_t>(owner_slot) << 52);
  return NativeRange{low, low | kNativeSequenceMask};
}

Result<DecodedRowId> decode_generated_row_id(GeneratedIdPolicy policy, std::int64_t value) {
  const DecodedRowId plain{RowIdNamespace::Plain, value, 0};
  switch (policy) {
    case GeneratedIdPolicy::None:
      return plain;
    case GeneratedIdPolicy::NativeRangeV1: {
      // Under native_range_v1, any value below 2^62 is a plain ID, including negatives and
      // hilo-shaped values.
      if (value < kNativeRangeIdBase) return plain;
      const std::int64_t sequence = value & kNativeSequenceMask;
      if (sequence == 0) {
        return EngineError::invalid_argument(
            "native_range_v1 row ID contains the reserved local sequence zero");
      }
      // The mask keeps bits 52 to 61 and drops the bit-62 marker. For example, 2^62 + 5·2^52 + 7
      // decodes to slot 5, sequence 7.
      const auto slot = static_cast<std::uint16_t>((value >> 52) & kMaxAllocationOwnerSlot);
      return DecodedRowId{RowIdNamespace::NativeRange, sequence, slot};
    }
    case GeneratedIdPolicy::HiloV1: {
      if (value < kHiloIdBase) return plain;
      // Values at 2^62 or above are native-range shaped, so a hilo_v1 table rejects them instead
      // of reading them as plain.
      if (value >= kNativeRangeIdBase) {
        return EngineError::invalid_argument(
            "hilo_v1 row ID uses an incompatible generated-ID namespace");
      }
      // Masking drops bit 61: 2^61 + 9 decodes to sequence 9, while 2^61 itself has sequence 0 and
      // is rejected below.
      const std::int64_t sequence = value & kHiloSequenceMask;
      if (sequence == 0) {
        return EngineError::invalid_argument("hilo_v1 row ID contains the reserved sequence zero");
      }
      return DecodedRowId{RowIdNamespace::Hilo, sequence, 0};
    }
  }
  // Reached only for a policy value outside the three enumerators, which is treated as plain.
  return plain;
}

Result<AllocationOwnerMap> build_allocation_owner_map(std::uint16_t shard_count,
                                                      std::vector<AllocationOwner> rows) {
  if (shard_count == 0) {
    return EngineError::invalid_argument(
        "an allocation-owner map requires at least one physical shard");
  }
  // Every shard needs one active owner, so fewer rows than shards can never pass; this check only
  // ends early what the per-shard loop below would also catch.
  if (rows.size() < shard_count) {
    return EngineError::invalid_argument(
        "an allocation-owner map must contain an active entry for every physical shard");
  }
  for (const AllocationOwner& row : rows) {
    if (row.owner_slot > kMaxAllocationOwnerSlot) {
      return EngineError::numeric_out_of_range("allocation-owner slot " +
                                               std::to_string(row.owner_slot) +
                                               " exceeds the native-range limit");
    }
  }
  // Sorting by slot places duplicates next to each other for the following loop, and gives owners
  // the ascending order the lookups bisect.
  std::stable_sort(rows.begin(), rows.end(), [](const AllocationOwner& a, const AllocationOwner& b) {
    return a.owner_slot < b.owner_slot;
  });
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].owner_slot == rows[i - 1].owner_slot) {
      return EngineError::invalid_argument(
          "an allocation-owner slot cannot be assigned more than once");
    }
  }

  std::vector<std::optional<std::uint16_t>> active(shard_count);
  for (const AllocationOwner& row : rows) {
    // Retired rows are checked too, because the retired-owner loop below indexes
    // active_owner_by_shard with their shard.
    if (row.physical_shard >= shard_count) {
      return EngineError::invalid_argument(
          "allocation owner " + std::to_string(row.owner_slot) + " references physical shard " +
          std::to_string(row.physical_shard) + ", outside the current shard set");
    }
    if (row.retired) continue;
    if (active[row.physical_shard].has_value()) {
      return EngineError::invalid_argument("physical shard " + std::to_string(row.physical_shard) +
                                           " cannot have more than one active allocation owner");
    }
    active[row.physical_shard] = row.owner_slot;
  }

  AllocationOwnerMap map;
  map.active_owner_by_shard.reserve(shard_count);
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) {
    if (!active[shard].has_value()) {
      return EngineError::invalid_argument("physical shard " + std::to_string(shard) +
                                           " is missing its allocation owner");
    }
    map.active_owner_by_shard.push_back(*active[shard]);
  }
  // A retired owner must have a lower slot than its shard's active owner: with active slot 7,
  // retired slots 2 and 5 pass but 9 fails.
  for (const AllocationOwner& row : rows) {
    if (!row.retired) continue;
    const std::uint16_t active_slot = map.active_owner_by_shard[row.physical_shard];
    if (row.owner_slot >= active_slot) {
      return EngineError::invalid_argument(
          "active allocation owner " + std::to_string(active_slot) + " for physical shard " +
          std::to_string(row.physical_shard) + " must be greater than retired owner " +
          std::to_string(row.owner_slot));
    }
  }
  // owners keeps both retired and active rows, so lookups also find retired slots.
  map.owners = std::move(rows);
  return map;
}

std::optional<std::uint16_t> lookup_allocation_owner(const AllocationOwnerMap& map,
                                                     std::uint16_t owner_slot) noexcept {
  const AllocationOwner* owner = find_allocation_owner(map, owner_slot);
  if (owner == nullptr) return std::nullopt;
  return owner->physical_shard;
}

const AllocationOwner* find_allocation_owner(const AllocationOwnerMap& map, std::uint16_t owner_slot) noexcept {
  const auto it = std::lower_bound(
      map.owners.begin(), map.owners.end(), owner_slot,
      [](const AllocationOwner& owner, std::uint16_t slot) { return owner.owner_slot < slot; });
  if (it == map.owners.end() || it->owner_slot != owner_slot) return nullptr;
  return &*it;
}

}  // namespace quorvel
