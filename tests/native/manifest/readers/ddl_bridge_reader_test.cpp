/*
 * Tests the reader of the generated-table DDL bridge, the singleton row that ties a table's source
 * DDL in a source dialect to the physical migration that creates it and to its provisioning and
 * catalog registration. Helpers build SQL for the physical migration, a bridge row in the
 * Requested, Provisioning or Complete state, the table's catalog rows and a provisioning journal.
 * Each case runs on a fresh four-shard version-12 manifest from ManifestFixture. Valid states and
 * reachable refusals go through whole-manifest validation. The other refusals call
 * read_generated_table_ddl directly with a partial ValidatedManifest, whose logical catalog must
 * already be set.
 */
#include <string>
#include <vector>

#include "manifest/identities/ddl_bridge_identity.h"
#include "manifest/identities/provisioning_identity.h"
#include "manifest/reader_fixture.h"
#include "manifest/readers/ddl_bridge_reader.h"
#include "support/blob_literal.h"

namespace quorvel {
namespace {

using test_support::blob_literal;
using test_support::fails_with;
using test_support::Reach;
using test_support::RefusalRow;
using test_support::status_of;

// Short aliases keep the refusal rows compact: most refusals are DataCorruption, while encodings
// newer than the reader supports are FailedPrecondition.
constexpr ErrorKind DC = ErrorKind::DataCorruption;
constexpr ErrorKind FP = ErrorKind::FailedPrecondition;

// The bridge stores both texts verbatim. The tests expect its logical identity to derive from
// kSource under the dialect and its physical migration identity to be the BLAKE3 digest of
// kPhysical, so changing either text by one byte breaks the matching identity.
constexpr const char* kSource = "CREATE TABLE orders (order_id BIGSERIAL PRIMARY KEY)";
constexpr const char* kPhysical = "CREATE TABLE orders (order_id INTEGER PRIMARY KEY AUTOINCREMENT)";
constexpr std::uint8_t kPostgres = 1;  // stored as 2

const TableDeclaration kOrders{1, "orders", TablePlacement::sharded("order_id", ShardKeyType::Int64),
                               GeneratedIdPolicy::NativeRangeV1, "order_id"};

// Every byte of the digest equals seed, so seeds 0xc1, 0xd2 and 7 give three distinct digests: the
// committed, target and mismatching cases.
Digest schema_digest(std::uint8_t seed) {
  Digest digest{};
  digest.fill(seed);
  return digest;
}
const Digest kCommitted = schema_digest(0xc1);

// The identities the stored rows must carry. logical_id dereferences the Result unchecked, so it
// relies on kSource being accepted under kPostgres.
Digest logical_id() { return *generated_table_ddl_identity(kPostgres, kSource); }
Digest physical_id() { return blake3_digest(kPhysical); }
// Covers the single declaration kOrders, four shards (the fixture's kShards) and a committed
// digest. A Provisioning bridge is valid only when its identity was computed from the manifest's
// committed digest, kCommitted.
Digest provisioning_id(const Digest& committed) { return table_provisioning_identity({&kOrders, 1}, 4, committed); }

// The physical migration: Complete at schema generation 1 (integrity Ready on kCommitted), or
// Active from generation 0 (integrity Migrating).
std::string migration(bool complete) {
  // Both forms insert the same migration row except for its last two values, and both first set
  // the shard layout to state 3.
  const std::string row = "INSERT INTO quorvel_schema_migrations VALUES (1, 0, " + blob_literal(physical_id()) + ", 1, '" +
                          kPhysical + "', 4, " + (complete ? "2, 4); " : "1, 0); ");
  const std::string layout = "UPDATE quorvel_shard_layout SET layout_state = 3; ";
  if (complete) {
    return layout + "UPDATE quorvel_schema_catalog SET schema_generation = 1; " + row +
           "UPDATE quorvel_integrity SET database_state = 2, committed_schema_digest = " + blob_literal(kCommitted) + "; ";
  }
  // The Active form keeps schema generation 0 and records a target digest distinct from
  // kCommitted, so a Provisioning bridge laid over it is refused.
  return layout + row + "UPDATE quorvel_integrity SET database_state = 3, committed_schema_digest = " +
         blob_literal(kCommitted) + ", target_schema_digest = " + blob_literal(schema_digest(0xd2)) + "; ";
}

// A Requested row (state 1) leaves the provisioning identity, provisioning digest and table ID
// NULL, so the defaults build a valid Requested bridge; later states pass values for these
// columns.
std::string bridge(int state, const std::string& provisioning = "NULL", const std::string& digest = "NULL",
                   const std::string& table_id = "NULL") {
  return "INSERT INTO quorvel_generated_table_ddl VALUES (1, " + blob_literal(logical_id()) + ", 1, 2, 1, '" + kSource +
         "', " + blob_literal(physical_id()) + ", '" + kPhysical + "', 1, 'orders', 'order_id', 1, 1, " +
         std::to_string(state) + ", " + provisioning + ", " + digest + ", " + table_id + "); ";
}
// State 2 is Provisioning, recorded against kCommitted with the identity computed from it.
std::string provisioning_bridge() {
  return bridge(2, blob_literal(provisioning_id(kCommitted)), blob_literal(kCommitted));
}
// State 3 is Complete and names table 8, which registered_table must then insert for the bridge to
// validate.
std::string complete_bridge() {
  return bridge(3, blob_literal(provisioning_id(kCommitted)), blob_literal(kCommitted), "8");
}
// The bridged table registered as table 8 with its native_range_v1 activation.
std::string registered_table(int activation = 1) {
  // Passing 0 leaves the native_range_v1 activation off, which a Complete bridge refuses.
  return "INSERT INTO quorvel_tables VALUES (8, 1, 'orders', 1, 'order_id', 1); "
         "INSERT INTO quorvel_generated_ids VALUES (8, 1, 'order_id', 1, " +
         std::to_string(activation) + "); ";
}
// A provisioning journal over `declaration` (native_range_v1 on `column`), nothing done yet.
std::string provisioning_journal(const TableDeclaration& declaration) {
  // The journal's identity is computed over `declaration` with four shards and kCommitted. A
  // journal for kOrders therefore matches provisioning_bridge, while one for another table
  // conflicts with it.
  return "INSERT INTO quorvel_table_provisioning VALUES (1, " +
         blob_literal(table_provisioning_identity({&declaration, 1}, 4, kCommitted)) + ", 1, 1, " + blob_literal(kCommitted) +
         ", 4, 1, 0); INSERT INTO quorvel_table_provisioning_declarations VALUES (1, 0, 1, '" +
         declaration.table_name + "', 1, '" + declaration.generated_column + "', 1, 1, '" +
         declaration.generated_column + "', 1); ";
}

class DdlBridgeReader : public test_support::ManifestFixture {};

// Every case must pass whole-manifest validation. The empty case shows that a manifest with no
// bridge row still validates and reports no bridge.
TEST_F(DdlBridgeReader, ValidStates) {
  struct Case {
    const char* what;
    std::string sql;
    bool present;
    GeneratedTableDdlState state;
  };
  const Case cases[] = {
      {"empty table", "", false, GeneratedTableDdlState::Requested},
      {"requested, migration running", migration(false) + bridge(1), true, GeneratedTableDdlState::Requested},
      {"requested, migration done", migration(true) + bridge(1), true, GeneratedTableDdlState::Requested},
      {"provisioning, no journal", migration(true) + provisioning_bridge(), true,
       GeneratedTableDdlState::Provisioning},
      {"provisioning with its journal", migration(true) + provisioning_bridge() + provisioning_journal(kOrders), true,
       GeneratedTableDdlState::Provisioning},
      {"complete", migration(true) + complete_bridge() + registered_table(), true, GeneratedTableDdlState::Complete},
  };
  for (const Case& c : cases) {
    fresh_manifest();
    exec(c.sql);
    Result<ValidatedManifest> manifest = validate();
    ASSERT_TRUE(manifest.ok()) << c.what << ": " << manifest.error().diagnostic();
    ASSERT_EQ(manifest->ddl_bridge.has_value(), c.present) << c.what;
    if (!c.present) continue;
    const GeneratedTableDdlBridge& found = *manifest->ddl_bridge;
    EXPECT_EQ(found.state, c.state) << c.what;
    EXPECT_EQ(found.source_dialect, kPostgres);
    EXPECT_EQ(found.source_sql, kSource);
    EXPECT_EQ(found.physical_sql, kPhysical);
    EXPECT_EQ(found.logical_id, logical_id());
    EXPECT_EQ(found.physical_migration_id, physical_id());
    EXPECT_EQ(found.declaration, kOrders);
    // Only a Complete bridge carries a table ID; Requested and Provisioning rows keep it NULL.
    EXPECT_EQ(found.table_id.has_value(), c.state == GeneratedTableDdlState::Complete) << c.what;
  }
}

TEST_F(DdlBridgeReader, RefusalTable) {
  // Most lifecycle refusals share this message, so those rows differ only in the SQL that puts the
  // bridge, migration, journal and catalog out of step.
  const char* inconsistent = "generated-table DDL lifecycle is inconsistent with durable migration and catalog state";
  const char* identifier = "generated-table DDL bridge contains an invalid catalog identifier";
  const std::string set = "UPDATE quorvel_generated_table_ddl SET ";
  // The valid Requested bridge over a completed migration from ValidStates; each row that extends
  // it changes one column.
  const std::string requested = migration(true) + bridge(1);
  const TableDeclaration other{1, "zeta", TablePlacement::sharded("id", ShardKeyType::Int64),
                               GeneratedIdPolicy::NativeRangeV1, "id"};
  // Changing 'KEY' to 'KEy' fails the identity check, and so does dialect 3, so the logical
  // identity covers the exact source bytes and their dialect. A bridge whose identity uses digest
  // 7 fails whether it records kCommitted or digest 7 itself, since neither matches the integrity
  // row's committed digest.
  const RefusalRow rows[] = {
      {"source changed by one byte", requested + set + "source_sql = 'CREATE TABLE orders (order_id BIGSERIAL PRIMARY KEy)'",
       Reach::Validation, DC, "generated-table DDL logical identity does not match its exact source"},
      {"source under another dialect", requested + set + "source_dialect = 3", Reach::Validation, DC,
       "generated-table DDL logical identity does not match its exact source"},
      {"physical SQL changed", requested + set + "physical_sql = 'CREATE TABLE orders (id INTEGER)'",
       Reach::Validation, DC, "generated-table physical identity does not match its canonical SQL"},
      {"provisioning before the migration completed", migration(false) + provisioning_bridge(), Reach::Validation, DC,
       inconsistent},
      {"provisioning identity of another digest",
       migration(true) + bridge(2, blob_literal(provisioning_id(schema_digest(7))), blob_literal(kCommitted)), Reach::Validation, DC,
       inconsistent},
      {"provisioning under another committed digest",
       migration(true) + bridge(2, blob_literal(provisioning_id(schema_digest(7))), blob_literal(schema_digest(7))),
       Reach::Validation, DC, inconsistent},
      {"provisioning beside another table's journal", migration(true) + provisioning_bridge() + provisioning_journal(other),
       Reach::Validation, DC, "generated-table DDL bridge conflicts with active table provisioning"},
      {"complete with a journal left", migration(true) + complete_bridge() + registered_table() + provisioning_journal(kOrders),
       Reach::Validation, DC, inconsistent},
      {"complete without native activation", migration(true) + complete_bridge() + registered_table(0),
       Reach::Validation, DC, inconsistent},
      {"complete naming another table",
       migration(true) + complete_bridge() + "INSERT INTO quorvel_tables VALUES (8, 1, 'other', 1, 'order_id', 1); "
       "INSERT INTO quorvel_generated_ids VALUES (8, 1, 'order_id', 1, 1)",
       Reach::Validation, DC, inconsistent},
      {"singleton 2", requested + set + "singleton = 2", Reach::Direct, DC,
       "generated-table DDL bridge must contain at most its singleton row"},
      {"translation version 2", requested + set + "translation_version = 2", Reach::Direct, FP,
       "generated-table DDL bridge uses a newer identity or translation version"},
      {"identity version 0", requested + set + "logical_digest_version = 0", Reach::Direct, FP,
       "generated-table DDL bridge uses a newer identity or translation version"},
      {"policy 2", requested + set + "generated_policy = 2", Reach::Direct, FP,
       "generated-table DDL bridge uses an unsupported generated-ID policy encoding"},
      {"dialect 4, before any identity", requested + set + "source_dialect = 4, logical_id = zeroblob(32)",
       Reach::Direct, FP, "generated-table DDL bridge uses a newer source dialect encoding"},
      {"short logical id", requested + set + "logical_id = zeroblob(31)", Reach::Direct, DC,
       "generated-table logical identity is not exactly 32 bytes"},
      {"empty source", requested + set + "source_sql = ''", Reach::Direct, ErrorKind::InvalidArgument,
       "generated-table source SQL violates its storage limits"},
      {"long physical id", requested + set + "physical_migration_id = zeroblob(33)", Reach::Direct, DC,
       "generated-table physical migration identity is not exactly 32 bytes"},
      {"missing physical migration", bridge(1), Reach::Direct, DC,
       "generated-table DDL bridge references a missing physical migration"},
      {"negative database", requested + set + "database_id = -1", Reach::Direct, DC,
       "generated-table DDL database ID is outside the supported range"},
      {"bad table name", requested + set + "table_name = 'Orders'", Reach::Direct, DC, identifier},
      {"reserved column", requested + set + "generated_column = 'quorvel_id'", Reach::Direct, DC, identifier},
      {"database 0", requested + set + "database_id = 0", Reach::Direct, DC,
       "generated-table DDL bridge references an unknown logical database"},
      {"lifecycle 4", requested + set + "lifecycle_state = 4", Reach::Direct, DC,
       "generated-table DDL bridge has an unsupported lifecycle state"},
      {"short provisioning id", migration(true) + provisioning_bridge() + set + "provisioning_id = zeroblob(31)",
       Reach::Direct, DC, "generated-table provisioning identity is not exactly 32 bytes"},
      {"long provisioning digest",
       migration(true) + provisioning_bridge() + set + "provisioning_schema_digest = zeroblob(33)", Reach::Direct, DC,
       "generated-table provisioning schema checksum is not exactly 32 bytes"},
      {"negative table id", requested + set + "table_id = -1", Reach::Direct, DC,
       "generated-table DDL table ID is outside the supported range"},
      {"requested with a table id", requested + set + "table_id = 8", Reach::Direct, DC, inconsistent},
  };
  // Direct rows need the shard count and a logical catalog holding only database 1. Against it,
  // database_id 0 is an unknown database, while -1 fails the range rule instead.
  ValidatedManifest partial;
  partial.shard_count = kShards;
  partial.logical_catalog = LogicalCatalog{};
  partial.logical_catalog->databases = {{1, "default"}};
  run_refusals(rows, [&] { return status_of(read_generated_table_ddl(db(), partial)); });
}

// Without logical_catalog the reader stops with an Internal error even on a valid Requested row,
// so validation must build the catalog before calling it.
TEST_F(DdlBridgeReader, CatalogMustBeBuiltFirst) {
  exec(migration(true) + bridge(1));
  ValidatedManifest without_catalog;
  without_catalog.shard_count = kShards;
  EXPECT_TRUE(fails_with(read_generated_table_ddl(db(), without_catalog), ErrorKind::Internal,
                         "generated-table DDL validation omitted its logical catalog"));
}

TEST_F(DdlBridgeReader, DecodeFailuresAreReadErrors) {
  // Dropping the manifest leaves only an untyped bridge table, which accepts a NULL logical_id and
  // so makes decoding the row fail.
  reset();
  create_bare(kGeneratedTableDdlTable);
  exec(bridge(1) + "UPDATE quorvel_generated_table_ddl SET logical_id = NULL");
  ValidatedManifest partial;
  partial.shard_count = kShards;
  // The partial manifest has no catalog, yet the failure is the DataCorruption read error rather
  // than the Internal one, so the row is decoded before the catalog is consulted.
  EXPECT_TRUE(fails_with(read_generated_table_ddl(db(), partial), DC, "failed to read generated-table DDL bridge"));
}

}  // namespace
}  // namespace quorvel
