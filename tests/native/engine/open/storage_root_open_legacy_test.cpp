// Roots written by older versions: a manifest of version 1 to 11 beside its unstamped WAL
// shard files is upgraded, its shard files adopted (data kept) and the layout made Ready;
// damage found after that ready step is recorded against the Ready layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/open/storage_root_open.h"
#include "manifest/open_fixture.h"
#include "manifest/readers/shard_layout_reader.h"
#include "storage/root_coordination.h"
#include "storage/shard_files.h"
#include "storage/storage_root.h"

namespace quorvel::test_support {
namespace {

class LegacyRootTest : public ManifestFileFixture {
 protected:
  std::filesystem::path root_path() const { return manifest_path().parent_path(); }
  std::filesystem::path shard_file(std::uint16_t index) const { return shard_file_path(root_path() / "shards", index); }

  // An unstamped shard file in WAL mode holding the application's data.
  void write_legacy_shard(int index, std::string_view schema) {
    std::filesystem::create_directories(root_path() / "shards");
    SqliteConnection shard = open_plain_connection(shard_file(index));
    exec_on(shard, "PRAGMA journal_mode = WAL");
    exec_on(shard, schema);
  }

  static constexpr std::string_view kItems =
      "CREATE TABLE items (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO items VALUES (1, 'kept')";
};

class LegacyRootVersionTest : public LegacyRootTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LegacyRootVersionTest, ShardFilesAreAdoptedAndTheLayoutBecomesReady) {
  build_version(GetParam(), 2);
  write_legacy_shard(0, kItems);
  write_legacy_shard(1, kItems);

  Result<StorageRoot> root = open_storage_root(root_path().string(), 2);
  ASSERT_TRUE(is_ok(root));
  EXPECT_EQ(root->layout.layout_state, ShardLayoutState::Ready);
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
  EXPECT_EQ(query_int("SELECT layout_state FROM quorvel_shard_layout"), 3);
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 2);
  for (int index = 0; index < 2; ++index) {
    SqliteConnection shard = open_plain_connection(shard_file(index));
    EXPECT_EQ(int_on(shard, "PRAGMA application_id"), 1364611912);
    EXPECT_EQ(int_on(shard, "SELECT count(*) FROM items WHERE body = 'kept'"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LegacyRootVersionTest, ::testing::Range(1u, 12u),
                         [](const auto& info) { return "FromVersion" + std::to_string(info.param); });

TEST_F(LegacyRootTest, DamageAfterTheReadyStepIsRecordedAgainstTheReadyLayout) {
  build_version(4, 2);
  write_legacy_shard(0, kItems);
  write_legacy_shard(1, "CREATE TABLE other (id INTEGER PRIMARY KEY)");

  EXPECT_TRUE(fails_with(open_storage_root(root_path().string(), 2), ErrorKind::DataCorruption,
                       "shard application schemas do not have one consistent fingerprint"));
  // The layout went from Adopting to Ready within this open; Degraded is still on disk.
  EXPECT_EQ(query_int("SELECT layout_state FROM quorvel_shard_layout"), 3);
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 4);
}

TEST_F(LegacyRootTest, InterruptedMigrationOfAVersion6RootIsFinishedBeforeTheUpgrade) {
  build_version(6, 2);
  // Shard files as a version-6 open left them: created, stamped and Ready at generation 0.
  Result<ShardLayout> layout = read_shard_layout(plain());
  ASSERT_TRUE(is_ok(layout));
  layout->layout_state = ShardLayoutState::Creating;
  ASSERT_TRUE(is_ok(open_or_create_shard(root_path() / "shards", 2, 0, *layout)));
  exec("UPDATE quorvel_shard_layout SET layout_state = 3");
  insert_active_migration(plain(), "CREATE TABLE t (id INTEGER PRIMARY KEY)", 2);

  Result<StorageRoot> root = open_storage_root(root_path().string(), 2);
  ASSERT_TRUE(is_ok(root));
  EXPECT_EQ(read_schema_generation(*root->catalog), 1u);
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
  EXPECT_EQ(query_int("SELECT migration_state FROM quorvel_schema_migrations"), 2);
  EXPECT_EQ(query_int("SELECT schema_generation FROM quorvel_schema_catalog"), 1);
  EXPECT_EQ(query_int("SELECT database_state FROM quorvel_integrity"), 2);
  for (int index = 0; index < 2; ++index) {
    SqliteConnection shard = open_plain_connection(shard_file(index));
    EXPECT_EQ(int_on(shard, "PRAGMA user_version"), 1);
    EXPECT_EQ(int_on(shard, "SELECT count(*) FROM sqlite_schema WHERE name = 't'"), 1);
  }
}

}  // namespace
}  // namespace quorvel::test_support
