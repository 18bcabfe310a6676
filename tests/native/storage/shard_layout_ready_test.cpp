// Making a new root's shard layout Ready: the shard files come into existence, a layout
// already Ready is left unwritten, and another layout identity is refused untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "manifest/open/open.h"
#include "manifest/open_fixture.h"
#include "storage/shard_layout_ready.h"

namespace quorvel::test_support {
namespace {

class ShardLayoutReadyTest : public ManifestFileFixture {
 protected:
  // A new version-12 manifest of 3 shards; returns its Creating layout.
  ShardLayout initialize() {
    Result<OpenedManifest> opened = open_manifest(connection_, 3, true);
    if (!opened.ok()) throw std::runtime_error(opened.error().debug());
    return opened->layout;
  }

  ShardFileContext shard_files() const { return {manifest_path().parent_path() / "shards", 3, 0}; }

  SqliteConnection connection_ = open_connection();
};

TEST_F(ShardLayoutReadyTest, MarkingTheLayoutReadyCreatesTheShardFiles) {
  const ShardLayout creating = initialize();
  Result<ShardLayout> ready = mark_shard_layout_ready(connection_, 3, creating, shard_files());
  ASSERT_TRUE(is_ok(ready));
  EXPECT_EQ(ready->layout_state, ShardLayoutState::Ready);
  EXPECT_EQ(ready->layout_id, creating.layout_id);
  EXPECT_EQ(query_int("SELECT layout_state FROM quorvel_shard_layout"), 3);
  EXPECT_TRUE(std::filesystem::exists(shard_files().shards_dir / "0002.sqlite"));

  // Once Ready, the start-up layout of another handle still matches; nothing is written.
  const std::string before = dump();
  Result<ShardLayout> again = mark_shard_layout_ready(connection_, 3, creating, shard_files());
  ASSERT_TRUE(is_ok(again));
  EXPECT_EQ(*again, *ready);
  EXPECT_EQ(dump(), before);
}

TEST_F(ShardLayoutReadyTest, MarkingReadyRefusesAnotherLayoutIdentity) {
  ShardLayout other = initialize();
  other.layout_id[0] ^= 0xff;
  const std::string before = dump();
  EXPECT_TRUE(fails_with(mark_shard_layout_ready(connection_, 3, other, shard_files()), ErrorKind::DataCorruption,
                       "physical shard layout identity changed during startup"));
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(std::filesystem::exists(shard_files().shards_dir));
}

}  // namespace
}  // namespace quorvel::test_support
