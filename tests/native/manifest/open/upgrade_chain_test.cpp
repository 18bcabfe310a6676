// The upgrade chain: manifests of every version from 1 to 11 reach version 12 one committed
// transaction per version, keeping their layout identity; the version-1 key/value rows are
// held to their canonical encoding; and a step that fails leaves the versions before it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/open/open.h"
#include "manifest/open_fixture.h"

namespace quorvel::test_support {
namespace {

class UpgradeChainTest : public ManifestFileFixture, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(UpgradeChainTest, ReachesVersion12OneVersionPerTransaction) {
  const std::uint32_t version = GetParam();
  build_version(version);
  std::vector<std::uint8_t> layout_id;
  if (version >= 5) layout_id = blob_on(plain(), "SELECT layout_id FROM quorvel_shard_layout");

  SqliteConnection connection = open_connection();
  int commits = 0;
  sqlite3_commit_hook(connection.handle(), count_commit, &commits);
  Result<OpenedManifest> opened = open_manifest(connection, 4, false);
  ASSERT_TRUE(is_ok(opened));
  EXPECT_EQ(commits, static_cast<int>(12 - version));

  EXPECT_EQ(query_int("PRAGMA application_id"), 1364610374);
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
  EXPECT_EQ(query_int("SELECT requires_manifest_version FROM quorvel_metadata"), 12);
  EXPECT_EQ(query_int("SELECT manifest_digest_version FROM quorvel_integrity"), 5);
  EXPECT_EQ(query_int("SELECT count(*) FROM quorvel_generated_ids"), 0);
  // Older roots have shard files already: their layout is adopted, never created.
  EXPECT_EQ(opened->layout.layout_state, ShardLayoutState::Adopting);
  EXPECT_EQ(opened->integrity.database_state, DatabaseIntegrityState::Unverified);
  EXPECT_EQ(opened->catalog.routing_catalog.shard_count, 4);
  if (version >= 5) {
    EXPECT_EQ(blob_on(plain(), "SELECT layout_id FROM quorvel_shard_layout"), layout_id);
    EXPECT_TRUE(std::equal(layout_id.begin(), layout_id.end(), opened->layout.layout_id.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, UpgradeChainTest, ::testing::Range(1u, 12u),
                         [](const auto& info) { return "FromVersion" + std::to_string(info.param); });

TEST_F(UpgradeChainTest, LegacyManifestOpenedWithAnotherShardCountIsRefusedUnchanged) {
  build_version(1);
  const std::string before = dump();
  SqliteConnection connection = open_connection();
  EXPECT_TRUE(fails_with(open_manifest(connection, 8, false), ErrorKind::FailedPrecondition,
                       "database was created with 4 shards, but 8 were requested"));
  EXPECT_EQ(dump(), before);
}

TEST_F(UpgradeChainTest, VersionedManifestOpenedWithAnotherShardCountIsRefused) {
  build_version(7);
  SqliteConnection connection = open_connection();
  EXPECT_TRUE(fails_with(open_manifest(connection, 3, false), ErrorKind::FailedPrecondition,
                       "database was created with 4 shards, but 3 were requested"));
}

// Denies the creation of one table, so that the step creating it fails.
int deny_table(void* table, int action, const char* name, const char*, const char*, const char*) {
  if (action == SQLITE_CREATE_TABLE && name != nullptr && std::strcmp(name, static_cast<const char*>(table)) == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(UpgradeChainTest, FailedStepKeepsTheVersionsCommittedBeforeIt) {
  build_version(1);
  SqliteConnection connection = open_connection();
  char table[] = "quorvel_generated_ids";
  sqlite3_set_authorizer(connection.handle(), deny_table, table);
  EXPECT_FALSE(open_manifest(connection, 4, false).ok());
  sqlite3_set_authorizer(connection.handle(), nullptr, nullptr);
  EXPECT_EQ(query_int("PRAGMA user_version"), 8);
  EXPECT_TRUE(connection.is_autocommit());

  int commits = 0;
  sqlite3_commit_hook(connection.handle(), count_commit, &commits);
  ASSERT_TRUE(is_ok(open_manifest(connection, 4, false)));
  EXPECT_EQ(commits, 4);
  EXPECT_EQ(query_int("PRAGMA user_version"), 12);
}

struct LegacyRowsCase {
  std::string_view name;
  std::string_view rows;
  std::string_view message;
};

class LegacyRowsTest : public ManifestFileFixture, public ::testing::WithParamInterface<LegacyRowsCase> {};

TEST_P(LegacyRowsTest, NonCanonicalRowsAreRefusedUnchanged) {
  build_legacy(GetParam().rows);
  const std::string before = dump();
  SqliteConnection connection = open_connection();
  EXPECT_TRUE(fails_with(open_manifest(connection, 4, true), ErrorKind::DataCorruption, GetParam().message));
  EXPECT_EQ(dump(), before);
}

const LegacyRowsCase kLegacyRows[] = {
    {"SchemaVersion2", "('schema_version', '2'), ('shard_count', '4')",
     "legacy manifest has an invalid schema-version value"},
    {"LeadingZero", "('schema_version', '1'), ('shard_count', '04')",
     "legacy manifest shard count is not canonically encoded"},
    {"PlusSign", "('schema_version', '1'), ('shard_count', '+4')",
     "legacy manifest shard count is not canonically encoded"},
    {"Overflow", "('schema_version', '1'), ('shard_count', '70000')", "manifest has an invalid shard count"},
    {"NotANumber", "('schema_version', '1'), ('shard_count', ' 4')", "manifest has an invalid shard count"},
    {"OneShard", "('schema_version', '1'), ('shard_count', '1')",
     "manifest shard count 1 is outside the supported range"},
    {"TooManyShards", "('schema_version', '1'), ('shard_count', '65')",
     "manifest shard count 65 is outside the supported range"},
    {"OneRow", "('shard_count', '4')", "legacy manifest has incomplete or unexpected metadata"},
    {"ExtraRowBetween", "('schema_version', '1'), ('schema_w', '1'), ('shard_count', '4')",
     "legacy manifest has incomplete or unexpected metadata"},
};

INSTANTIATE_TEST_SUITE_P(CanonicalEncoding, LegacyRowsTest, ::testing::ValuesIn(kLegacyRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test_support
