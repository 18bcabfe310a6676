/*
 * Tests the readers for the manifest's fixed configuration tables: the manifest singleton and its
 * shard count, the downgrade fence, the routing singleton, the physical shard list, the virtual
 * bucket map and the foreign-key check. Most tests reset the database, create one table with
 * create_bare, insert a case's rows and expect a refusal of a given kind and message. Each then
 * ends with one accepted case on a table made by create. The virtual bucket tests build the
 * generation-1 map with SQL arithmetic, so the expected layout does not depend on the reader's own
 * code.
 */
#include <string>
#include <vector>

#include "manifest/format/tables.h"
#include "manifest/reader_fixture.h"
#include "manifest/readers/shard_catalog_readers.h"

namespace quorvel {
namespace {

using test_support::fails_with;

// An empty rows string leaves the table empty.
struct RefusalCase {
  std::string rows;  // INSERTs run after the table is created
  ErrorKind kind;
  std::string message;
};

class ShardCatalogReaders : public test_support::ReaderFixture {};

// The reader is asked for 4 shards. Counts 1 and 65 convert but fail the supported range, while
// 70000 and -1 do not fit the uint16_t result and fail conversion first. 8 passes both checks but
// differs from the request, which is FailedPrecondition rather than corruption. Text '4' and real
// 4.0 are refused as read failures rather than converted.
TEST_F(ShardCatalogReaders, ManifestConfiguration) {
  const RefusalCase cases[] = {
      {"", ErrorKind::DataCorruption, "manifest configuration must contain exactly its singleton row"},
      {"INSERT INTO quorvel_manifest VALUES (1, 4), (1, 4)", ErrorKind::DataCorruption,
       "manifest configuration must contain exactly its singleton row"},
      {"INSERT INTO quorvel_manifest VALUES (2, 4)", ErrorKind::DataCorruption,
       "manifest configuration must contain exactly its singleton row"},
      {"INSERT INTO quorvel_manifest VALUES (1, 65)", ErrorKind::DataCorruption,
       "manifest shard count 65 is outside the supported range"},
      {"INSERT INTO quorvel_manifest VALUES (1, 1)", ErrorKind::DataCorruption,
       "manifest shard count 1 is outside the supported range"},
      {"INSERT INTO quorvel_manifest VALUES (1, 70000)", ErrorKind::DataCorruption,
       "manifest shard count is outside the supported numeric range"},
      {"INSERT INTO quorvel_manifest VALUES (1, -1)", ErrorKind::DataCorruption,
       "manifest shard count is outside the supported numeric range"},
      {"INSERT INTO quorvel_manifest VALUES (1, 8)", ErrorKind::FailedPrecondition,
       "database was created with 8 shards, but 4 were requested"},
      {"INSERT INTO quorvel_manifest VALUES (1, '4')", ErrorKind::DataCorruption,
       "failed to read manifest configuration"},
      {"INSERT INTO quorvel_manifest VALUES (1, 4.0)", ErrorKind::DataCorruption,
       "failed to read manifest configuration"},
  };
  for (const RefusalCase& c : cases) {
    reset();
    create_bare(kManifestTable);
    if (!c.rows.empty()) exec(c.rows);
    EXPECT_TRUE(fails_with(read_manifest_configuration(db(), 4), c.kind, c.message)) << c.rows;
  }
  reset();
  create(kManifestTable);
  exec("INSERT INTO quorvel_manifest VALUES (1, 4)");
  Result<std::uint16_t> count = read_manifest_configuration(db(), 4);
  ASSERT_TRUE(count.ok()) << count.error().diagnostic();
  EXPECT_EQ(*count, 4);
}

// The failed integer conversion is kept as the error's source, together with its own message.
TEST_F(ShardCatalogReaders, RangeFailuresCarryTheConversionSource) {
  create_bare(kManifestTable);
  exec("INSERT INTO quorvel_manifest VALUES (1, -1)");
  Result<std::uint16_t> count = read_manifest_configuration(db(), 4);
  ASSERT_FALSE(count.ok());
  ASSERT_NE(count.error().source(), nullptr);
  EXPECT_EQ(count.error().source()->display(), "out of range integral type conversion attempted");
}

// A NULL count fails at column access, and that access failure is kept as the source.
TEST_F(ShardCatalogReaders, ReadFailuresKeepTheAccessFailureAsSource) {
  create_bare(kManifestTable);
  exec("INSERT INTO quorvel_manifest VALUES (1, NULL)");
  Result<std::uint16_t> count = read_manifest_configuration(db(), 4);
  ASSERT_TRUE(fails_with(count, ErrorKind::DataCorruption, "failed to read manifest configuration"));
  ASSERT_NE(count.error().source(), nullptr);
  EXPECT_EQ(count.error().source()->display(), "Invalid column type Null at index: 1, name: shard_count");
}

// An empty table, a wrong version and two rows all fail the same version match; only a single row
// holding 12 passes when 12 is expected.
TEST_F(ShardCatalogReaders, DowngradeFence) {
  const char* mismatch = "manifest downgrade fence does not match its schema version";
  const RefusalCase cases[] = {
      {"", ErrorKind::DataCorruption, mismatch},
      {"INSERT INTO quorvel_metadata VALUES (11)", ErrorKind::DataCorruption, mismatch},
      {"INSERT INTO quorvel_metadata VALUES (12), (12)", ErrorKind::DataCorruption, mismatch},
      {"INSERT INTO quorvel_metadata VALUES ('12')", ErrorKind::DataCorruption,
       "failed to read manifest downgrade fence"},
  };
  for (const RefusalCase& c : cases) {
    reset();
    // The column has no declared type, so a quoted '12' stays text and reaches the reader as a
    // type failure.
    exec("CREATE TABLE quorvel_metadata (requires_manifest_version)");
    if (!c.rows.empty()) exec(c.rows);
    EXPECT_TRUE(fails_with(read_downgrade_fence(db(), 12), c.kind, c.message)) << c.rows;
  }
  reset();
  // The accepted case uses a typed STRICT table.
  exec("CREATE TABLE quorvel_metadata (requires_manifest_version INTEGER NOT NULL) STRICT");
  exec("INSERT INTO quorvel_metadata VALUES (12)");
  EXPECT_TRUE(read_downgrade_fence(db(), 12).ok());
}

// The columns, as the messages name them, are singleton, hash version, key-encoding version,
// bucket-algorithm version, virtual-bucket count and map generation. Only 1 in each and 4096 for
// the count is accepted, a negative generation fails conversion rather than the version check, and
// a blob fails to read.
TEST_F(ShardCatalogReaders, RoutingConfiguration) {
  auto row = [](const char* values) { return std::string("INSERT INTO quorvel_routing VALUES ") + values; };
  const RefusalCase cases[] = {
      {"", ErrorKind::DataCorruption, "routing configuration must contain exactly its singleton row"},
      {row("(0, 1, 1, 1, 4096, 1)"), ErrorKind::DataCorruption,
       "routing configuration must contain exactly its singleton row"},
      {row("(1, 2, 1, 1, 4096, 1)"), ErrorKind::DataCorruption, "manifest has unsupported hash version 2"},
      {row("(1, 1, -3, 1, 4096, 1)"), ErrorKind::DataCorruption,
       "manifest has unsupported key-encoding version -3"},
      {row("(1, 1, 1, 0, 4096, 1)"), ErrorKind::DataCorruption,
       "manifest has unsupported bucket-algorithm version 0"},
      {row("(1, 1, 1, 1, 1024, 1)"), ErrorKind::DataCorruption,
       "manifest has unsupported virtual-bucket count 1024"},
      {row("(1, 1, 1, 1, 4096, -5)"), ErrorKind::DataCorruption,
       "manifest map generation is outside the supported numeric range"},
      {row("(1, 1, 1, 1, 4096, 2)"), ErrorKind::DataCorruption, "manifest has unsupported map generation 2"},
      {row("(1, 1, 1, 1, 4096, x'01')"), ErrorKind::DataCorruption, "failed to read routing configuration"},
  };
  for (const RefusalCase& c : cases) {
    reset();
    create_bare(kRoutingTable);
    if (!c.rows.empty()) exec(c.rows);
    EXPECT_TRUE(fails_with(read_routing_configuration(db()), c.kind, c.message)) << c.rows;
  }
  reset();
  create(kRoutingTable);
  exec(row("(1, 1, 1, 1, 4096, 1)"));
  Result<RoutingConfiguration> routing = read_routing_configuration(db());
  ASSERT_TRUE(routing.ok()) << routing.error().diagnostic();
  EXPECT_EQ(*routing, (RoutingConfiguration{1, 1, 1, 1}));
}

// Three shards are expected, with IDs 0, 1 and 2 and the exact lower-case text active. A short row
// set, a gap, another or upper-case state, an integer state and text cast from a raw blob are each
// refused.
TEST_F(ShardCatalogReaders, PhysicalShards) {
  auto rows = [](const char* values) {
    return std::string("INSERT INTO quorvel_physical_shards VALUES ") + values;
  };
  const RefusalCase cases[] = {
      {rows("(0, 'active'), (1, 'active')"), ErrorKind::DataCorruption,
       "physical shard catalog has 2 rows, expected 3"},
      {rows("(0, 'active'), (1, 'active'), (3, 'active')"), ErrorKind::DataCorruption,
       "physical shard IDs must be contiguous from zero"},
      {rows("(0, 'active'), (1, 'retired'), (2, 'active')"), ErrorKind::DataCorruption,
       "physical shard 1 has unsupported lifecycle state retired"},
      {rows("(0, 'active'), (1, 'ACTIVE'), (2, 'active')"), ErrorKind::DataCorruption,
       "physical shard 1 has unsupported lifecycle state ACTIVE"},
      {rows("(0, 'active'), (1, 1), (2, 'active')"), ErrorKind::DataCorruption,
       "failed to read physical shard catalog"},
      {rows("(0, 'active'), (1, CAST(x'ff' AS TEXT)), (2, 'active')"), ErrorKind::DataCorruption,
       "failed to read physical shard catalog"},
  };
  for (const RefusalCase& c : cases) {
    reset();
    create_bare(kPhysicalShardsTable);
    exec(c.rows);
    EXPECT_TRUE(fails_with(read_physical_shards(db(), 3), c.kind, c.message)) << c.rows;
  }
  reset();
  create(kPhysicalShardsTable);
  exec(rows("(0, 'active'), (1, 'active'), (2, 'active')"));
  EXPECT_TRUE(read_physical_shards(db(), 3).ok());
}

// Gives each of the first q shards r + 1 buckets and every later shard r buckets, covering all
// 4096 buckets in order.
class VirtualBucketMap : public test_support::ReaderFixture {
 protected:
  // The generation-1 map written with SQL arithmetic, independent of the reader's code.
  void fill_initial_map(int shards) {
    // For 3 shards, r = 1365, q = 1 and s = 1366. Buckets 0..1365 go to shard 0 as i / 1366, then
    // 1 + (i - 1366) / 1365 puts 1366..2730 on shard 1 and 2731..4095 on shard 2.
    const int r = 4096 / shards;
    const int q = 4096 % shards;
    const int s = q * (r + 1);
    // counting(4096) is prepended so the SELECT can read each bucket number i from n.
    exec(counting(4096) + "INSERT INTO quorvel_virtual_buckets SELECT i, CASE WHEN i < " +
         std::to_string(s) + " THEN i / " + std::to_string(r + 1) + " ELSE " + std::to_string(q) +
         " + (i - " + std::to_string(s) + ") / " + std::to_string(r) + " END FROM n");
  }
};

TEST_F(VirtualBucketMap, ThreeShardsSplitAt1366And2731) {
  create_bare(kVirtualBucketsTable);
  fill_initial_map(3);
  Result<VirtualBucketTable> table = read_virtual_bucket_map(db(), 3);
  ASSERT_TRUE(table.ok()) << table.error().diagnostic();
  const auto& map = table->shard_of_bucket;
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[1365], 0);
  EXPECT_EQ(map[1366], 1);
  EXPECT_EQ(map[2730], 1);
  EXPECT_EQ(map[2731], 2);
  EXPECT_EQ(map[4095], 2);
}

// 4096 divides evenly by 64, so q and s are 0 and bucket b maps to b / 64.
TEST_F(VirtualBucketMap, SixtyFourShardsOwnSixtyFourBucketsEach) {
  create_bare(kVirtualBucketsTable);
  fill_initial_map(64);
  Result<VirtualBucketTable> table = read_virtual_bucket_map(db(), 64);
  ASSERT_TRUE(table.ok()) << table.error().diagnostic();
  for (std::uint32_t b = 0; b < kVirtualBucketCount; ++b) EXPECT_EQ(table->shard_of_bucket[b], b / 64) << b;
}

// For 6 shards, r = 682, q = 4 and s = 2732. So 2731 / 683 gives 3, 2732 starts shard 4, and 3414
// = 2732 + 682 starts shard 5.
TEST_F(VirtualBucketMap, SixShardsGiveTheFirstFourOneBucketMore) {
  create_bare(kVirtualBucketsTable);
  fill_initial_map(6);
  Result<VirtualBucketTable> table = read_virtual_bucket_map(db(), 6);
  ASSERT_TRUE(table.ok()) << table.error().diagnostic();
  const auto& map = table->shard_of_bucket;
  EXPECT_EQ(map[2731], 3);
  EXPECT_EQ(map[2732], 4);
  EXPECT_EQ(map[3413], 4);
  EXPECT_EQ(map[3414], 5);
}

// Each case fills a valid map and then applies one change.
TEST_F(VirtualBucketMap, Refusals) {
  struct Case {
    int shards;
    std::string change;  // run after the valid map is filled
    std::string message;
  };
  // Moving bucket 7 to ID 4096 keeps 4096 rows but breaks contiguity. Shard 70 fits the ID type
  // but not 64 shards, whereas 70000 and -1 are invalid IDs. A text '0' fails to read.
  const Case cases[] = {
      {3, "DELETE FROM quorvel_virtual_buckets WHERE bucket_id = 4095",
       "virtual bucket map has 4095 rows, expected 4096"},
      {3, "INSERT INTO quorvel_virtual_buckets VALUES (4096, 2)", "virtual bucket map has 4097 rows, expected 4096"},
      {3, "UPDATE quorvel_virtual_buckets SET bucket_id = 4096 WHERE bucket_id = 7",
       "virtual bucket IDs must be contiguous from zero"},
      {3, "UPDATE quorvel_virtual_buckets SET physical_shard_id = 0 WHERE bucket_id = 1366",
       "virtual bucket 1366 disagrees with the generation-1 map"},
      {64, "UPDATE quorvel_virtual_buckets SET physical_shard_id = 70 WHERE bucket_id = 5",
       "virtual bucket 5 references unknown shard 70"},
      {64, "UPDATE quorvel_virtual_buckets SET physical_shard_id = 70000 WHERE bucket_id = 5",
       "virtual bucket 5 has an invalid physical shard ID"},
      {64, "UPDATE quorvel_virtual_buckets SET physical_shard_id = -1 WHERE bucket_id = 5",
       "virtual bucket 5 has an invalid physical shard ID"},
      {64, "UPDATE quorvel_virtual_buckets SET physical_shard_id = '0' WHERE bucket_id = 5",
       "failed to read virtual bucket map"},
  };
  for (const Case& c : cases) {
    reset();
    create_bare(kVirtualBucketsTable);
    fill_initial_map(c.shards);
    exec(c.change);
    EXPECT_TRUE(fails_with(read_virtual_bucket_map(db(), static_cast<std::uint16_t>(c.shards)),
                           ErrorKind::DataCorruption, c.message))
        << c.change;
  }
}

// Matching foreign keys pass the check, while a violation written with enforcement off is still
// reported afterwards.
TEST_F(ShardCatalogReaders, ForeignKeyCheck) {
  create(kPhysicalShardsTable);
  create(kVirtualBucketsTable);
  exec("INSERT INTO quorvel_physical_shards VALUES (0, 'active')");
  exec("INSERT INTO quorvel_virtual_buckets VALUES (0, 0)");
  EXPECT_TRUE(check_manifest_foreign_keys(db()).ok());
  // A bucket pointing at shard 9, which has no row, can only be inserted while enforcement is off.
  exec("PRAGMA foreign_keys = OFF; INSERT INTO quorvel_virtual_buckets VALUES (1, 9)");
  EXPECT_TRUE(fails_with(check_manifest_foreign_keys(db()), ErrorKind::DataCorruption,
                         "manifest contains a foreign-key violation"));
}

}  // namespace
}  // namespace quorvel
