// Opening a manifest file: initialization of an empty or half-initialized file, the
// idempotent reopen, the classification of what the file holds (every refusal leaving the
// file as it was), the current-manifest load and the version-6 recovery load.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "manifest/format/legacy_tables.h"
#include "manifest/open/catalog_handoff.h"
#include "manifest/open/open.h"
#include "manifest/open_fixture.h"

namespace quorvel::test_support {
namespace {

class OpenManifestTest : public ManifestFileFixture {};

TEST_F(OpenManifestTest, EmptyFileBecomesVersion12InOneTransaction) {
  SqliteConnection connection = open_connection();
  int commits = 0;
  sqlite3_commit_hook(connection.handle(), count_commit, &commits);
  Result<OpenedManifest> opened = open_manifest(connection, 3, true);
  ASSERT_TRUE(is_ok(opened));
  EXPECT_EQ(commits, 1);

  EXPECT_EQ(query_int("PRAGMA application_id"), 1364610374);
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
  EXPECT_EQ(query_int("SELECT requires_manifest_version FROM quorvel_metadata"), 12);
  EXPECT_EQ(query_int("SELECT count(*) FROM quorvel_virtual_buckets"), 4096);
  EXPECT_EQ(query_int("SELECT layout_state FROM quorvel_shard_layout"), 1);
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 1);
  EXPECT_EQ(query_int("SELECT manifest_digest_version FROM quorvel_integrity"), 5);

  EXPECT_EQ(opened->layout.layout_state, ShardLayoutState::Creating);
  EXPECT_EQ(opened->integrity.database_state, DatabaseIntegrityState::Unverified);
  EXPECT_EQ(opened->catalog.routing_catalog.shard_count, 3);
  EXPECT_EQ(opened->catalog.logical.schema.schema_generation, 0u);
  EXPECT_TRUE(opened->catalog.native_range_tables.empty());
  EXPECT_FALSE(opened->active_schema_migration.has_value());
  EXPECT_FALSE(opened->ddl_bridge.has_value());
  EXPECT_FALSE(opened->table_provisioning.has_value());
}

TEST_F(OpenManifestTest, ReopeningACurrentManifestChangesNothing) {
  SqliteConnection connection = open_connection();
  Result<OpenedManifest> first = open_manifest(connection, 3, true);
  ASSERT_TRUE(is_ok(first));
  const std::string before = dump();

  Result<OpenedManifest> second = open_manifest(connection, 3, false);
  ASSERT_TRUE(is_ok(second));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(second->layout, first->layout);
  EXPECT_EQ(second->integrity, first->integrity);
  EXPECT_EQ(second->catalog.routing_catalog, first->catalog.routing_catalog);
  EXPECT_EQ(second->catalog.logical, first->catalog.logical);
}

TEST_F(OpenManifestTest, InterruptedLegacyInitializationIsFinished) {
  build_legacy("", 0);
  SqliteConnection connection = open_connection();
  Result<OpenedManifest> opened = open_manifest(connection, 2, true);
  ASSERT_TRUE(is_ok(opened));
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
  EXPECT_EQ(query_int("SELECT shard_count FROM quorvel_manifest"), 2);
  EXPECT_EQ(opened->layout.layout_state, ShardLayoutState::Creating);
}

struct RefusalCase {
  std::string_view name;
  std::string_view setup;  // SQL run on the file before the open; {v1} is the version-1 table
  bool may_initialize;
  ErrorKind kind;
  std::string_view message;
};

class OpenRefusalTest : public ManifestFileFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenRefusalTest, RefusesAndLeavesTheFileUnchanged) {
  const RefusalCase& refusal = GetParam();
  std::string setup(refusal.setup);
  if (const std::size_t at = setup.find("{v1}"); at != std::string::npos) {
    setup.replace(at, 4, kLegacyMetadataTable.create_sql);
  }
  exec(setup);
  const std::string before = dump();
  SqliteConnection connection = open_connection();
  EXPECT_TRUE(fails_with(open_manifest(connection, 4, refusal.may_initialize), refusal.kind, refusal.message));
  EXPECT_EQ(dump(), before);
}

const RefusalCase kRefusals[] = {
    {"ForeignApplicationId", "PRAGMA application_id = 1", true, ErrorKind::FailedPrecondition,
     "manifest.sqlite has foreign application identifier 0x00000001"},
    {"NegativeForeignApplicationId", "PRAGMA application_id = -2", true, ErrorKind::FailedPrecondition,
     "manifest.sqlite has foreign application identifier 0xfffffffffffffffe"},
    {"NewerVersion", "PRAGMA application_id = 1364610374; PRAGMA user_version = 13", true,
     ErrorKind::FailedPrecondition, "manifest schema version 13 is newer than this Quorvel build supports (12)"},
    {"StampedVersion0", "PRAGMA application_id = 1364610374", true, ErrorKind::DataCorruption,
     "Quorvel manifest application identifier has unsupported schema version 0"},
    {"StampedVersion1", "PRAGMA application_id = 1364610374; PRAGMA user_version = 1", true,
     ErrorKind::DataCorruption, "Quorvel manifest application identifier has unsupported schema version 1"},
    {"NegativeVersion", "PRAGMA application_id = 1364610374; PRAGMA user_version = -1", true,
     ErrorKind::DataCorruption, "Quorvel manifest has invalid negative schema version -1"},
    {"UnrelatedTable", "CREATE TABLE notes (body TEXT)", true, ErrorKind::FailedPrecondition,
     "manifest.sqlite is not an empty or recognized Quorvel manifest"},
    {"UnstampedVersion", "PRAGMA user_version = 5", true, ErrorKind::FailedPrecondition,
     "manifest.sqlite is not an empty or recognized Quorvel manifest"},
    {"QuorvelTablesWithoutIdentity", "CREATE TABLE quorvel_tables (table_id INTEGER)", true,
     ErrorKind::DataCorruption, "manifest identity and Quorvel schema objects are inconsistent"},
    {"LegacyTableBesideAnother", "{v1}; CREATE TABLE notes (body TEXT)",
     true, ErrorKind::DataCorruption, "manifest identity and Quorvel schema objects are inconsistent"},
    {"EmptyBesideShards", "", false, ErrorKind::FailedPrecondition,
     "cannot initialize an empty manifest beside an existing shard layout"},
    {"InterruptedLegacyBesideShards", "{v1}", false, ErrorKind::FailedPrecondition,
     "cannot recover interrupted legacy initialization beside an existing shard layout"},
    {"VersionedLegacyWithoutRows", "{v1}; PRAGMA user_version = 1", true,
     ErrorKind::DataCorruption, "versioned legacy manifest is missing its metadata"},
};

INSTANTIATE_TEST_SUITE_P(Classification, OpenRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenManifestTest, LoadCurrentManifestAcceptsVersions6And12Only) {
  build_version(9);
  SqliteConnection connection = open_connection();
  EXPECT_TRUE(fails_with(load_current_manifest(connection, 4), ErrorKind::FailedPrecondition,
                       "schema migrations require a current manifest"));
  ASSERT_TRUE(is_ok(open_manifest(connection, 4, false)));
  Result<ValidatedManifest> current = load_current_manifest(connection, 4);
  ASSERT_TRUE(is_ok(current));
  EXPECT_TRUE(current->integrity.has_value());
}

TEST_F(OpenManifestTest, LoadCurrentManifestReturnsAVersion6Manifest) {
  build_version(6);
  SqliteConnection connection = open_connection();
  Result<ValidatedManifest> current = load_current_manifest(connection, 4);
  ASSERT_TRUE(is_ok(current));
  EXPECT_FALSE(current->integrity.has_value());
  EXPECT_TRUE(current->shard_layout.has_value());
}

class V6RecoveryTest : public ManifestFileFixture {};

TEST_F(V6RecoveryTest, CurrentOrQuietManifestsNeedNoRecovery) {
  build_version(6);
  SqliteConnection connection = open_connection();
  Result<std::optional<V6RecoveryManifest>> quiet = load_v6_recovery_manifest(connection, 4);
  ASSERT_TRUE(is_ok(quiet));
  EXPECT_FALSE(quiet->has_value());

  ASSERT_TRUE(is_ok(open_manifest(connection, 4, false)));
  const std::string before = dump();
  Result<std::optional<V6RecoveryManifest>> current = load_v6_recovery_manifest(connection, 4);
  ASSERT_TRUE(is_ok(current));
  EXPECT_FALSE(current->has_value());
  EXPECT_EQ(dump(), before);
}

TEST_F(V6RecoveryTest, ActiveMigrationOfAVersion6ManifestIsHandedOver) {
  build_version(6);
  // A journaled migration implies shard files that were made ready before it.
  exec("UPDATE quorvel_shard_layout SET layout_state = 3");
  insert_active_migration(plain(), "CREATE TABLE t (id INTEGER PRIMARY KEY)", 4);
  const std::string before = dump();
  SqliteConnection connection = open_connection();
  Result<std::optional<V6RecoveryManifest>> recovery = load_v6_recovery_manifest(connection, 4);
  ASSERT_TRUE(is_ok(recovery));
  ASSERT_TRUE(recovery->has_value());
  const V6RecoveryManifest& handed = **recovery;
  EXPECT_EQ(handed.active_migration.target_generation, 1u);
  EXPECT_EQ(handed.active_migration.state, SchemaMigrationState::Active);
  EXPECT_EQ(handed.layout.layout_state, ShardLayoutState::Ready);
  EXPECT_EQ(handed.catalog.routing_catalog.shard_count, 4);
  EXPECT_FALSE(handed.catalog.allocation_owners.has_value());
  EXPECT_TRUE(handed.catalog.native_range_tables.empty());
  EXPECT_EQ(dump(), before);
}

TEST(ManifestCatalogTest, AssemblingRequiresBothCatalogs) {
  EXPECT_TRUE(fails_with(assemble_manifest_catalog(std::nullopt, LogicalCatalog{}, std::nullopt),
                       ErrorKind::Internal, "current manifest validation omitted its routing catalog"));
  EXPECT_TRUE(fails_with(assemble_manifest_catalog(ShardCatalog{}, std::nullopt, std::nullopt),
                       ErrorKind::Internal, "current manifest validation omitted its logical catalog"));
  ValidatedManifest manifest;
  manifest.routing_catalog = ShardCatalog{};
  manifest.logical_catalog = LogicalCatalog{};
  manifest.native_range_tables = {3, 5};
  manifest.hilo_tables = {4};
  Result<ManifestCatalog> catalog = manifest_into_catalog(std::move(manifest));
  ASSERT_TRUE(is_ok(catalog));
  EXPECT_EQ(catalog->native_range_tables, (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(catalog->hilo_tables, (std::vector<std::int64_t>{4}));
}

}  // namespace
}  // namespace quorvel::test_support
