// Native-range allocator validation on a small table: the sequence row, row IDs of owners
// routed here or elsewhere, IDs above the sequence, and the ranges that are probed.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "catalog_rules_fixture.h"
#include "storage/native_range_validation.h"

namespace quorvel::test_support {
namespace {

// AUTOINCREMENT makes SQLite keep the table's high-water mark in sqlite_sequence, the row that
// each case below creates, edits or leaves out; each case's SQL is appended to this text.
constexpr char kItems[] = "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);";

// Row IDs go into SQL and into expected messages as decimal text taken from native_range_of_slot,
// so both use the same spelling.
std::string low(std::uint16_t slot) { return std::to_string(native_range_of_slot(slot).low); }
// plus(5, 3) is three above slot 5's low bound, the form used for IDs inside an owner's range.
std::string plus(std::uint16_t slot, std::int64_t offset) {
  return std::to_string(native_range_of_slot(slot).low + offset);
}
std::string invalid(std::string_view reason) {
  return "native_range_v1 allocator state for table items is invalid: " + std::string(reason);
}

// Two shards: slot 5 active on shard 0 with retired slot 2 beside it, slot 3 active on shard 1.
AllocationOwnerMap two_shard_owners() {
  return must(build_allocation_owner_map(2, {{2, 0, true}, {5, 0, false}, {3, 1, false}}));
}

// One table-driven case: refusal holds the whole expected diagnostic, and name feeds SCOPED_TRACE
// so a failure names its case.
struct AllocatorCase {
  const char* name;
  std::string sql;  // after creating items
  std::string refusal;  // empty when valid
};

TEST(NativeRangeValidation, AllocatorStateOnShardZero) {
  const std::vector<TableCatalogEntry> tables = {
      sharded_entry(1, "items", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1)};
  const AllocationOwnerMap owners = two_shard_owners();
  // Every case validates shard 0, whose active owner is slot 5, with retired slot 2 beside it. An
  // ID at low(2)+1 passes because slot 2 is routed here, while low(3)+1 is refused because slot 3
  // is on shard 1. An ID equal to low(5) is refused, so an owner's own low bound is not accepted
  // as a row ID. An explicit insert creates the sequence row itself, hence UPDATE in those cases.
  // In the last case 'a' gets ID 1, seq is set to low(5)+1, and 'b' then takes low(5)+2, which seq
  // follows.
  const AllocatorCase cases[] = {
      {"freshly registered", "INSERT INTO sqlite_sequence VALUES ('items', " + low(5) + ")", ""},
      {"no sequence row", "", invalid("sqlite_sequence must contain exactly one integer row, found 0 rows and 0 integer rows")},
      {"text sequence value", "INSERT INTO sqlite_sequence VALUES ('items', '" + low(5) + "')",
       invalid("sqlite_sequence must contain exactly one integer row, found 1 rows and 0 integer rows")},
      {"sequence in another owner's range", "INSERT INTO sqlite_sequence VALUES ('items', " + low(3) + ")",
       invalid("sqlite_sequence value " + low(3) + " is outside owner 5 range " + low(5) + "..=" +
               std::to_string(native_range_of_slot(5).high))},
      {"a retired owner routed here", "INSERT INTO sqlite_sequence VALUES ('items', " + low(5) + "); "
                                      "INSERT INTO items (id) VALUES (" + plus(2, 1) + ")", ""},
      {"plain row IDs are not probed", "INSERT INTO items (id) VALUES (5); UPDATE sqlite_sequence SET seq = " + low(5), ""},
      {"an owner routed elsewhere", "INSERT INTO sqlite_sequence VALUES ('items', " + low(5) + "); "
                                    "INSERT INTO items (id) VALUES (" + plus(3, 1) + ")",
       invalid("row ID " + plus(3, 1) + " does not belong to a native-range owner routed to physical shard 0")},
      {"the reserved sequence zero", "INSERT INTO sqlite_sequence VALUES ('items', " + low(5) + "); "
                                     "INSERT INTO items (id) VALUES (" + low(5) + ")",
       invalid("row ID " + low(5) + " does not belong to a native-range owner routed to physical shard 0")},
      {"a row above the sequence", "INSERT INTO items (id) VALUES (" + plus(5, 10) + "); UPDATE sqlite_sequence SET seq = " +
                                       plus(5, 3),
       invalid("sqlite_sequence value " + plus(5, 3) + " is below committed native row ID " + plus(5, 10))},
      {"a row at the sequence", "INSERT INTO items (v) VALUES ('a'); UPDATE sqlite_sequence SET seq = " + plus(5, 1) + ";"
                                "INSERT INTO items (v) VALUES ('b')", ""},
  };
  // Each case builds a fresh connection from kItems plus its SQL, so no sequence row or item
  // carries into the next case.
  for (const AllocatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteConnection connection = schema_connection(std::string(kItems) + c.sql);
    // Shard 0 is validated, and std::nullopt leaves the table list unrestricted; the next test
    // shows that an empty list checks nothing.
    const Status result = validate_native_range_allocator(connection, tables, owners, 0, std::nullopt);
    if (c.refusal.empty()) {
      EXPECT_TRUE(is_ok(result));
    } else {
      expect_error(result, ErrorKind::DataCorruption, c.refusal);
    }
    // Whether it passes or refuses, validation started outside a transaction must leave none open.
    EXPECT_TRUE(connection.is_autocommit());
  }
}

TEST(NativeRangeValidation, WhichTablesAndShardsAreChecked) {
  SqliteConnection connection = schema_connection(kItems);  // no sequence row: invalid when checked
  const std::vector<TableCatalogEntry> tables = {
      sharded_entry(1, "items", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1)};
  const AllocationOwnerMap owners = two_shard_owners();
  const std::vector<std::int64_t> none;
  // An empty list of table IDs skips items, so its missing sequence row goes unreported.
  EXPECT_TRUE(is_ok(validate_native_range_allocator(connection, tables, owners, 0, std::span(none))));
  // Even with no tables, a shard with no owner in the map is refused, so the owner check does not
  // wait for a table to examine.
  expect_error(validate_native_range_allocator(connection, {}, owners, 2, std::nullopt), ErrorKind::DataCorruption,
               "physical shard 2 has no active native-range allocation owner");

  // With the sequence row in place, the only fault left for the next call is the emptied owner
  // list.
  must(connection.execute_batch("INSERT INTO sqlite_sequence VALUES ('items', " + low(5) + ")"));
  AllocationOwnerMap unrouted = owners;
  // With no owners, shard 0 has nothing routable, which is reported in different words from shard
  // 2's missing active owner.
  unrouted.owners.clear();
  expect_error(validate_native_range_allocator(connection, tables, unrouted, 0, std::nullopt),
               ErrorKind::DataCorruption, "physical shard 0 has no routable native-range owner");

  // A statement that fails is damage unless its kind is environmental.
  must(connection.execute_batch("INSERT INTO sqlite_sequence VALUES ('ghost', " + low(5) + ")"));
  // ghost has a sequence row but no table, so validation's statements on it fail; that is reported
  // as corruption, with the underlying error kept as its source.
  const std::vector<TableCatalogEntry> ghost = {
      sharded_entry(2, "ghost", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1)};
  const Status failed = validate_native_range_allocator(connection, ghost, owners, 0, std::nullopt);
  expect_error(failed, ErrorKind::DataCorruption, "failed to validate native_range_v1 allocator state for table ghost");
  ASSERT_NE(failed.error().source(), nullptr);

  // Inside the caller's transaction the check neither begins nor ends one.
  must(connection.execute_batch("BEGIN"));
  // Validation passes inside the open transaction, and autocommit still being off shows it neither
  // committed nor rolled back.
  EXPECT_TRUE(is_ok(validate_native_range_allocator(connection, tables, owners, 0, std::nullopt)));
  EXPECT_FALSE(connection.is_autocommit());
}

TEST(NativeRangeValidation, UncoveredRangesAndTheirProbes) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  const auto range = [](std::uint16_t slot) { return native_range_of_slot(slot); };
  const std::vector<std::uint16_t> zero_and_five = {0, 5};
  // For owners 0 and 5 the uncovered pieces are slot 0's low bound alone, the stretch from just
  // past slot 0 through slot 5's low bound, and everything above slot 5 up to kTop; each owner's
  // low bound stays uncovered.
  EXPECT_EQ(uncovered_native_ranges(zero_and_five),
            (std::vector<RowIdRange>{{range(0).low, range(0).low}, {range(0).high + 1, range(5).low},
                                     {range(5).high + 1, kTop}}));
  const std::vector<std::uint16_t> last = {1023};
  EXPECT_EQ(range(1023).high, kTop);
  // Slot 1023 ends at kTop, so with it as the only owner a single range runs from slot 0's low
  // bound to slot 1023's low bound.
  EXPECT_EQ(uncovered_native_ranges(last), (std::vector<RowIdRange>{{range(0).low, range(1023).low}}));
  const std::vector<RowIdRange> one = {{4611686018427387904, 4611686018427387904}};
  // Identifiers arrive already quoted and are used as given; each range gets one SELECT with
  // inclusive BETWEEN bounds and LIMIT 1, since any single row found is enough.
  EXPECT_EQ(range_probe_sql("\"id\"", "\"items\"", one),
            std::vector<std::string>{"SELECT \"id\" FROM \"items\" WHERE \"id\" BETWEEN 4611686018427387904 AND "
                                     "4611686018427387904 LIMIT 1"});
}

}  // namespace
}  // namespace quorvel::test_support
