/*
 * Covers the readers for the schema catalog singleton, the logical database list and the table
 * catalog with its generated-ID rows, plus the per-version validation profile. Most refusal tests
 * are RefusalRow tables that the fixture's run_refusals applies to a fresh manifest before running
 * the given reader. Each row carries a label, an edit, a Reach tag, an error kind and the expected
 * message. A few tests then check the accepted side of a boundary directly: generation 1, a name
 * that only resembles a reserved prefix, the version-11 hilo policy, catalog ordering, and which
 * versions allow generations and generated IDs.
 */
#include <string>
#include <vector>

#include "manifest/reader_fixture.h"
#include "manifest/readers/logical_catalog_reader.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::Reach;
using test_support::RefusalRow;
using test_support::status_of;

class LogicalCatalogReaders : public test_support::ManifestFixture {
 protected:
  // This matches the fresh manifest's only database, as the first test confirms.
  const std::vector<LogicalDatabase> default_only_{{1, "default"}};
  // Reads the table catalog at schema version 12 unless told otherwise, keeping only the Status.
  Status read_tables(std::uint32_t version = 12) {
    return status_of(read_table_catalog(db(), default_only_, true, version));
  }
};

// Short aliases keep each refusal row on one line.
constexpr ErrorKind DC = ErrorKind::DataCorruption;
constexpr ErrorKind FP = ErrorKind::FailedPrecondition;

// Uses the fixture's default validate, so it describes the manifest as freshly built.
TEST_F(LogicalCatalogReaders, FreshManifestHasTheDefaultDatabaseAndNoTables) {
  Result<ValidatedManifest> manifest = validate();
  ASSERT_TRUE(manifest.ok()) << manifest.error().diagnostic();
  ASSERT_TRUE(manifest->logical_catalog.has_value());
  const LogicalCatalog& catalog = *manifest->logical_catalog;
  EXPECT_EQ(catalog.schema, (SchemaCatalogConfiguration{0, 1, 1}));
  EXPECT_EQ(catalog.databases, (std::vector<LogicalDatabase>{{1, "default"}}));
  EXPECT_TRUE(catalog.tables.empty());
  EXPECT_EQ(manifest->shard_count, kShards);
}

TEST_F(LogicalCatalogReaders, SchemaCatalogRefusals) {
  const std::string set = "UPDATE quorvel_schema_catalog SET ";
  // 2147483648 is 2^31, one past the signed 32-bit maximum. It gets the "unsupported" message with
  // its value, while a negative generation gets the range message.
  const RefusalRow rows[] = {
      {"singleton", set + "singleton = 2", Reach::Direct, DC,
       "schema catalog configuration must contain exactly its singleton row"},
      {"encoding", set + "identifier_encoding_version = 2", Reach::Direct, DC,
       "manifest has unsupported identifier-encoding version 2"},
      {"negative generation", set + "schema_generation = -1", Reach::Direct, DC,
       "schema generation is outside the supported numeric range"},
      {"generation above 2^31-1", set + "schema_generation = 2147483648", Reach::Direct, DC,
       "manifest has unsupported schema generation 2147483648"},
      {"negative default", set + "default_database_id = -1", Reach::Direct, DC,
       "default logical database ID is outside the supported numeric range"},
      {"default 2", set + "default_database_id = 2", Reach::Direct, DC,
       "manifest has unsupported default logical database ID 2"},
  };
  run_refusals(rows, [&] { return status_of(read_schema_catalog(db(), true)); });

  // Generation 1 is refused when the second argument is false and accepted when it is true.
  fresh_manifest();
  exec(set + "schema_generation = 1");
  EXPECT_TRUE(fails_with(read_schema_catalog(db(), false), DC, "manifest has unsupported schema generation 1"));
  Result<SchemaCatalogConfiguration> allowed = read_schema_catalog(db(), true);
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->schema_generation, 1u);
}

TEST_F(LogicalCatalogReaders, LogicalDatabaseRefusals) {
  const std::string add = "INSERT INTO quorvel_logical_databases VALUES ";
  const char* invalid = "logical database 2 has an invalid catalog name";
  // For the 65-row case, stripping the last 8 characters (" VALUES ") turns the insert into INSERT
  // ... SELECT. Adding 2 to each counter keeps the new IDs clear of the default's ID 1. The 64
  // inserted rows plus the default make 65. The quorvel_ and sqlite_ prefixes, the bare word and
  // uppercase letters are all refused.
  const RefusalRow rows[] = {
      {"none", "DELETE FROM quorvel_logical_databases", Reach::Validation, DC,
       "logical database catalog must contain between 1 and 64 rows"},
      {"65", counting(64) + add.substr(0, add.size() - 8) + " SELECT i + 2, 'd' || i FROM n", Reach::Validation, DC,
       "logical database catalog must contain between 1 and 64 rows"},
      {"default renamed", "UPDATE quorvel_logical_databases SET database_name = 'main'", Reach::Validation, DC,
       "default logical database must be named default"},
      {"default missing",
       "DELETE FROM quorvel_logical_databases; " + add + "(2, 'default'), (3, 'other')", Reach::Validation, DC,
       "logical database catalog is missing its configured default"},
      {"quorvel_x", add + "(2, 'quorvel_x')", Reach::Direct, DC, invalid},
      {"sqlite_x", add + "(2, 'sqlite_x')", Reach::Direct, DC, invalid},
      {"quorvel", add + "(2, 'quorvel')", Reach::Direct, DC, invalid},
      {"Sales", add + "(2, 'Sales')", Reach::Direct, DC, invalid},
      {"zero id", add + "(0, 'zero')", Reach::Direct, DC, "logical database IDs must be positive"},
      {"negative id", add + "(-1, 'neg')", Reach::Direct, DC,
       "logical database ID is outside the supported numeric range"},
  };
  run_refusals(rows, [&] { return status_of(read_logical_databases(db(), 1)); });

  fresh_manifest();
  // A name that merely starts with the reserved word, without the underscore, is accepted.
  exec(add + "(2, 'quorvelx')");
  Result<std::vector<LogicalDatabase>> databases = read_logical_databases(db(), 1);
  ASSERT_TRUE(databases.ok()) << databases.error().diagnostic();
  EXPECT_EQ(databases->size(), 2u);
}

// Each helper ends with "; " so that several inserts chain into one batch.
std::string table(const char* values) { return std::string("INSERT INTO quorvel_tables VALUES ") + values + "; "; }
std::string generated(const char* values) {
  return std::string("INSERT INTO quorvel_generated_ids VALUES ") + values + "; ";
}

TEST_F(LogicalCatalogReaders, TableCatalogRefusals) {
  const std::string global7 = table("(7, 1, 'orders', 2, NULL, NULL)");
  const std::string plain7 = generated("(7, 0, NULL, NULL, 0)");
  // The catalog-order test shows what these codes mean. Placement 1 is sharded, 2 is global and 3
  // is catalog. Key type 1 is Int64 and 3 is Blob. Policy 0 is None, and policy 1 with encoding 1
  // is NativeRangeV1. The ID rows omit the generated-ID row because the ID itself is what gets
  // refused. The 4097-row case goes one past the 4096 limit.
  const RefusalRow rows[] = {
      {"extra index", "CREATE INDEX orders_by_name ON quorvel_tables (table_name)", Reach::Validation, DC,
       "manifest schema version 12 has unexpected database objects"},
      {"no generated-ID row", global7, Reach::Validation, DC, "table 7 has inconsistent generated-ID policy metadata"},
      {"unknown database", table("(7, 9, 'orders', 2, NULL, NULL)") + plain7, Reach::Validation, DC,
       "table 7 references unknown logical database 9"},
      {"text key with native range", table("(7, 1, 'orders', 1, 'id', 2)") + generated("(7, 1, 'id', 1, 0)"),
       Reach::Validation, DC, "table 7 has inconsistent generated-ID policy metadata"},
      {"generated column not the key", table("(7, 1, 'orders', 1, 'id', 1)") + generated("(7, 1, 'other', 1, 0)"),
       Reach::Validation, DC, "table 7 has inconsistent generated-ID policy metadata"},
      {"newer encoding", table("(7, 1, 'orders', 1, 'id', 1)") + generated("(7, 1, 'id', 2, 0)"),
       Reach::Validation, FP, "table 7 uses a newer generated-ID encoding version"},
      {"global with key", table("(7, 1, 'orders', 2, 'id', NULL)") + plain7, Reach::Direct, DC,
       "table 7 has inconsistent placement and shard-key metadata"},
      {"sharded without type", table("(7, 1, 'orders', 1, 'id', NULL)") + plain7, Reach::Direct, DC,
       "table 7 has inconsistent placement and shard-key metadata"},
      {"placement 4", table("(7, 1, 'orders', 4, NULL, NULL)") + plain7, Reach::Direct, DC,
       "table 7 has unsupported placement code 4"},
      {"key type 4", table("(7, 1, 'orders', 1, 'id', 4)") + plain7, Reach::Direct, DC,
       "table 7 has unsupported shard-key type code 4"},
      {"bad key column", table("(7, 1, 'orders', 1, 'Id', 1)") + plain7, Reach::Direct, DC,
       "table 7 has an invalid shard-key column"},
      {"bad name", table("(7, 1, 'Orders', 2, NULL, NULL)") + plain7, Reach::Direct, DC,
       "table 7 has an invalid catalog name"},
      {"zero table id", table("(0, 1, 'orders', 2, NULL, NULL)"), Reach::Direct, DC, "table IDs must be positive"},
      {"negative table id", table("(-3, 1, 'orders', 2, NULL, NULL)"), Reach::Direct, DC,
       "table ID is outside the supported numeric range"},
      {"zero database id", table("(7, 0, 'orders', 2, NULL, NULL)"), Reach::Direct, DC,
       "logical database IDs must be positive"},
      {"negative policy", global7 + generated("(7, -1, NULL, NULL, 0)"), Reach::Direct, DC,
       "table 7 has an invalid generated-ID policy code"},
      {"policy 3", global7 + generated("(7, 3, 'id', 1, 0)"), Reach::Direct, FP,
       "table 7 uses a newer generated-ID policy"},
      {"policy 0 with column", global7 + generated("(7, 0, 'id', NULL, 0)"), Reach::Direct, DC,
       "table 7 has inconsistent generated-ID policy metadata"},
      {"bad generated column", table("(7, 1, 'orders', 1, 'id', 1)") + generated("(7, 1, 'Id', 1, 0)"),
       Reach::Direct, DC, "table 7 has an invalid generated-ID column"},
      {"encoding 0", table("(7, 1, 'orders', 1, 'id', 1)") + generated("(7, 1, 'id', 0, 0)"), Reach::Direct, DC,
       "table 7 has an invalid generated-ID encoding version"},
      {"4097 tables", counting(4097) + "INSERT INTO quorvel_tables SELECT i + 1, 1, 't' || i, 2, NULL, NULL FROM n",
       Reach::Direct, DC, "table metadata catalog exceeds its 4096-row limit"},
  };
  run_refusals(rows, [&] { return read_tables(); });
}

TEST_F(LogicalCatalogReaders, HiloPolicyNeedsVersion11) {
  // Policy 2 is refused as newer at version 10, but accepted at version 11 as HiloV1.
  unchecked(table("(7, 1, 'tickets', 1, 'id', 1)") + generated("(7, 2, 'id', 1, 1)"));
  EXPECT_TRUE(fails_with(read_tables(10), FP, "table 7 uses a newer generated-ID policy"));
  Result<std::vector<TableCatalogEntry>> at_11 = read_table_catalog(db(), default_only_, true, 11);
  ASSERT_TRUE(at_11.ok()) << at_11.error().diagnostic();
  EXPECT_EQ(at_11->front().generated_id_policy, GeneratedIdPolicy::HiloV1);
}

// Rows come back sorted by database ID and then name, not by table ID: 3 (1, "a"), 4 (1, "ab"), 1
// (1, "b"), 2 (2, "a"). Only table 4 uses policy 1, so it alone is listed as native-range and
// carries a generated column.
TEST_F(LogicalCatalogReaders, TablesComeBackInCatalogOrder) {
  exec("INSERT INTO quorvel_logical_databases VALUES (2, 'sales'); " + table("(1, 1, 'b', 2, NULL, NULL)") +
       table("(2, 2, 'a', 3, NULL, NULL)") + table("(3, 1, 'a', 1, 'k', 3)") + table("(4, 1, 'ab', 1, 'id', 1)") +
       generated("(1, 0, NULL, NULL, 0)") + generated("(2, 0, NULL, NULL, 0)") + generated("(3, 0, NULL, NULL, 0)") +
       generated("(4, 1, 'id', 1, 1)"));
  Result<ValidatedManifest> manifest = validate();
  ASSERT_TRUE(manifest.ok()) << manifest.error().diagnostic();
  const std::vector<TableCatalogEntry> expected = {
      {3, 1, "a", TablePlacement::sharded("k", ShardKeyType::Blob), GeneratedIdPolicy::None, {}},
      {4, 1, "ab", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::NativeRangeV1, "id"},
      {1, 1, "b", TablePlacement::global(), GeneratedIdPolicy::None, {}},
      {2, 2, "a", TablePlacement::catalog(), GeneratedIdPolicy::None, {}},
  };
  EXPECT_EQ(manifest->logical_catalog->tables, expected);
  EXPECT_EQ(manifest->native_range_tables, (std::vector<std::int64_t>{4}));
}

TEST_F(LogicalCatalogReaders, ProfilesFollowTheVersion) {
  struct Case {
    std::uint32_t version;
    bool generations;
    bool generated_ids;
  };
  // Versions 4 and 5 allow neither feature. Generations start at 6, and generated IDs at 9. The
  // profile's object list is as long as expected_manifest_objects for the same version.
  for (const Case& c : {Case{4, false, false}, Case{5, false, false}, Case{6, true, false}, Case{8, true, false},
                        Case{9, true, true}, Case{12, true, true}}) {
    const CatalogValidationProfile profile = catalog_validation_profile(c.version);
    EXPECT_EQ(profile.schema_version, c.version);
    EXPECT_EQ(profile.generations_allowed, c.generations) << c.version;
    EXPECT_EQ(profile.generated_ids_present, c.generated_ids) << c.version;
    EXPECT_EQ(profile.expected_objects.size(), expected_manifest_objects(c.version).size());
  }
  // Version 3 is below every version listed here and throws instead of returning a profile.
  EXPECT_THROW(catalog_validation_profile(3), InvariantFailure);
}

}  // namespace
}  // namespace quorvel
