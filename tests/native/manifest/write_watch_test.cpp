// Telling another connection's manifest commits from the connection's own: what lets a failed
// shard check at open or in a migration tell another process's migration from damage.
#include <gtest/gtest.h>

#include "manifest/journals/integrity_state.h"
#include "manifest/open/open.h"
#include "manifest/open_fixture.h"
#include "manifest/write_watch.h"

namespace quorvel::test_support {
namespace {

class ManifestWriteWatchTest : public ManifestFileFixture {
 protected:
  ManifestMove move_since(ManifestWriteMark mark) {
    Result<ManifestMove> move = manifest_move_since(connection_, 3, mark);
    if (!move.ok()) throw std::runtime_error(move.error().debug());
    return *move;
  }

  ManifestWriteMark mark() {
    Result<ManifestWriteMark> taken = mark_manifest_writes(connection_);
    if (!taken.ok()) throw std::runtime_error(taken.error().debug());
    return *taken;
  }

  SqliteConnection connection_ = open_connection();
};

TEST_F(ManifestWriteWatchTest, OnlyAnotherConnectionsCommitsCount) {
  const ManifestWriteMark before_initialization = mark();
  Result<OpenedManifest> opened = open_manifest(connection_, 3, true);
  ASSERT_TRUE(is_ok(opened));
  ShardLayout layout = opened->layout;
  ASSERT_TRUE(is_ok(store_shard_layout_ready(connection_, layout)));
  layout.layout_state = ShardLayoutState::Ready;
  EXPECT_EQ(move_since(before_initialization), ManifestMove::None);

  SqliteConnection other = open_connection();
  const ManifestWriteMark before_publication = mark();
  Digest verified;
  verified.fill(7);
  ASSERT_TRUE(is_ok(publish_ready_schema_checksum(other, 3, verified)));
  EXPECT_EQ(move_since(before_publication), ManifestMove::Moved);
  EXPECT_EQ(move_since(mark()), ManifestMove::None);

  // Damage another connection found and recorded is no move to retry from.
  const ManifestWriteMark before_degradation = mark();
  ASSERT_TRUE(is_ok(record_database_degradation(other, 3, layout)));
  EXPECT_EQ(move_since(before_degradation), ManifestMove::Degraded);
  // The check ends its transaction: another connection can write again at once.
  exec("CREATE TABLE other_process (x)");
}

}  // namespace
}  // namespace quorvel::test_support
