/*
 * Tests opening and validating a StorageRoot's shard files. open_shard_file only opens a file, and
 * validate_shard_connection checks it against the catalog and the trusted fingerprint kept in the
 * root's coordination. open_validated_shard_connection does both and moves the schema gate to
 * IntegrityFailed when a trusted check fails. verify_shards_at_startup compares the shards with
 * each other and with the integrity metadata, returns their common fingerprint, and leaves the
 * gate alone. Pools built on the root keep its coordination in use while any connection is open.
 */
#include <gtest/gtest.h>

#include "catalog_rules_fixture.h"
#include "registered_root_fixture.h"
#include "shard_files_fixture.h"
#include "runtime/parker.h"
#include "storage/root_coordination.h"
#include "storage/shard_pool.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {
namespace {

using test_support::expect_error;
using test_support::TempDir;

// A root with `shard_count` ready shards at generation 2 and, when asked, the common
// fingerprint recorded as trusted.
class ValidatedShardTest : public ::testing::Test {
 protected:
  StorageRoot make_root(std::uint16_t shard_count, bool trusted = true) {
    const ShardLayout layout = test_support::test_layout(ShardLayoutState::Ready);
    // Writes shard_count ready shard files at generation 2, stamped with this layout.
    test_support::make_ready_shards(dir_, shard_count, kGeneration, layout);
    ManifestCatalog catalog;
    catalog.routing_catalog.shard_count = shard_count;
    catalog.logical.schema.schema_generation = kGeneration;
    // The catalog's shard count and schema generation are set to match the files just written.
    StorageRoot root{layout, dir_.path(), std::make_shared<ManifestCatalog>(std::move(catalog)),
                     *root_coordination_for(dir_.path())};
    if (trusted) {
      // The fingerprint is computed from shard 0 alone; the shards were written alike, so it
      // stands as the common one.
      SqliteConnection connection = *open_ready_shard(shard_path(root, 0), 0, kGeneration, layout);
      Digest fingerprint = *compute_shard_application_schema_fingerprint(connection, kGeneration);
      // Recording it makes the root trusted; without it validated openings fail, as the untrusted
      // test shows.
      EXPECT_TRUE(record_schema_checksums(*root.coordination, fingerprint, std::nullopt).ok());
    }
    return root;
  }

  static constexpr std::uint64_t kGeneration = 2;
  TempDir dir_;
};

TEST_F(ValidatedShardTest, PoolAndDirectOpeningsValidate) {
  StorageRoot root = make_root(2);
  EXPECT_EQ(shard_path(root, 1), dir_.path() / "shards" / "0001.sqlite");
  Result<SqliteConnection> opened = open_shard_file(root, 1);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  Status validated = validate_shard_connection(root, *opened, 1);
  EXPECT_TRUE(validated.ok()) << validated.error().debug();

  Result<SqliteConnection> protected_connection = open_validated_shard_connection(root, 0);
  ASSERT_TRUE(protected_connection.ok()) << protected_connection.error().debug();
  // The validated connection refuses the reserved metadata table, even spelled in upper case, with
  // PermissionDenied.
  Result<SqliteStatement> reserved = protected_connection->prepare("SELECT * FROM QUORVEL_SHARD_METADATA");
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().kind(), ErrorKind::PermissionDenied);
}

// Each pooled connection keeps its root in use until it is closed, also after it went back
// to the pool: a child of fork() must not open files this process holds connections to.
TEST_F(ValidatedShardTest, PooledConnectionsKeepTheRootInUseUntilClosed) {
  StorageRoot root = make_root(2);
  ShardPools pools = *build_shard_pools(root, 1, 0);
  // Building the pools alone does not mark the root in use.
  EXPECT_FALSE(root.coordination->in_use());
  Parker parker;
  ShardConnectionAcquire acquire(pools, 0, ConnectionOwner::unscoped(), parker, HeldBeneath());
  park_until_ready(parker, acquire);
  ConnectionLease lease = *acquire.take();
  // A lease only takes permits; the root becomes in use once a connection is actually opened
  // below.
  EXPECT_FALSE(root.coordination->in_use());
  ASSERT_TRUE(take_idle_or_open_connection(lease, std::make_shared<RequestControl>(Deadline::never())).ok());
  EXPECT_TRUE(root.coordination->in_use());
  lease.end();
  EXPECT_TRUE(root.coordination->in_use());
  // Closing the one idle connection releases the root.
  EXPECT_EQ(*close_all_pools(pools), 1u);
  EXPECT_FALSE(root.coordination->in_use());
}

TEST_F(ValidatedShardTest, ShardOutsideTheConfiguredRange) {
  StorageRoot root = make_root(2);
  const std::string message = "shard 2 is outside the configured range";
  // With 2 shards, index 2 is one past the end, and each entry point refuses it as Internal.
  expect_error(open_shard_file(root, 2), ErrorKind::Internal, message);
  expect_error(open_validated_shard_connection(root, 2), ErrorKind::Internal, message);
  SqliteConnection connection = *open_shard_file(root, 0);
  expect_error(validate_shard_connection(root, connection, 2), ErrorKind::Internal, message);
}

TEST_F(ValidatedShardTest, UntrustedRootValidatesNothing) {
  StorageRoot root = make_root(2, false);
  // With no recorded fingerprint there is nothing to compare against, so the open is refused.
  expect_error(open_validated_shard_connection(root, 0), ErrorKind::FailedPrecondition,
                      "application schema has not completed integrity verification");
  // A refusal for missing trust does not mark the root as failed.
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::Open);
}

TEST_F(ValidatedShardTest, SchemaChangedBehindTheEngineMarksTheRootDegraded) {
  StorageRoot root = make_root(2);
  // Shard 1 gets an index on the reserved table and shard 0 an extra table; both schemas now
  // differ from the trusted fingerprint.
  test_support::run_sql(shard_path(root, 1), "CREATE INDEX sneaky ON quorvel_shard_metadata(shard_id)");
  test_support::run_sql(shard_path(root, 0), "CREATE TABLE extra(a)");
  expect_error(open_validated_shard_connection(root, 0), ErrorKind::DataCorruption,
                      "shard application schema does not match its trusted fingerprint");
  // A fingerprint mismatch on a trusted root flips the gate.
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  SqliteConnection connection = *open_shard_file(root, 1);
  // Shard 1 is reported for its reserved object rather than for its fingerprint.
  expect_error(validate_shard_connection(root, connection, 1), ErrorKind::DataCorruption,
                      "shard application schema contains an unexpected reserved object");
}

TEST_F(ValidatedShardTest, NativeRangeTablesNeedTheOwnerMap) {
  StorageRoot root = make_root(2);
  // Declaring table 1 as native_range_v1 requires an allocation-owner map that this root never
  // wrote.
  root.catalog->native_range_tables = {1};
  expect_error(open_validated_shard_connection(root, 0), ErrorKind::DataCorruption,
                      "native_range_v1 catalog is missing its durable allocation-owner map");
}

TEST_F(ValidatedShardTest, StartupVerification) {
  // Startup verification needs no recorded fingerprint and returns the one that all three shards
  // share.
  StorageRoot root = make_root(3, false);
  IntegrityMetadata integrity;
  Result<ApplicationSchemaFingerprint> common = verify_shards_at_startup(root, integrity);
  ASSERT_TRUE(common.ok()) << common.error().debug();

  integrity.database_state = DatabaseIntegrityState::Migrating;
  expect_error(verify_shards_at_startup(root, integrity), ErrorKind::DataCorruption,
                      "database remained in migrating state after startup recovery");

  integrity = IntegrityMetadata{};
  Digest other = *common;
  // One bit is flipped, so the committed digest differs from the shards' common one.
  other[0] ^= 1;
  integrity.committed_schema_digest = other;
  expect_error(verify_shards_at_startup(root, integrity), ErrorKind::DataCorruption,
                      "a shard application schema does not match the trusted checksum");

  // Only shard 2 changes and no committed digest is given, so the failure comes from the shards
  // disagreeing among themselves.
  test_support::run_sql(shard_path(root, 2), "CREATE TABLE only_here(a)");
  expect_error(verify_shards_at_startup(root, IntegrityMetadata{}), ErrorKind::DataCorruption,
                      "shard application schemas do not have one consistent fingerprint");
  // Verification marks nothing; the open decides.
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::Open);
}

// With registered tables every shard is held to the catalog and, for active native_range_v1
// tables, to its allocator state; pooled openings check the allocator state too.
TEST(ValidatedShardCatalog, RegisteredTablesAreCheckedOnEveryShard) {
  const TempDir dir("quorvel-validated");
  StorageRoot root = test_support::make_registered_root(
      dir, 2, "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT); CREATE TABLE extra (a);");
  root.catalog->logical.tables = {
      test_support::sharded_entry(1, "items", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1)};
  // The file holds table extra, which the catalog does not declare.
  expect_error(verify_shards_at_startup(root, IntegrityMetadata{}), ErrorKind::FailedPrecondition,
               "schema migration violates the authoritative table catalog: found undeclared table extra");
  // Declaring extra as a global table satisfies the catalog.
  root.catalog->logical.tables.push_back(test_support::global_entry(2, "extra"));
  ASSERT_TRUE(test_support::is_ok(verify_shards_at_startup(root, IntegrityMetadata{})));

  // Marking items as native_range_v1 adds the allocator check; sqlite_sequence has no row for
  // items yet, because nothing was inserted.
  root.catalog->native_range_tables = {1};
  const std::string invalid = "native_range_v1 allocator state for table items is invalid: sqlite_sequence must "
                              "contain exactly one integer row, found 0 rows and 0 integer rows";
  expect_error(verify_shards_at_startup(root, IntegrityMetadata{}), ErrorKind::DataCorruption, invalid);
  // Startup verification failures leave the gate Open.
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::Open);
  const std::string seeded = std::to_string(native_range_of_slot(1).low);
  // Each shard's sqlite_sequence is seeded at the low bound of its own slot's range: shard 0 with
  // slot 0, shard 1 with slot 1.
  test_support::run_sql(shard_path(root, 0), "INSERT INTO sqlite_sequence VALUES ('items', " +
                                            std::to_string(native_range_of_slot(0).low) + ")");
  test_support::run_sql(shard_path(root, 1), "INSERT INTO sqlite_sequence VALUES ('items', " + seeded + ")");
  ASSERT_TRUE(test_support::is_ok(verify_shards_at_startup(root, IntegrityMetadata{})));
  SqliteConnection pooled = *open_shard_file(root, 1);
  // Direct validation of shard 1 now accepts the seeded allocator state.
  EXPECT_TRUE(test_support::is_ok(validate_shard_connection(root, pooled, 1)));

  test_support::run_sql(shard_path(root, 1), "UPDATE sqlite_sequence SET seq = 5");
  expect_error(open_validated_shard_connection(root, 1), ErrorKind::DataCorruption,
               "native_range_v1 allocator state for table items is invalid: sqlite_sequence value 5 is outside owner 1 "
               "range " + seeded + "..=" + std::to_string(native_range_of_slot(1).high));
  // Unlike startup verification, the validated open flips the gate on invalid allocator state.
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::IntegrityFailed);
}

TEST(QuoteIdentifier, DoublesInnerQuotes) {
  // quote_identifier wraps the name in double quotes and doubles each inner double quote.
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  EXPECT_EQ(quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

}  // namespace
}  // namespace quorvel
