// The generated-table DDL bridge's manifest transitions: Requested to Provisioning and
// Provisioning to Complete (with the finalization of its provisioning), their repeats, and
// the refusals that leave the stored bridge as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/identities/ddl_bridge_identity.h"
#include "manifest/identities/provisioning_identity.h"
#include "manifest/journals/ddl_bridge_transitions.h"
#include "manifest/journals/provisioning_journal.h"
#include "manifest/open_fixture.h"
#include "manifest/reader_fixture.h"
#include "support/blob_literal.h"

namespace quorvel {
namespace {

using test_support::blob_literal;
using test_support::fails_with;
using test_support::int_on;
using test_support::logical_dump;
using test_support::must;

// Drives the generated-table DDL bridge through both transitions against a manifest seeded
// directly with SQL. mark_generated_table_ddl_provisioning turns the retained Requested row into
// Provisioning, and complete_generated_table_ddl finalizes a finished table-provisioning journal
// while marking the bridge Complete. Every call passes orders_request(), so the request always
// matches the row the fixture stored. Each check takes a logical_dump before the call and compares
// it after, which shows that repeats write nothing and refusals change nothing. Completion needs
// the bridge already Provisioning with the journal's provisioning ID, so the journal is finished
// only after marking.
constexpr ErrorKind FP = ErrorKind::FailedPrecondition;
constexpr std::string_view kSource = "CREATE TABLE orders (order_id BIGSERIAL PRIMARY KEY)";
constexpr std::string_view kPhysical = "CREATE TABLE orders (order_id INTEGER PRIMARY KEY AUTOINCREMENT)";
constexpr std::uint8_t kPostgres = 1;

// Byte i is 0x50 + i (0x50, 0x51, ...). The integrity row is seeded with this value, and marking
// records it as the bridge's provisioning schema digest.
Digest committed_digest() {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0x50 + i);
  return digest;
}

// The bridge as a request: what the retained row was created from.
GeneratedTableDdlBridge orders_request() {
  GeneratedTableDdlBridge request;
  request.source_dialect = kPostgres;
  request.source_sql = kSource;
  request.logical_id = must(generated_table_ddl_identity(kPostgres, kSource));
  request.physical_sql = kPhysical;
  // This is the same BLAKE3 blob that retain_requested writes into both the migration row and the
  // bridge row, which ties the two together.
  request.physical_migration_id = blake3_digest(kPhysical);
  request.declaration = must(validate_ddl_bridge_declaration(1, "orders", "order_id"));
  return request;
}

class DdlBridgeTransitionTest : public test_support::ManifestFixture {
 protected:
  // Every test starts from a Requested bridge whose physical migration is Complete (state 2).
  // MarkRefusals rebuilds the manifest with state 1 to get the Active case.
  DdlBridgeTransitionTest() { retain_requested(2); }

  // A Ready manifest at generation 1 whose physical migration (`migration_state` 1 Active or 2
  // Complete) created orders, with the Requested bridge row.
  void retain_requested(int migration_state) {
    // The Active case writes integrity state 3 with a target digest and leaves schema_generation
    // alone. The Complete case writes state 2 and sets schema_generation to 1.
    const bool active = migration_state == 1;
    const GeneratedTableDdlBridge request = orders_request();
    exec("UPDATE quorvel_shard_layout SET layout_state = 3; UPDATE quorvel_integrity SET database_state = " +
         std::string(active ? "3, target_schema_digest = zeroblob(32)" : "2") +
         ", committed_schema_digest = " + blob_literal(committed_digest()) + "; " +
         (active ? "" : "UPDATE quorvel_schema_catalog SET schema_generation = 1; ") +
         "INSERT INTO quorvel_schema_migrations VALUES (1, 0, " + blob_literal(request.physical_migration_id) +
         ", 1, '" + std::string(kPhysical) + "', 4, " + std::to_string(migration_state) + ", " +
         (active ? "0" : "4") + "); INSERT INTO quorvel_generated_table_ddl VALUES (1, " +
         blob_literal(request.logical_id) + ", 1, 2, 1, '" + std::string(kSource) + "', " +
         blob_literal(request.physical_migration_id) + ", '" + std::string(kPhysical) +
         "', 1, 'orders', 'order_id', 1, 1, 1, NULL, NULL, NULL)");
    // The rows were written with plain SQL, so the checksum is recomputed to cover them before any
    // writer under test reads the manifest.
    must(refresh_manifest_checksum(db()));
  }

  // Marks the bridge with the same request the row was retained from. Callers use the result both
  // as the new bridge and, on repeats, to check that nothing changed.
  GeneratedTableDdlBridge marked() { return must(mark_generated_table_ddl_provisioning(db(), kShards, orders_request())); }

  // Begins provisioning of the bridge's single declaration under committed_digest(), then takes
  // one advance per shard. Each call names the new next_shard, 1 through kShards, so the returned
  // journal has next_shard == kShards and can be finalized.
  TableProvisioningJournal finished_journal() {
    TableProvisioningJournal journal =
        *must(begin_table_provisioning(db(), kShards, {orders_request().declaration}, committed_digest()));
    for (std::uint16_t next = 1; next <= kShards; ++next) {
      journal = must(advance_table_provisioning(db(), kShards, journal, next));
    }
    return journal;
  }

  std::string dump() { return logical_dump(db()); }
};

TEST_F(DdlBridgeTransitionTest, RequestedToProvisioningToComplete) {
  const GeneratedTableDdlBridge provisioning = marked();
  const TableDeclaration declarations[] = {orders_request().declaration};
  EXPECT_EQ(provisioning.state, GeneratedTableDdlState::Provisioning);
  // The provisioning ID recorded by marking is the identity of the one-declaration set, kShards
  // and the committed digest. finished_journal later produces a journal carrying the same ID.
  EXPECT_EQ(provisioning.provisioning_id, table_provisioning_identity(declarations, kShards, committed_digest()));
  EXPECT_EQ(provisioning.provisioning_schema_digest, committed_digest());
  // No table ID exists until completion assigns one.
  EXPECT_FALSE(provisioning.table_id.has_value());

  std::string before = dump();
  // A second mark of an already-Provisioning bridge returns the identical bridge and leaves the
  // dump unchanged.
  EXPECT_EQ(marked(), provisioning);
  EXPECT_EQ(dump(), before);

  const TableProvisioningJournal journal = finished_journal();
  EXPECT_EQ(journal.provisioning_id, *provisioning.provisioning_id);
  // Completion finalizes the journal and the bridge together. The bridge becomes Complete with
  // table ID 1, orders is listed as a native-range table, and the provisioning row is deleted.
  const CompletedGeneratedTableDdl completed = must(complete_generated_table_ddl(db(), kShards, orders_request(), journal));
  EXPECT_EQ(completed.bridge.state, GeneratedTableDdlState::Complete);
  EXPECT_EQ(completed.bridge.table_id, 1);
  ASSERT_EQ(completed.catalog.logical.tables.size(), 1u);
  EXPECT_EQ(completed.catalog.native_range_tables, std::vector<std::int64_t>{1});
  EXPECT_EQ(int_on(db(), "SELECT COUNT(*) FROM quorvel_table_provisioning"), 0);

  before = dump();
  // Completing again with the already-consumed journal returns the stored result without writing.
  // Marking a Complete bridge likewise returns it unchanged.
  const CompletedGeneratedTableDdl again = must(complete_generated_table_ddl(db(), kShards, orders_request(), journal));
  EXPECT_EQ(again.bridge, completed.bridge);
  EXPECT_EQ(again.catalog.logical, completed.catalog.logical);
  EXPECT_EQ(marked(), completed.bridge);
  EXPECT_EQ(dump(), before);
}

TEST_F(DdlBridgeTransitionTest, MarkRefusals) {
  GeneratedTableDdlBridge other_source = orders_request();
  // A single trailing space is enough to make the request differ from the retained one, and so is
  // a different declared table name.
  other_source.source_sql += " ";
  GeneratedTableDdlBridge other_table = orders_request();
  other_table.declaration.table_name = "order_lines";
  const std::string before = dump();
  for (const GeneratedTableDdlBridge& request : {other_source, other_table}) {
    EXPECT_TRUE(fails_with(mark_generated_table_ddl_provisioning(db(), kShards, request), FP,
                           "a different generated-table DDL bridge request is already retained"));
  }
  EXPECT_EQ(dump(), before);

  // A fresh manifest has no bridge row at all, so marking has nothing to move.
  fresh_manifest();
  must(refresh_manifest_checksum(db()));
  EXPECT_TRUE(fails_with(mark_generated_table_ddl_provisioning(db(), kShards, orders_request()), FP,
                         "generated-table DDL bridge is not retained"));

  // Still Requested while its physical migration runs.
  fresh_manifest();
  retain_requested(1);
  const std::string active = dump();
  EXPECT_TRUE(fails_with(mark_generated_table_ddl_provisioning(db(), kShards, orders_request()), FP,
                         "generated-table DDL physical migration is not complete"));
  EXPECT_EQ(dump(), active);
}

TEST_F(DdlBridgeTransitionTest, CompleteRefusals) {
  // Completing a bridge that is not yet Provisioning, or with another provisioning.
  TableProvisioningJournal journal;
  // This hand-built journal claims every shard is done, but the bridge is still Requested, so
  // completion cannot match it.
  journal.declarations = {orders_request().declaration};
  journal.shard_count = kShards;
  journal.next_shard = kShards;
  const std::string requested = dump();
  EXPECT_TRUE(fails_with(complete_generated_table_ddl(db(), kShards, orders_request(), journal), FP,
                         "generated-table DDL bridge does not match the table provisioning being finalized"));
  EXPECT_EQ(dump(), requested);

  marked();
  journal = finished_journal();
  TableProvisioningJournal other = journal;
  // Flipping the low bit of byte 0 yields a journal whose ID differs from the one the bridge
  // recorded.
  other.provisioning_id[0] ^= 1;
  const std::string provisioning = dump();
  EXPECT_TRUE(fails_with(complete_generated_table_ddl(db(), kShards, orders_request(), other), FP,
                         "generated-table DDL bridge does not match the table provisioning being finalized"));
  EXPECT_EQ(dump(), provisioning);

  // The bridge's UPDATE changes no row: the finalization is rolled back with it.
  exec("CREATE TEMP TRIGGER keep_bridge BEFORE UPDATE ON main.quorvel_generated_table_ddl "
       "BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) in a BEFORE UPDATE trigger makes SQLite skip the update silently, so the writer
  // sees zero changed rows. The unchanged dump shows that the journal's finalization in the same
  // write was undone as well.
  EXPECT_TRUE(fails_with(complete_generated_table_ddl(db(), kShards, orders_request(), journal), FP,
                         "generated-table DDL lifecycle changed concurrently"));
  EXPECT_EQ(dump(), provisioning);
}

}  // namespace
}  // namespace quorvel
