/*
 * Tests how generated row IDs are decoded under each policy, the slot ranges of the native-range
 * layout, and the building and lookup of an allocation-owner map. The decode and range tests share
 * the bit layout given by the constants below. The map tests feed unsorted owner rows, then check
 * the sorted result, the active owner of each shard, and each refusal's kind and exact message.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "catalog/generated_id.h"

namespace quorvel {
namespace {

// Under native_range_v1, values from 2^62 up hold a slot in bits 52 to 61 and a local sequence in
// the low 52 bits. Under hilo_v1, values from 2^61 to just below 2^62 hold a sequence counted from
// 2^61.
constexpr std::int64_t k61 = std::int64_t{1} << 61;
constexpr std::int64_t k62 = std::int64_t{1} << 62;
constexpr std::int64_t k52 = std::int64_t{1} << 52;

TEST(GeneratedRowId, DecodesBothNamespaces) {
  using P = GeneratedIdPolicy;
  using N = RowIdNamespace;
  struct Case {
    P policy;
    std::int64_t value;
    N row_namespace;
    std::int64_t decoded;
    std::uint16_t slot;
  };
  // Example: 2^62 + 5 * 2^52 + 7 decodes to slot 5, sequence 7. Values below a policy's base,
  // negatives included, stay plain, and policy None treats even values above 2^62 as plain.
  for (const Case& c : {
           Case{P::None, k62 + 1, N::Plain, k62 + 1, 0},
           Case{P::NativeRangeV1, k62 - 1, N::Plain, k62 - 1, 0},
           Case{P::NativeRangeV1, -1, N::Plain, -1, 0},
           Case{P::NativeRangeV1, k61, N::Plain, k61, 0},
           Case{P::NativeRangeV1, k62 + 1, N::NativeRange, 1, 0},
           Case{P::NativeRangeV1, k62 + 5 * k52 + 7, N::NativeRange, 7, 5},
           Case{P::NativeRangeV1, native_range_of_slot(1023).high, N::NativeRange, k52 - 1, 1023},
           Case{P::HiloV1, k61 - 1, N::Plain, k61 - 1, 0},
           Case{P::HiloV1, k61 + 1, N::Hilo, 1, 0},
           Case{P::HiloV1, k62 - 1, N::Hilo, k61 - 1, 0},
       }) {
    Result<DecodedRowId> decoded = decode_generated_row_id(c.policy, c.value);
    ASSERT_TRUE(decoded.ok()) << c.value;
    EXPECT_EQ(*decoded, (DecodedRowId{c.row_namespace, c.decoded, c.slot})) << c.value;
  }
}

TEST(GeneratedRowId, RefusesReservedAndForeignValues) {
  using P = GeneratedIdPolicy;
  struct Case {
    P policy;
    std::int64_t value;
    const char* message;
  };
  for (const Case& c : {
           // A zero sequence is refused in any slot, as 2^62 + 3 * 2^52 shows. Under hilo_v1 a
           // value of 2^62 lies past its namespace and is refused as foreign.
           Case{P::NativeRangeV1, k62, "native_range_v1 row ID contains the reserved local sequence zero"},
           Case{P::NativeRangeV1, k62 + 3 * k52, "native_range_v1 row ID contains the reserved local sequence zero"},
           Case{P::HiloV1, k61, "hilo_v1 row ID contains the reserved sequence zero"},
           Case{P::HiloV1, k62, "hilo_v1 row ID uses an incompatible generated-ID namespace"},
       }) {
    Result<DecodedRowId> decoded = decode_generated_row_id(c.policy, c.value);
    ASSERT_FALSE(decoded.ok()) << c.value;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(decoded.error().diagnostic(), c.message);
  }
}

TEST(NativeRange, SlotBoundsFollowTheBitLayout) {
  EXPECT_EQ(native_range_of_slot(0).low, k62);
  EXPECT_EQ(native_range_of_slot(0).high, k62 + k52 - 1);
  EXPECT_EQ(native_range_of_slot(5).low, k62 + 5 * k52);
  // Slot 1023 ends exactly at INT64_MAX, so the 1024 slots cover the positive range from 2^62 with
  // no overflow.
  EXPECT_EQ(native_range_of_slot(1023).high, std::numeric_limits<std::int64_t>::max());
}

TEST(AllocationOwnerMap, BuildsFromUnsortedRows) {
  // Rows read as owner, physical shard and retired flag. Shard 0 has retired owner 0 and active
  // owner 2; shard 1 has active owner 1.
  Result<AllocationOwnerMap> map =
      build_allocation_owner_map(2, {{2, 0, false}, {1, 1, false}, {0, 0, true}});
  ASSERT_TRUE(map.ok()) << map.error().diagnostic();
  EXPECT_EQ(map->owners, (std::vector<AllocationOwner>{{0, 0, true}, {1, 1, false}, {2, 0, false}}));
  EXPECT_EQ(map->active_owner_by_shard, (std::vector<std::uint16_t>{2, 1}));
  // Lookup maps an owner to its shard, retired owners included; an owner absent from the map gives
  // nullopt.
  EXPECT_EQ(lookup_allocation_owner(*map, 0), std::optional<std::uint16_t>(0));
  EXPECT_EQ(lookup_allocation_owner(*map, 1), std::optional<std::uint16_t>(1));
  EXPECT_EQ(lookup_allocation_owner(*map, 3), std::nullopt);
}

TEST(AllocationOwnerMap, RefusesBrokenRules) {
  struct Case {
    std::uint16_t shards;
    std::vector<AllocationOwner> rows;
    ErrorKind kind;
    const char* message;
  };
  // In the third case row {1, 7} also names a shard outside the set, yet the slot limit is what
  // gets reported, so reordering the checks would change that message.
  const Case cases[] = {
      {0, {}, ErrorKind::InvalidArgument, "an allocation-owner map requires at least one physical shard"},
      {2, {{0, 0, false}}, ErrorKind::InvalidArgument,
       "an allocation-owner map must contain an active entry for every physical shard"},
      {2, {{0, 0, false}, {1, 7, false}, {1024, 1, false}}, ErrorKind::NumericOutOfRange,
       "allocation-owner slot 1024 exceeds the native-range limit"},
      {2, {{0, 0, false}, {1, 1, false}, {1, 0, true}}, ErrorKind::InvalidArgument,
       "an allocation-owner slot cannot be assigned more than once"},
      {2, {{0, 0, false}, {1, 2, false}}, ErrorKind::InvalidArgument,
       "allocation owner 1 references physical shard 2, outside the current shard set"},
      {2, {{0, 0, false}, {1, 0, false}}, ErrorKind::InvalidArgument,
       "physical shard 0 cannot have more than one active allocation owner"},
      {2, {{0, 0, false}, {1, 1, true}}, ErrorKind::InvalidArgument,
       "physical shard 1 is missing its allocation owner"},
      {2, {{0, 0, false}, {1, 1, false}, {2, 0, true}}, ErrorKind::InvalidArgument,
       "active allocation owner 0 for physical shard 0 must be greater than retired owner 2"},
  };
  for (const Case& c : cases) {
    Result<AllocationOwnerMap> map = build_allocation_owner_map(c.shards, c.rows);
    ASSERT_FALSE(map.ok()) << c.message;
    EXPECT_EQ(map.error().kind(), c.kind);
    EXPECT_EQ(map.error().diagnostic(), c.message);
    // Every refusal here is raised directly, with no wrapped source error.
    EXPECT_EQ(map.error().source(), nullptr);
  }
}

}  // namespace
}  // namespace quorvel
