/*
 * Tests the catalog's identifier rule, lookups of databases and tables in a small catalog, and how
 * those lookups fail. is_catalog_identifier and validate_catalog_identifier are checked against
 * one table so the two stay in step. resolve_catalog_table is shown to validate names before it
 * looks anything up, and to report an absent database or table as a successful null rather than as
 * an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.h"

namespace quorvel {
namespace {

TEST(CatalogIdentifier, FollowsTheIdentifierRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The reserved prefixes are "sqlite_" and "quorvel" either alone or followed by an underscore,
  // so "sqlite" and "quorvelx" pass while "quorvel" and "quorvel_x" fail. Length stops at 63
  // bytes, and an embedded NUL or a multibyte UTF-8 letter is refused like any other byte outside
  // the rule.
  const Case cases[] = {
      {"orders", true},           {"_", true},
      {"_a", true},               {"a1_b2", true},
      {"sqlite", true},           {"sqlitex", true},
      {"quorvelx", true},         {std::string(63, 'a'), true},
      {"sqlite_", false},         {"sqlite_x", false},
      {"quorvel", false},         {"quorvel_", false},
      {"quorvel_x", false},       {std::string(64, 'a'), false},
      {"9lives", false},          {"Orders", false},
      {"", false},                {"a-b", false},
      {std::string("a\0b", 3), false}, {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_catalog_identifier(c.name), c.valid) << c.name;
    const Status status = validate_catalog_identifier(c.name);
    EXPECT_EQ(status.ok(), c.valid) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(status.error().diagnostic(),
                "catalog identifiers must be 1 to 63 bytes of lowercase ASCII, start with a letter "
                "or underscore, and not use a reserved prefix");
    }
  }
}

LogicalCatalog sample_catalog() {
  LogicalCatalog catalog;
  catalog.schema.default_database_id = 1;
  catalog.databases = {{1, "default"}, {4, "sales"}};
  auto table = [](std::int64_t id, std::int64_t database, std::string name) {
    return TableCatalogEntry{id, database, std::move(name), TablePlacement::global(),
                             GeneratedIdPolicy::None, {}};
  };
  // Tables are listed out of id order and the name "ab" exists in both databases, so a lookup must
  // match database and exact name together.
  catalog.tables = {table(3, 1, "ab"), table(1, 1, "abc"), table(2, 1, "b"), table(7, 4, "ab")};
  return catalog;
}

TEST(CatalogLookup, FindsDatabasesAndTablesByOrder) {
  const LogicalCatalog catalog = sample_catalog();
  EXPECT_EQ(find_logical_database(catalog.databases, 4)->database_name, "sales");
  EXPECT_EQ(find_logical_database(catalog.databases, 2), nullptr);
  EXPECT_EQ(default_logical_database(catalog).database_name, "default");

  struct Case {
    const char* database;
    const char* table;
    std::int64_t table_id;  // 0: none
  };
  // "a" shows that a prefix of "ab" is not a match, and "sales.abc" shows that a name from another
  // database is not one either; both come back ok with a null entry.
  for (const Case& c : {Case{"default", "ab", 3}, Case{"default", "abc", 1}, Case{"default", "b", 2},
                        Case{"sales", "ab", 7}, Case{"sales", "abc", 0}, Case{"default", "a", 0},
                        Case{"missing", "ab", 0}}) {
    Result<const TableCatalogEntry*> found = resolve_catalog_table(catalog, c.database, c.table);
    ASSERT_TRUE(found.ok()) << c.database << "." << c.table;
    if (c.table_id == 0) {
      EXPECT_EQ(*found, nullptr) << c.database << "." << c.table;
    } else {
      ASSERT_NE(*found, nullptr) << c.database << "." << c.table;
      EXPECT_EQ((*found)->table_id, c.table_id);
    }
  }
}

TEST(CatalogLookup, RefusesInvalidNamesEvenForUnknownDatabases) {
  const LogicalCatalog catalog = sample_catalog();
  // Each pair fails on its name before any lookup, even "missing.quorvel_x", whose database does
  // not exist.
  for (auto [database, table] : {std::pair{"Default", "ab"}, std::pair{"default", "Ab"},
                                 std::pair{"missing", "quorvel_x"}}) {
    Result<const TableCatalogEntry*> found = resolve_catalog_table(catalog, database, table);
    ASSERT_FALSE(found.ok()) << database << "." << table;
    EXPECT_EQ(found.error().kind(), ErrorKind::InvalidArgument);
  }
}

TEST(CatalogLookup, MissingDefaultDatabaseIsAnInvariantFailure) {
  LogicalCatalog catalog = sample_catalog();
  // No database in the sample has id 9, so default_logical_database has no row to return and
  // throws instead of returning an error.
  catalog.schema.default_database_id = 9;
  EXPECT_THROW(default_logical_database(catalog), InvariantFailure);
}

}  // namespace
}  // namespace quorvel
