// Shard catalog conformance: each rule on a small schema of its own, with the exact refusal,
// and the order in which the rules are tried.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog_rules_fixture.h"
#include "storage/catalog_conformance.h"

namespace quorvel::test_support {
namespace {

// One sharded table whose key k is NOT NULL, placed at the start of several cases.
constexpr char kAccounts[] = "CREATE TABLE accounts (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (k));";
// The conformance refusal with its common beginning.
std::string violation(std::string_view inner) {
  return "schema migration violates the authoritative table catalog: " + std::string(inner);
}

struct ConformanceCase {
  const char* name;
  std::string sql;
  std::vector<TableCatalogEntry> tables;
  std::string refusal;  // empty when the shard conforms
  // Table ids whose generated-id rule is active. A case that leaves both lists unset passes no
  // ActiveGeneratedTables at all.
  std::optional<std::vector<std::int64_t>> active_native = std::nullopt;
  std::optional<std::vector<std::int64_t>> active_hilo = std::nullopt;
};

Status run(const ConformanceCase& c) {
  SqliteConnection connection = schema_connection(c.sql);
  // Left empty unless a case gives either list; in that case the absent list is supplied as an
  // empty one.
  std::optional<ActiveGeneratedTables> active;
  if (c.active_native || c.active_hilo) {
    static const std::vector<std::int64_t> kNone;
    active = ActiveGeneratedTables{c.active_native ? *c.active_native : kNone, c.active_hilo ? *c.active_hilo : kNone};
  }
  return validate_shard_catalog_conformance(connection, c.tables, active);
}

TEST(CatalogConformance, EachRuleOnItsOwnSchema) {
  // All four entries share table id 1, since each case uses at most one of them.
  const TableCatalogEntry accounts = sharded_entry(1, "accounts", "k");
  const TableCatalogEntry items = sharded_entry(1, "items", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1);
  const TableCatalogEntry tickets = sharded_entry(1, "tickets", "id", ShardKeyType::Int64, GeneratedIdPolicy::HiloV1);
  const TableCatalogEntry names = sharded_entry(1, "names", "k", ShardKeyType::Text);
  // Refusals built with violation() carry the common prefix. The counter-function refusal has none
  // and comes first, so the extra table z goes unreported. Table and shard-key names compare byte
  // for byte, so Orders is both missing and undeclared, yet the view ORDERS_LOG still shadows
  // catalog table orders_log. In the conforming case, the view, the metadata table and the
  // sqlite_sequence left after dropping AUTOINCREMENT table s count as no tables, and catalog
  // table c needs no physical table.
  const ConformanceCase cases[] = {
      {"an empty catalog constrains nothing", "CREATE TABLE x (a); CREATE TRIGGER tr AFTER INSERT ON x BEGIN SELECT 1; END;",
       {}, ""},
      {"conforming shard; views, sqlite_ names and the metadata table are no tables",
       std::string(kAccounts) + "CREATE TABLE g (a INTEGER); CREATE VIEW v AS SELECT 1; "
                                "CREATE TABLE quorvel_shard_metadata (a); CREATE TABLE s (x INTEGER PRIMARY KEY AUTOINCREMENT); "
                                "DROP TABLE s;",
       {accounts, global_entry(2, "g"), catalog_entry(3, "c")}, ""},
      {"trigger", std::string(kAccounts) + "CREATE TRIGGER tr AFTER INSERT ON accounts BEGIN SELECT 1; END;",
       {accounts}, violation("application triggers are not supported")},
      {"virtual table", std::string(kAccounts) + "CREATE VIRTUAL TABLE v USING fts5(x);", {accounts},
       violation("virtual tables are not supported")},
      {"counter function in stored SQL comes before the table set",
       "CREATE TABLE accounts (k INTEGER NOT NULL PRIMARY KEY, a INTEGER CHECK (a > Total_Changes())); CREATE TABLE z (a);",
       {accounts}, "table accounts cannot participate in stateless catalog write reuse"},
      {"table names compare byte for byte", "CREATE TABLE Orders (a);", {global_entry(1, "orders")},
       violation("missing table orders and found undeclared table Orders")},
      {"missing table", kAccounts, {accounts, global_entry(2, "g")}, violation("missing table g")},
      {"first undeclared table in byte order", std::string(kAccounts) + "CREATE TABLE zeta (a); CREATE TABLE beta (a);",
       {accounts}, violation("found undeclared table beta")},
      {"view shadowing a catalog table", "CREATE VIEW ORDERS_LOG AS SELECT 1;", {catalog_entry(1, "orders_log")},
       violation("catalog table orders_log has a physical shadow")},
      {"shard key looked up byte for byte", kAccounts, {sharded_entry(1, "accounts", "K")},
       violation("shard key K on table accounts is missing")},
      {"nullable shard key", "CREATE TABLE accounts (k INTEGER, a INTEGER);", {accounts},
       violation("shard key k on table accounts must remain a visible physically non-null column")},
      {"the rowid alias is non-null without NOT NULL", "CREATE TABLE accounts (k INTEGER PRIMARY KEY, a);", {accounts},
       ""},
      {"INTEGER PRIMARY KEY DESC is no rowid alias", "CREATE TABLE accounts (k INTEGER PRIMARY KEY DESC, a);",
       {accounts}, violation("shard key k on table accounts must remain a visible physically non-null column")},
      {"first column of a composite key is no rowid alias",
       "CREATE TABLE accounts (k INTEGER, a INTEGER, PRIMARY KEY (k, a));", {accounts},
       violation("shard key k on table accounts must remain a visible physically non-null column")},
      {"hidden generated shard key", "CREATE TABLE accounts (a INTEGER NOT NULL, k INTEGER NOT NULL AS (a + 1));",
       {accounts}, violation("shard key k on table accounts must remain a visible physically non-null column")},
      {"BIGINT fits an Int64 key", "CREATE TABLE accounts (k BIGINT NOT NULL PRIMARY KEY);", {accounts}, ""},
      {"TEXT does not fit an Int64 key", "CREATE TABLE accounts (k TEXT NOT NULL PRIMARY KEY);", {accounts},
       violation("shard key k on table accounts has an incompatible SQLite declared type")},
      {"VARCHAR(40) fits a Text key", "CREATE TABLE names (k VARCHAR(40) NOT NULL);", {names}, ""},
      {"CHARINT is an integer type", "CREATE TABLE names (k CHARINT NOT NULL);", {names},
       violation("shard key k on table names has an incompatible SQLite declared type")},
      {"no declared type fits a Blob key", "CREATE TABLE blobs (k NOT NULL);",
       {sharded_entry(1, "blobs", "k", ShardKeyType::Blob)}, ""},
      {"Text key with NOCASE", "CREATE TABLE names (k TEXT NOT NULL COLLATE NOCASE);", {names},
       violation("shard key k on table names must retain SQLite BINARY collation")},
      {"native_range_v1 without AUTOINCREMENT", "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT);", {items},
       violation("shard key id on table items must remain exactly INTEGER PRIMARY KEY AUTOINCREMENT")},
      {"native_range_v1 active", "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT);", {items},
       violation("shard key id on table items must remain exactly INTEGER PRIMARY KEY AUTOINCREMENT"), std::vector<std::int64_t>{1}},
      {"native_range_v1 not yet active", "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT);", {items}, "",
       std::vector<std::int64_t>{}},
      {"native_range_v1 in shape", "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);", {items}, ""},
      {"hilo_v1 with AUTOINCREMENT", "CREATE TABLE tickets (id INTEGER PRIMARY KEY AUTOINCREMENT);", {tickets},
       violation("shard key id on table tickets must remain exactly INTEGER PRIMARY KEY without AUTOINCREMENT")},
      {"hilo_v1 pending", "CREATE TABLE tickets (id INTEGER PRIMARY KEY AUTOINCREMENT);", {tickets}, "", std::nullopt,
       std::vector<std::int64_t>{}},
      {"hilo_v1 column in a composite key",
       "CREATE TABLE tickets (id INTEGER NOT NULL, x INTEGER NOT NULL, PRIMARY KEY (id, x));", {tickets},
       violation("shard key id on table tickets must remain exactly INTEGER PRIMARY KEY without AUTOINCREMENT")},
      {"hilo_v1 with a default", "CREATE TABLE tickets (id INTEGER PRIMARY KEY DEFAULT 7);", {tickets},
       violation("shard key id on table tickets must remain exactly INTEGER PRIMARY KEY without AUTOINCREMENT")},
      {"hilo_v1 in shape", "CREATE TABLE tickets (id INTEGER PRIMARY KEY, v TEXT);", {tickets}, ""},
      {"tables are checked in table-id order", "CREATE TABLE alpha (k INTEGER); CREATE TABLE bravo (k INTEGER);",
       {sharded_entry(2, "alpha", "k"), sharded_entry(1, "bravo", "k")},
       violation("shard key k on table bravo must remain a visible physically non-null column")},
      {"a Global table's columns are not inspected", "CREATE TABLE g (a TEXT COLLATE NOCASE);", {global_entry(1, "g")},
       ""},
  };
  // Among the shard-key cases, only an INTEGER PRIMARY KEY without DESC and outside a composite
  // key stands in for NOT NULL, and a generated key fails like a nullable one. Declared types
  // follow SQLite affinity, so BIGINT fits Int64 and VARCHAR(40) fits Text. CHARINT contains INT
  // and does not fit Text, and a key with no declared type fits Blob.
  for (const ConformanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With no active list, each generated-id policy is checked. The native rule applied when id 1
    // was listed and not with an empty list, and an empty hilo list let AUTOINCREMENT pass.
    const Status result = run(c);
    if (c.refusal.empty()) {
      EXPECT_TRUE(is_ok(result));
    } else {
      // Every refusal here is FailedPrecondition. When several tables fail, the lowest table id is
      // reported, so bravo with id 1 comes before alpha with id 2.
      expect_error(result, ErrorKind::FailedPrecondition, c.refusal);
    }
  }
}

TEST(CatalogConformance, StoredSqlRefusalKeepsTheGateReasonAsSource) {
  // Table t is not in the catalog, yet its changes() default is refused; the partial index on
  // accounts draws no refusal.
  SqliteConnection connection = schema_connection(
      "CREATE TABLE accounts (k INTEGER NOT NULL PRIMARY KEY, a INTEGER); "
      "CREATE INDEX by_a ON accounts (a) WHERE a > 0; CREATE TABLE t (a INTEGER DEFAULT (changes()));");
  const Status result =
      validate_shard_catalog_conformance(connection, std::vector{sharded_entry(1, "accounts", "k")}, std::nullopt);
  // The message has no violation() prefix, and the underlying reason stays attached as the source
  // checked below.
  expect_error(result, ErrorKind::FailedPrecondition, "table t cannot participate in stateless catalog write reuse");
  ASSERT_NE(result.error().source(), nullptr);
  EXPECT_EQ(result.error().source()->display(),
            "persistent SQLite schema expressions cannot use connection-local counter functions");
}

}  // namespace
}  // namespace quorvel::test_support
