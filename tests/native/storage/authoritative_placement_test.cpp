// Authoritative placement before registration: every refusal on a small schema of its own,
// naming the shard where the message does, and the shard order of the check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_rules_fixture.h"
#include "registered_root_fixture.h"
#include "storage/authoritative_placement.h"

namespace quorvel::test_support {
namespace {

// Three tables that match kItems, kAccounts and kGlobal. Cases either append one object to this
// schema or replace it with a smaller one.
constexpr char kSchema[] =
    "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
    "CREATE TABLE accounts (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (k));"
    "CREATE TABLE g (a INTEGER);";

// Turns catalog entries into the declarations that check_authoritative_placement takes, keeping
// their order.
std::vector<TableDeclaration> declarations_of(const std::vector<TableCatalogEntry>& entries) {
  std::vector<TableDeclaration> declarations;
  for (const TableCatalogEntry& entry : entries) declarations.push_back(declaration_of(entry));
  return declarations;
}

// Shared entries with table ids 1 to 3. kItems uses the NativeRangeV1 policy, which requires id to
// be INTEGER PRIMARY KEY AUTOINCREMENT, as kSchema declares it.
const TableCatalogEntry kItems = sharded_entry(1, "items", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1);
const TableCatalogEntry kAccounts = sharded_entry(2, "accounts", "k");
const TableCatalogEntry kGlobal = global_entry(3, "g");

struct PlacementCase {
  const char* name;
  std::string schema;
  std::vector<TableCatalogEntry> tables;
  std::string refusal;  // FailedPrecondition; empty when the placement holds
};

TEST(AuthoritativePlacement, EachRefusalOnItsOwnSchema) {
  // Both local entries use id 4 but never appear in the same case. tickets uses HiloV1, which
  // refuses AUTOINCREMENT.
  const TableCatalogEntry names = sharded_entry(4, "names", "k", ShardKeyType::Text);
  const TableCatalogEntry tickets = sharded_entry(4, "tickets", "id", ShardKeyType::Int64, GeneratedIdPolicy::HiloV1);
  // Messages that name a shard name physical shard 0, the first shard of the two-shard root each
  // case builds. The view ORDERS_LOG still shadows catalog table orders_log despite the difference
  // in case, and a refusal raised from stored SQL names the table but no shard.
  const PlacementCase cases[] = {
      {"the placement holds; a catalog table has no physical table", kSchema,
       {kItems, kAccounts, kGlobal, catalog_entry(4, "c")}, ""},
      {"trigger", std::string(kSchema) + "CREATE TRIGGER tr AFTER INSERT ON g BEGIN SELECT 1; END;",
       {kItems, kAccounts, kGlobal}, "application triggers are not supported with authoritative placement on physical shard 0"},
      {"virtual table", std::string(kSchema) + "CREATE VIRTUAL TABLE v USING fts5(x);", {kItems, kAccounts, kGlobal},
       "virtual tables are not supported with authoritative placement on physical shard 0"},
      {"counter function in stored SQL", "CREATE TABLE g (a INTEGER DEFAULT (last_insert_rowid()));", {kGlobal},
       "table g cannot participate in stateless catalog write reuse"},
      {"a view shadowing a catalog table", std::string(kSchema) + "CREATE VIEW ORDERS_LOG AS SELECT 1;",
       {kItems, kAccounts, kGlobal, catalog_entry(4, "orders_log")},
       "catalog table orders_log has an application-table shadow on physical shard 0"},
      {"a missing physical table", "CREATE TABLE g (a INTEGER);", {kGlobal, global_entry(4, "h")},
       "the declared physical tables do not exactly match physical shard 0"},
      {"an extra physical table", std::string(kSchema) + "CREATE TABLE extra (a);", {kItems, kAccounts, kGlobal},
       "the declared physical tables do not exactly match physical shard 0"},
      {"a missing shard key", "CREATE TABLE accounts (key INTEGER NOT NULL PRIMARY KEY);", {kAccounts},
       "shard key k is missing from table accounts on physical shard 0"},
      {"a nullable shard key", "CREATE TABLE accounts (k INTEGER, a INTEGER);", {kAccounts},
       "shard key k on table accounts must be a visible physically non-null column"},
      {"native_range_v1 without AUTOINCREMENT", "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT);", {kItems},
       "generated column id on table items must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard 0"},
      {"hilo_v1 with AUTOINCREMENT", "CREATE TABLE tickets (id INTEGER PRIMARY KEY AUTOINCREMENT);", {tickets},
       "generated column id on table tickets must be exactly INTEGER PRIMARY KEY without AUTOINCREMENT on physical "
       "shard 0"},
      {"a shard key of the wrong affinity", "CREATE TABLE accounts (k TEXT NOT NULL PRIMARY KEY);", {kAccounts},
       "shard key k on table accounts has an incompatible SQLite declared type"},
      {"a Text key that is not BINARY", "CREATE TABLE names (k TEXT NOT NULL COLLATE NOCASE);", {names},
       "shard key k on table names must use SQLite BINARY collation"},
      {"a unique index without the shard key", std::string(kSchema) + "CREATE UNIQUE INDEX u ON accounts (a);",
       {kItems, kAccounts, kGlobal}, "unique index u on sharded table accounts does not include shard key k"},
      {"a foreign key to a catalog table", "CREATE TABLE g (a INTEGER REFERENCES c (id));", {kGlobal, catalog_entry(4, "c")},
       "foreign key 0 on table g references catalog-only table c"},
      {"a Global table's columns are not inspected", "CREATE TABLE g (a TEXT COLLATE NOCASE UNIQUE);", {kGlobal}, ""},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and root for each case, so no case sees another case's schema.
    const TempDir dir("quorvel-placement");
    // Each case's schema is built into a registered root with 2 shards.
    const StorageRoot root = make_registered_root(dir, 2, c.schema);
    const Status result = check_authoritative_placement(root, declarations_of(c.tables));
    if (c.refusal.empty()) {
      EXPECT_TRUE(is_ok(result));
    } else {
      expect_error(result, ErrorKind::FailedPrecondition, c.refusal);
    }
    // A refused placement leaves the schema gate Open, unlike the fingerprint mismatch in the last
    // test.
    EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::Open);
  }
}

TEST(AuthoritativePlacement, RowsAreFoundOnTheFirstShardHoldingThem) {
  const TempDir dir("quorvel-placement");
  // Four shards, so the order of the emptiness check shows across shards 1 and 3.
  const StorageRoot root = make_registered_root(dir, 4, kSchema);
  const std::vector<TableDeclaration> declarations = declarations_of({kItems, kAccounts, kGlobal});
  run_sql(shard_path(root, 3), "INSERT INTO g VALUES (1)");
  run_sql(shard_path(root, 1), "INSERT INTO accounts VALUES (1, 1)");
  // With rows on shards 1 and 3, the refusal names table accounts on shard 1.
  expect_error(check_authoritative_placement(root, declarations), ErrorKind::FailedPrecondition,
               "table accounts must be empty on physical shard 1 before registration");
  run_sql(shard_path(root, 1), "DELETE FROM accounts");
  // Once shard 1 is empty again, the check reports table g on shard 3.
  expect_error(check_authoritative_placement(root, declarations), ErrorKind::FailedPrecondition,
               "table g must be empty on physical shard 3 before registration");
}

TEST(AuthoritativePlacement, AShardOffItsTrustedSchemaIsDamage) {
  const TempDir dir("quorvel-placement");
  const StorageRoot root = make_registered_root(dir, 2, kSchema);
  // An index added straight to shard 1 makes its schema differ from the trusted fingerprint.
  run_sql(shard_path(root, 1), "CREATE INDEX sneaky ON g (a)");
  expect_error(check_authoritative_placement(root, declarations_of({kItems, kAccounts, kGlobal})),
               ErrorKind::DataCorruption, "shard application schema does not match its trusted fingerprint");
  // Unlike a FailedPrecondition refusal, this DataCorruption result moves the gate to
  // IntegrityFailed.
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::IntegrityFailed);
}

}  // namespace
}  // namespace quorvel::test_support
