// Telling another connection's manifest commits from the connection's own: what lets a failed
// shard check at open or in a migration tell another process's migration from damage.
#include <gtest/gtest.h>

#include "manifest/integrity_state.h"
#include "manifest/manifest_open.h"
#include "manifest/manifest_write_watch.h"
#include "manifest/open_fixture.h"

namespace quorvel::testing {
namespace {

class ManifestWriteWatchTest : public ManifestFileFixture {
 protected:
  bool written_elsewhere(ManifestWriteMark mark) {
    Result<bool> written = manifest_written_elsewhere_since(connection_, mark);
    if (!written.ok()) throw std::runtime_error(written.error().debug());
    return *written;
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
  ASSERT_TRUE(is_ok(store_shard_layout_ready(connection_, opened->layout)));
  EXPECT_FALSE(written_elsewhere(before_initialization));

  const ManifestWriteMark before_other = mark();
  EXPECT_FALSE(written_elsewhere(before_other));
  exec("CREATE TABLE other_process (x)");
  EXPECT_TRUE(written_elsewhere(before_other));
  EXPECT_FALSE(written_elsewhere(mark()));
  // The check ends its transaction: the other connection can write again at once.
  exec("DROP TABLE other_process");
}

}  // namespace
}  // namespace quorvel::testing
