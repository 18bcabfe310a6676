/*
 * Tests shard routing: a key's hash picks a virtual bucket, and the catalog's bucket table names
 * the shard that owns it. contiguous_catalog builds the initial table, under which every key lands
 * on its hash modulo the shard count. Other tests cover Int64 key encoding, reuse of a known
 * target's shard, and invariant failures for unsupported routing settings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/routing.h"
#include "common/invariant.h"

namespace quorvel {
namespace {

// The initial contiguous assignment: shard s owns q + 1 buckets when s < m, else q.
ShardCatalog contiguous_catalog(std::uint16_t shard_count) {
  ShardCatalog catalog;
  catalog.shard_count = shard_count;
  const std::uint32_t q = kVirtualBucketCount / shard_count;
  const std::uint32_t m = kVirtualBucketCount % shard_count;
  std::uint32_t bucket = 0;
  // Buckets are handed out in ascending order, so each shard owns one unbroken run directly after
  // the previous shard's.
  for (std::uint16_t s = 0; s < shard_count; ++s) {
    const std::uint32_t owned = q + (s < m ? 1 : 0);
    for (std::uint32_t i = 0; i < owned; ++i) catalog.buckets.shard_of_bucket[bucket++] = s;
  }
  return catalog;
}

TEST(Routing, BucketExamples) {
  struct Case {
    std::uint64_t hash;
    std::uint32_t shards;
    std::uint32_t bucket;
    ShardIndex owner;
  };
  const std::uint64_t max = ~std::uint64_t{0};
  // Each owner equals hash mod shards, for example 10 mod 3 = 1 and 7 mod 64 = 7, which ties the
  // bucket function to the contiguous layout.
  for (const Case& c : {Case{10, 3, 1369, 1}, Case{max, 3, 1195, 0}, Case{0, 2, 0, 0},
                        Case{max, 2, 4095, 1}, Case{7, 64, 448, 7}}) {
    EXPECT_EQ(virtual_bucket_of_hash(c.hash, c.shards), c.bucket) << c.hash << " " << c.shards;
    EXPECT_EQ(contiguous_catalog(static_cast<std::uint16_t>(c.shards)).buckets.shard_of_bucket[c.bucket],
              c.owner);
  }
}

// Reading the digest bytes af 13 49 b9 f5 f9 a1 a6 from least to most significant gives
// 0xa6a1f9f5b94913af.
TEST(Routing, HashIsFirstEightDigestBytesLittleEndian) {
  // BLAKE3("") = af1349b9f5f9a1a6...
  EXPECT_EQ(shard_key_hash(""), 0xa6a1f9f5b94913afULL);
}

TEST(Routing, Int64KeysEncodeAsDecimalText) {
  EXPECT_EQ(encode_int64_shard_key(0).bytes(), "0");
  EXPECT_EQ(encode_int64_shard_key(42).bytes(), "42");
  EXPECT_EQ(encode_int64_shard_key(INT64_MIN).bytes(), "-9223372036854775808");
  // Int64 42, Text '42' and a session key "42" share their bytes, hence their shard.
  const ShardCatalog catalog = contiguous_catalog(7);
  EXPECT_EQ(route_shard_key(catalog, encode_int64_shard_key(42).bytes()), route_shard_key(catalog, "42"));
}

TEST(Routing, InitialTableSendsEveryKeyToHashModShardCount) {
  const std::vector<std::string> keys = {"", "a", "user-17", std::string("\0\xff", 2), "-9223372036854775808"};
  for (std::uint16_t p = 2; p <= 64; ++p) {
    const ShardCatalog catalog = contiguous_catalog(p);
    for (const std::string& key : keys) {
      const ShardIndex shard = route_shard_key(catalog, key);
      EXPECT_EQ(shard, shard_key_hash(key) % p) << p << " " << key;
      EXPECT_EQ(route_shard_key(catalog, key), shard);
    }
  }
}

TEST(Routing, ShardComesFromTheTableNotTheHash) {
  ShardCatalog catalog = contiguous_catalog(2);
  // Filling the whole table with one shard moves every key there, which shows route_shard_key
  // takes the table's answer instead of the raw hash.
  catalog.buckets.shard_of_bucket.fill(1);
  EXPECT_EQ(route_shard_key(catalog, "anything"), 1);
  catalog.buckets.shard_of_bucket.fill(0);
  EXPECT_EQ(route_shard_key(catalog, "anything"), 0);
}

TEST(Routing, SessionKeyReusesAnIdenticalTargetsShard) {
  const ShardCatalog catalog = contiguous_catalog(4);
  const ShardIndex hashed = route_shard_key(catalog, "42");
  const ShardIndex other = static_cast<ShardIndex>((hashed + 1) % 4);
  // The target "4" is a byte prefix of "42" but is not reused. Only the Int64 target whose
  // encoding is exactly "42" is reused, and its key comes back along with its shard.
  const std::vector<RouteTarget> targets = {{encode_shard_key_bytes("4"), 3},
                                            {encode_int64_shard_key(42), other}};
  RouteTarget reused = route_explicit_key(targets, catalog, "42");
  EXPECT_EQ(reused.shard, other);
  EXPECT_EQ(reused.key.bytes(), "42");
  EXPECT_EQ(route_explicit_key({}, catalog, "42").shard, hashed);
}

TEST(Routing, UnvalidatedAlgorithmsAreBrokenInvariants) {
  ShardCatalog catalog = contiguous_catalog(2);
  // Each broken field is set on a fresh catalog, so every throw comes from that one field alone.
  catalog.routing.hash_version = 2;
  EXPECT_THROW(route_shard_key(catalog, "k"), InvariantFailure);
  catalog = contiguous_catalog(2);
  catalog.routing.bucket_algorithm_version = 0;
  EXPECT_THROW(route_shard_key(catalog, "k"), InvariantFailure);
  catalog = contiguous_catalog(2);
  catalog.shard_count = 0;
  EXPECT_THROW(route_shard_key(catalog, "k"), InvariantFailure);
}

}  // namespace
}  // namespace quorvel
