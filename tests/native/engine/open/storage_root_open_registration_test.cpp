// A table-provisioning journal found at open whose shards do not hold the declared table: the
// open refuses it before any shard work, without marking the gate or the manifest, and the
// next open refuses it the same way. (The whole registration road is tested from Python.)
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/open/storage_root_open.h"
#include "manifest/identities/provisioning_identity.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open_fixture.h"
#include "storage/root_coordination.h"
#include "storage/storage_root.h"
#include "support/blob_literal.h"

namespace quorvel::test_support {
namespace {

constexpr char kNotPlaced[] = "the declared physical tables do not exactly match physical shard 0";

class RootRegistrationTest : public ::testing::Test {
 protected:
  std::filesystem::path root_path() const { return temp_ / "db"; }

  // A healthy root of 3 shards whose manifest `sql` then changes (checksum refreshed).
  void build_root_then_edit(const std::function<std::string(const Digest& committed)>& sql) {
    { ASSERT_TRUE(is_ok(open_storage_root(root_path().string(), 3))); }
    SqliteConnection plain = open_plain_connection(root_path() / "manifest.sqlite");
    const std::vector<std::uint8_t> stored = blob_on(plain, "SELECT committed_schema_digest FROM quorvel_integrity");
    Digest committed;
    std::copy(stored.begin(), stored.end(), committed.begin());
    exec_on(plain, "BEGIN IMMEDIATE");
    exec_on(plain, sql(committed));
    ASSERT_TRUE(is_ok(refresh_manifest_checksum(plain)));
    exec_on(plain, "COMMIT");
  }

  std::string manifest_dump() {
    SqliteConnection plain = open_plain_connection(root_path() / "manifest.sqlite");
    return logical_dump(plain);
  }

  TempDir temp_{"quorvel-open"};
};

TEST_F(RootRegistrationTest, TableProvisioningOfMissingTablesIsRefused) {
  const TableDeclaration tickets{1, "tickets", TablePlacement::sharded("ticket_id", ShardKeyType::Int64),
                                 GeneratedIdPolicy::HiloV1, "ticket_id"};
  build_root_then_edit([&](const Digest& committed) {
    return "INSERT INTO quorvel_table_provisioning VALUES (1, " +
           blob_literal(table_provisioning_identity({&tickets, 1}, 3, committed)) + ", 1, 1, " + blob_literal(committed) +
           ", 3, 1, 3); INSERT INTO quorvel_table_provisioning_declarations VALUES "
           "(1, 0, 1, 'tickets', 1, 'ticket_id', 1, 2, 'ticket_id', 1)";
  });
  const std::string before = manifest_dump();
  for (int open = 0; open < 2; ++open) {
    EXPECT_TRUE(fails_with(open_storage_root(root_path().string(), 3), ErrorKind::FailedPrecondition, kNotPlaced));
    EXPECT_EQ(manifest_dump(), before);
  }
}

}  // namespace
}  // namespace quorvel::test_support
