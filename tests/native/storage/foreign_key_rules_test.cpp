// Foreign-key and unique-index rules of registered tables: each rule on a small schema, in
// both table-list forms, and the metadata faults SQLite itself never reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_rules_fixture.h"
#include "storage/foreign_key_rules.h"

namespace quorvel::test_support {
namespace {

// Parent sharded on k with the composite primary key (k, id), so a child can carry the shard key
// through a two-column foreign key.
constexpr char kParent[] = "CREATE TABLE p (k INTEGER NOT NULL, id INTEGER NOT NULL, PRIMARY KEY (k, id));";
// Global parent whose only unique column is id. A reference to code therefore has no unique parent
// key to enforce against.
constexpr char kGlobal[] = "CREATE TABLE g (id INTEGER PRIMARY KEY, code TEXT);";

// kind is compared only when refusal is non-empty. Every case here uses FailedPrecondition.
struct ForeignKeyCase {
  const char* name;
  std::string sql;
  std::vector<TableCatalogEntry> tables;  // the child first
  ErrorKind kind;
  std::string refusal;  // empty when the child passes
};

// Each case is checked twice, against catalog entries and against the declarations derived from
// them, and both forms must give the same outcome.
TEST(ForeignKeyRules, EachRuleInBothTableListForms) {
  const TableCatalogEntry child = sharded_entry(1, "c", "k");
  const TableCatalogEntry parent = sharded_entry(2, "p", "k");
  const TableCatalogEntry global = global_entry(3, "g");
  const auto fp = ErrorKind::FailedPrecondition;
  // Table names resolve case-insensitively within one logical database: P finds p, but G does not
  // find a g registered in database 2. A Sharded child may reference a Global parent with any
  // actions on non-key columns; only the shard key itself is held to the action rules. An implicit
  // parent column list must match the parent primary key's column count. Both UNIQUE constraints
  // and WITHOUT ROWID primary keys are reported under their autoindex name. Plain indexes and
  // tables without a primary key pass.
  const ForeignKeyCase cases[] = {
      {"shard key mapped once", std::string(kParent) +
           "CREATE TABLE c (k INTEGER NOT NULL, pid INTEGER, FOREIGN KEY (k, pid) REFERENCES p (k, id) ON DELETE CASCADE);",
       {child, parent}, fp, ""},
      {"parent columns from the parent's primary key, parent named in another case",
       std::string(kParent) + "CREATE TABLE c (k INTEGER NOT NULL, pid INTEGER, FOREIGN KEY (k, pid) REFERENCES P);",
       {child, parent}, fp, ""},
      {"implicit parent columns of another count",
       std::string(kParent) + "CREATE TABLE c (k INTEGER NOT NULL REFERENCES p);", {child, parent}, fp,
       "foreign key from c to p omits referenced columns, but the parent has no matching resolvable primary key"},
      {"shard key mapped twice",
       std::string(kParent) + "CREATE TABLE c (k INTEGER NOT NULL, FOREIGN KEY (k, k) REFERENCES p (k, id));",
       {child, parent}, fp, "foreign key 0 on table c does not map child shard key k exactly once to parent shard key k"},
      {"shard key mapped to another parent column",
       std::string(kParent) + "CREATE TABLE c (k INTEGER NOT NULL, pid INTEGER, FOREIGN KEY (k, pid) REFERENCES p (id, k));",
       {child, parent}, fp, "foreign key 0 on table c does not map child shard key k exactly once to parent shard key k"},
      {"shard-key types differ",
       std::string(kParent) + "CREATE TABLE c (k INTEGER NOT NULL, pid INTEGER, FOREIGN KEY (k, pid) REFERENCES p (k, id));",
       {child, sharded_entry(2, "p", "k", ShardKeyType::Text)}, fp,
       "foreign key 0 on table c maps shard keys with different authoritative types"},
      {"generated-ID routing domains differ",
       "CREATE TABLE p (k INTEGER PRIMARY KEY); CREATE TABLE c (id INTEGER PRIMARY KEY AUTOINCREMENT REFERENCES p (k));",
       {sharded_entry(1, "c", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1), parent}, fp,
       "foreign key 0 on table c maps shard keys with different generated-ID routing domains"},
      {"ON UPDATE CASCADE on the shard key",
       std::string(kParent) +
           "CREATE TABLE c (k INTEGER NOT NULL, pid INTEGER, FOREIGN KEY (k, pid) REFERENCES p (k, id) ON UPDATE CASCADE);",
       {child, parent}, fp, "foreign key 0 on table c uses ON UPDATE CASCADE on shard key k"},
      {"ON DELETE SET NULL on the shard key",
       std::string(kParent) +
           "CREATE TABLE c (k INTEGER NOT NULL, pid INTEGER, FOREIGN KEY (k, pid) REFERENCES p (k, id) ON DELETE SET NULL);",
       {child, parent}, fp, "foreign key 0 on table c uses ON DELETE SET NULL on shard key k"},
      {"Global child of a Sharded parent", std::string(kParent) + "CREATE TABLE h (k INTEGER, id INTEGER, "
                                                                  "FOREIGN KEY (k, id) REFERENCES p (k, id));",
       {global_entry(1, "h"), parent}, fp, "foreign key 0 on table h a Global child cannot reference a Sharded parent"},
      {"Global child of a Global parent", std::string(kGlobal) + "CREATE TABLE h (gid INTEGER REFERENCES g (id));",
       {global_entry(1, "h"), global}, fp, ""},
      {"Sharded child of a Global parent, shard key not carried",
       std::string(kGlobal) + "CREATE TABLE c (k INTEGER NOT NULL, gid INTEGER REFERENCES g (id) ON UPDATE CASCADE);",
       {child, global}, fp, ""},
      {"Sharded child of a Global parent carrying the shard key",
       std::string(kGlobal) + "CREATE TABLE c (k INTEGER NOT NULL REFERENCES g (id) ON DELETE SET DEFAULT);",
       {child, global}, fp, "foreign key 0 on table c uses ON DELETE SET DEFAULT on shard key k"},
      {"parent not registered", "CREATE TABLE c (k INTEGER NOT NULL, x INTEGER REFERENCES nowhere (id));", {child}, fp,
       "foreign key 0 on table c references missing authoritative table nowhere"},
      {"parent in another logical database", std::string(kGlobal) + "CREATE TABLE c (k INTEGER NOT NULL, gid INTEGER "
                                                                    "REFERENCES G (id));",
       {child, global_entry(3, "g", 2)}, fp, "foreign key 0 on table c references missing authoritative table G"},
      {"catalog-only parent", "CREATE TABLE c (k INTEGER NOT NULL, x INTEGER REFERENCES cat (id));",
       {child, catalog_entry(3, "cat")}, fp, "foreign key 0 on table c references catalog-only table cat"},
      {"SQLite cannot enforce it", std::string(kGlobal) + "CREATE TABLE c (k INTEGER NOT NULL, code TEXT REFERENCES g (code));",
       {child, global}, fp, "foreign-key schema involving table c cannot be enforced by SQLite"},
      {"unique index without the shard key", "CREATE TABLE c (k INTEGER NOT NULL, a INTEGER); CREATE UNIQUE INDEX u ON c (a);",
       {child}, fp, "unique index u on sharded table c does not include shard key k"},
      {"unique index with the shard key under NOCASE",
       "CREATE TABLE c (k INTEGER NOT NULL, a INTEGER); CREATE UNIQUE INDEX u ON c (k COLLATE NOCASE, a);", {child}, fp,
       "unique index u on sharded table c must use BINARY collation for shard key k"},
      {"unique index with the shard key", "CREATE TABLE c (k INTEGER NOT NULL, a INTEGER); CREATE UNIQUE INDEX u ON c (a, k); "
                                          "CREATE INDEX plain ON c (a);",
       {child}, fp, ""},
      {"UNIQUE constraint without the shard key", "CREATE TABLE c (k INTEGER NOT NULL, a INTEGER, UNIQUE (a));", {child}, fp,
       "unique index sqlite_autoindex_c_1 on sharded table c does not include shard key k"},
      {"primary key without the shard key", "CREATE TABLE c (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (a)) WITHOUT ROWID;",
       {child}, fp, "unique index sqlite_autoindex_c_1 on sharded table c does not include shard key k"},
      {"rowid alias other than the shard key", "CREATE TABLE c (id INTEGER PRIMARY KEY, k INTEGER NOT NULL);", {child}, fp,
       "primary key on sharded table c does not include shard key k"},
      {"no primary key at all", "CREATE TABLE c (k INTEGER NOT NULL);", {child}, fp, ""},
  };
  for (const ForeignKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh in-memory database with foreign-key enforcement on.
    SqliteConnection connection = schema_connection(c.sql);
    // References resolve against the whole list, child included, and the child is always its first
    // entry.
    const Status catalog_form = check_foreign_key_schema(connection, c.tables.front(), c.tables);
    std::vector<TableDeclaration> declarations;
    for (const TableCatalogEntry& table : c.tables) declarations.push_back(declaration_of(table));
    const Status declaration_form = check_foreign_key_schema(connection, declarations.front(), declarations);
    // Both forms go through the same expectation, so the case fails if either form differs from
    // the expected outcome.
    for (const Status* result : {&catalog_form, &declaration_form}) {
      if (c.refusal.empty()) {
        EXPECT_TRUE(is_ok(*result));
      } else {
        expect_error(*result, c.kind, c.refusal);
      }
    }
  }
}

TEST(ForeignKeyRules, EnforcementMustBeOn) {
  // Enforcement is switched off after the schema is built, and the check refuses this as Internal
  // rather than as a schema precondition.
  SqliteConnection connection = schema_connection("CREATE TABLE c (k INTEGER NOT NULL); PRAGMA foreign_keys = OFF;");
  const TableCatalogEntry child = sharded_entry(1, "c", "k");
  expect_error(check_foreign_key_schema(connection, child, std::vector{child}), ErrorKind::Internal,
               "SQLite foreign-key enforcement is not enabled on a validated shard connection");
}

TEST(ForeignKeyRules, MetadataFaultsSqliteNeverReports) {
  auto row = [](std::int64_t id, std::int64_t seq, std::string table, std::string on_update, std::optional<std::string> to) {
    return ForeignKeyListRow{id, seq, std::move(table), "k", std::move(to), std::move(on_update), "NO ACTION", "NONE"};
  };
  ForeignKeyDefinitions definitions;
  must(add_foreign_key_row("c", definitions, row(0, 0, "p", "NO ACTION", "k")));
  // Case differences are no inconsistency.
  must(add_foreign_key_row("c", definitions, row(0, 2, "P", "no action", std::nullopt)));
  // Another parent table or another ON UPDATE action under the same id contradicts the rows
  // already added. Both refused rows are left out, so the definition keeps only its terms with seq
  // 0 and 2.
  expect_error(add_foreign_key_row("c", definitions, row(0, 3, "q", "NO ACTION", "id")), ErrorKind::DataCorruption,
               "foreign-key metadata for table c is inconsistent");
  expect_error(add_foreign_key_row("c", definitions, row(0, 3, "p", "CASCADE", "id")), ErrorKind::DataCorruption,
               "foreign-key metadata for table c is inconsistent");

  ForeignKeyDefinition& definition = definitions.at(0);
  // Sequences 0 and 2 skip 1, so the term-order check fails. Renumbering the second term to 1
  // makes the order contiguous, and the check then passes.
  expect_error(check_foreign_key_term_order("c", definition), ErrorKind::DataCorruption,
               "foreign-key metadata for table c has invalid term order");
  definition.terms[1].seq = 1;
  must(check_foreign_key_term_order("c", definition));

  // The definition has one explicit parent column, k, and one implicit one. That mix is refused
  // even though p's primary key is present in the schema.
  SqliteConnection connection = schema_connection(kParent);
  expect_error(read_primary_key_columns(connection, "c", definition), ErrorKind::DataCorruption,
               "foreign key from c to p mixes explicit and implicit parent columns");
}

}  // namespace
}  // namespace quorvel::test_support
