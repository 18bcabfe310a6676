// Table registration left unfinished in the manifest (a table-provisioning journal or a
// generated-table DDL bridge) is refused at open without marking the gate or the manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage_root_open.h"
#include "manifest/ddl_bridge_identity.h"
#include "manifest/open_fixture.h"
#include "manifest/provisioning_identity.h"
#include "manifest/semantic_checksum.h"
#include "storage/root_coordination.h"
#include "storage/storage_root.h"
#include "support/blob_literal.h"

namespace quorvel::testing {
namespace {

// Each test builds a real three-shard root in its own temporary directory, edits the manifest
// through a plain connection, then reopens the root and expects it to be refused.
class RootRegistrationTest : public ::testing::Test {
 protected:
  std::filesystem::path root_path() const { return temp_ / "db"; }

  // A healthy root of 3 shards whose manifest `sql` then changes (checksum refreshed).
  void build_root_then_edit(const std::function<std::string(const Digest& committed)>& sql) {
    { ASSERT_TRUE(is_ok(open_storage_root(root_path().string(), 3))); }
    SqliteConnection plain = open_plain_connection(root_path() / "manifest.sqlite");
    // The committed schema digest is read back so the callback can write it into the rows it
    // inserts, matching the root just built.
    const std::vector<std::uint8_t> stored = blob_on(plain, "SELECT committed_schema_digest FROM quorvel_integrity");
    Digest committed;
    std::copy(stored.begin(), stored.end(), committed.begin());
    // BEGIN IMMEDIATE takes the write lock first, so the caller's edit and the checksum refresh
    // commit as one transaction.
    exec_on(plain, "BEGIN IMMEDIATE");
    exec_on(plain, sql(committed));
    // The stored checksum is recomputed after the edit, so it matches the edited contents.
    ASSERT_TRUE(is_ok(refresh_manifest_checksum(plain)));
    exec_on(plain, "COMMIT");
  }

  void expect_refused_unmarked(std::string_view message) {
    SqliteConnection plain = open_plain_connection(root_path() / "manifest.sqlite");
    // A logical dump before the open and another after it must be equal, so any row the refused
    // open writes to the manifest fails the test.
    const std::string before = logical_dump(plain);
    // The open must fail with FailedPrecondition and exactly this message.
    EXPECT_TRUE(fails_with(open_storage_root(root_path().string(), 3), ErrorKind::FailedPrecondition, message));
    EXPECT_EQ(logical_dump(plain), before);
  }

  TempDir temp_{"quorvel-open"};
};

TEST_F(RootRegistrationTest, TableProvisioningJournalIsRefused) {
  // One sharded table, id 1, keyed on an int64 ticket_id with HiloV1 id generation. The same
  // declaration is passed into the identity digest below, so the journal row states what its
  // identity was built from.
  const TableDeclaration tickets{1, "tickets", TablePlacement::sharded("ticket_id", ShardKeyType::Int64),
                                 GeneratedIdPolicy::HiloV1, "ticket_id"};
  build_root_then_edit([&](const Digest& committed) {
    // The identity is derived from this declaration, the shard count 3 and the committed digest,
    // which are the same values the row stores.
    return "INSERT INTO quorvel_table_provisioning VALUES (1, " +
           blob_literal(table_provisioning_identity({&tickets, 1}, 3, committed)) + ", 1, 1, " + blob_literal(committed) +
           ", 3, 1, 3); INSERT INTO quorvel_table_provisioning_declarations VALUES "
           "(1, 0, 1, 'tickets', 1, 'ticket_id', 1, 2, 'ticket_id', 1)";
  });
  expect_refused_unmarked("database has an interrupted table provisioning that this build cannot finish");
}

TEST_F(RootRegistrationTest, GeneratedTableDdlBridgeIsRefused) {
  constexpr std::string_view kSource = "CREATE TABLE orders (order_id BIGSERIAL PRIMARY KEY)";
  constexpr std::string_view kPhysical = "CREATE TABLE orders (order_id INTEGER PRIMARY KEY AUTOINCREMENT)";
  // The logical identity comes from table id 1 and the source DDL. The physical digest is the
  // BLAKE3 hash of the SQLite DDL. The bridge row stores both.
  const Digest logical = *generated_table_ddl_identity(1, kSource);
  const Digest physical = blake3_digest(kPhysical);
  // The bridge's physical migration is complete: the catalog and every shard are at generation 1.
  build_root_then_edit([&](const Digest&) {
    return "UPDATE quorvel_schema_catalog SET schema_generation = 1; "
           "INSERT INTO quorvel_schema_migrations VALUES (1, 0, " + blob_literal(physical) + ", 1, '" +
           std::string(kPhysical) + "', 3, 2, 3); "
           "INSERT INTO quorvel_generated_table_ddl VALUES (1, " + blob_literal(logical) + ", 1, 2, 1, '" +
           std::string(kSource) + "', " + blob_literal(physical) + ", '" + std::string(kPhysical) +
           "', 1, 'orders', 'order_id', 1, 1, 1, NULL, NULL, NULL)";
  });
  // Each shard file is opened in turn, and its connection closes at the end of the loop body.
  for (const char* shard : {"0000.sqlite", "0001.sqlite", "0002.sqlite"}) {
    SqliteConnection plain = open_plain_connection(root_path() / "shards" / shard);
    exec_on(plain, "PRAGMA user_version = 1");
  }
  expect_refused_unmarked("database retains a generated-table DDL bridge that this build cannot recover");
}

}  // namespace
}  // namespace quorvel::testing
