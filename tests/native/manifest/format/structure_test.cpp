// Structural checks: the object inventory (hidden-object mend included), the column and
// definition-text checks of one table, and the version-1 key/value rows.
#include <gtest/gtest.h>

#include <string>

#include "manifest/format/legacy_tables.h"
#include "manifest/format/normalized_schema_sql.h"
#include "manifest/schema_fixture.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;
using test_support::SchemaFixture;

// `reset`, `exec`, `db` and the `build_*` helpers come from `SchemaFixture`. This class adds
// nothing to it.
class SchemaStructureTest : public SchemaFixture {};

// Space, tab, CR, LF and form feed runs collapse to one space and are trimmed at both ends.
// Vertical tab is left as is. Empty and whitespace-only input both give an empty string.
TEST(NormalizedSchemaSql, CollapsesAsciiWhitespaceButNotVerticalTab) {
  EXPECT_EQ(normalize_schema_sql("  CREATE\tTABLE\r\n t (\f a )\n"), "CREATE TABLE t ( a )");
  EXPECT_EQ(normalize_schema_sql("a\vb"), "a\vb");
  EXPECT_EQ(normalize_schema_sql(""), "");
  EXPECT_EQ(normalize_schema_sql(" \n "), "");
}

// On a freshly built version-12 database, the inventory equals the expected object list exactly,
// so the writers leave no stray objects.
TEST_F(SchemaStructureTest, InventoryListsOnlyObjectsOutsideSqlitesOwn) {
  build_current();
  Result<ManifestObjectInventory> inventory = inventory_manifest_objects(db());
  ASSERT_TRUE(is_ok(inventory));
  EXPECT_TRUE(inventory_matches(*inventory, expected_manifest_objects(12)));

  // Names that a bare "sqlite_%" pattern would hide: `_` is a wildcard and LIKE ignores case.
  exec("CREATE TRIGGER sqliteXhide AFTER INSERT ON quorvel_tables BEGIN SELECT 1; END;"
       "CREATE TRIGGER SQLite1trg AFTER DELETE ON quorvel_tables BEGIN SELECT 1; END;"
       "CREATE VIEW audit AS SELECT 1;");
  // The inventory is rerun after the extra objects are added. Tables and indexes are filtered out
  // below so only the added triggers and view remain.
  inventory = inventory_manifest_objects(db());
  ASSERT_TRUE(is_ok(inventory));
  ManifestObjectInventory extra;
  for (const ManifestObject& object : *inventory) {
    if (object.type != "table" && object.type != "index") extra.push_back(object);
  }
  // The order is by type, then by byte value of the name: `SQLite1trg` precedes `sqliteXhide`
  // because `S` (0x53) sorts before `s` (0x73).
  const ManifestObjectInventory expected_extra = {
      {"trigger", "SQLite1trg"}, {"trigger", "sqliteXhide"}, {"view", "audit"}};
  EXPECT_EQ(extra, expected_extra);
  // Any object beyond the expected list fails the check, and the message names the schema version
  // passed in.
  EXPECT_TRUE(fails_with(check_manifest_inventory(*inventory, expected_manifest_objects(12), 12),
                       ErrorKind::DataCorruption,
                       "manifest schema version 12 has unexpected database objects"));
}

TEST_F(SchemaStructureTest, DefinitionCheckIgnoresLayoutOnly) {
  struct Case {
    const char* label;
    std::string sql;
    bool accepted;
  };
  // `one_line` is the canonical normalized text. The variants below differ from it only in
  // whitespace, or in one meaningful token.
  const std::string one_line = normalize_schema_sql(kManifestTable.create_sql);
  std::string tabs = one_line;
  // Replaces every space with a tab. Normalization maps tabs back to spaces, so this variant must
  // be accepted.
  for (char& c : tabs) c = c == ' ' ? '\t' : c;
  std::string crlf;
  // Inserts a CR before each LF to give Windows line endings, which normalization also collapses.
  for (char c : std::string(kManifestTable.create_sql)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string respaced = one_line;
  // "CHECK (singleton = 1)" is 21 characters. Deleting the space before the parenthesis is
  // rejected because normalization collapses whitespace but never removes it.
  respaced.replace(respaced.find("CHECK (singleton = 1)"), 21, "CHECK(singleton = 1)");
  std::string token = one_line;
  // "BETWEEN 2 AND 64" is 16 characters. Changing 64 to 65 is a real token change and must be
  // refused.
  token.replace(token.find("BETWEEN 2 AND 64"), 16, "BETWEEN 2 AND 65");
  std::string padded(kManifestTable.create_sql);
  // 4100 spaces push the stored text past 4096 characters. Normalized, it would equal the accepted
  // one-line form, so its rejection shows that the length limit applies to the raw stored text.
  padded.insert(padded.find(" STRICT"), 4100, ' ');

  // The `substr` in the CRLF-adjacent case drops the trailing " STRICT" (7 characters) and rejoins
  // it after two newlines.
  const Case cases[] = {
      {"multi-line", std::string(kManifestTable.create_sql), true},
      {"one line", one_line, true},
      {"tabs", tabs, true},
      {"CR LF", crlf, true},
      {"trailing newline before STRICT", one_line.substr(0, one_line.size() - 7) + "\n\nSTRICT", true},
      {"no space before paren", respaced, false},
      {"one token changed", token, false},
      {"longer than 4096 characters", padded, false},
  };
  // Each case starts from an empty database, creates the table from the case's text, and compares
  // SQLite's stored text against the canonical text.
  for (const Case& c : cases) {
    reset();
    exec(c.sql);
    Status status = check_table_definition_sql(db(), "quorvel_manifest", kManifestTable.create_sql);
    if (c.accepted) {
      EXPECT_TRUE(is_ok(status)) << c.label;
    } else {
      EXPECT_TRUE(fails_with(status, ErrorKind::DataCorruption,
                           "manifest table quorvel_manifest has incompatible schema SQL"))
          << c.label;
    }
  }
}

TEST_F(SchemaStructureTest, DefinitionOfAMissingTableIsAFailedRead) {
  // No table was created, so there is no stored text to read. That read failure is reported as
  // corruption.
  Status status = check_table_definition_sql(db(), "quorvel_manifest", kManifestTable.create_sql);
  EXPECT_TRUE(fails_with(status, ErrorKind::DataCorruption, "failed to read manifest table SQL"));
}

TEST_F(SchemaStructureTest, ColumnCheckRefusals) {
  struct Case {
    const char* label;
    std::string sql;  // creates quorvel_manifest or quorvel_metadata
    // Held by reference to the static table forms, which outlive the `cases` array.
    const ManifestTableForm& form;
    std::string message;
  };
  const Case cases[] = {
      {"added column",
       "CREATE TABLE quorvel_manifest (singleton INTEGER PRIMARY KEY, shard_count INTEGER NOT NULL, "
       "extra INTEGER) STRICT",
       kManifestTable, "manifest table quorvel_manifest has an incompatible definition"},
      {"missing NOT NULL",
       "CREATE TABLE quorvel_manifest (singleton INTEGER PRIMARY KEY, shard_count INTEGER) STRICT",
       kManifestTable, "manifest table quorvel_manifest has an incompatible definition"},
      {"a default value",
       "CREATE TABLE quorvel_manifest (singleton INTEGER PRIMARY KEY, shard_count INTEGER NOT NULL "
       "DEFAULT 2) STRICT",
       kManifestTable, "manifest table quorvel_manifest has an incompatible definition"},
      {"another type",
       "CREATE TABLE quorvel_manifest (singleton INTEGER PRIMARY KEY, shard_count TEXT NOT NULL) STRICT",
       kManifestTable, "manifest table quorvel_manifest has an incompatible definition"},
      {"not STRICT",
       "CREATE TABLE quorvel_manifest (singleton INTEGER PRIMARY KEY, shard_count INTEGER NOT NULL)",
       kManifestTable, "manifest table quorvel_manifest has incompatible table flags"},
      // STRICT makes the TEXT primary key NOT NULL, so the columns already differ.
      {"version-1 table created STRICT",
       "CREATE TABLE quorvel_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT",
       kLegacyMetadataTable, "manifest table quorvel_metadata has an incompatible definition"},
      {"missing table", "", kManifestTable,
       "manifest table quorvel_manifest has an incompatible definition"},
  };
  // An empty `sql` creates nothing. A missing table is then reported with the same message as a
  // wrong column list.
  for (const Case& c : cases) {
    reset();
    if (!c.sql.empty()) exec(c.sql);
    EXPECT_TRUE(fails_with(check_table_columns(db(), c.form.name, c.form.columns, c.form.strict),
                         ErrorKind::DataCorruption, c.message))
        << c.label;
  }
  // A table name that matches no known form is a caller error, so it is reported as Internal
  // rather than DataCorruption.
  EXPECT_TRUE(fails_with(check_table_columns(db(), "quorvel_schema_catalog_v5", kManifestTable.columns, true),
                       ErrorKind::Internal, "attempted to validate an unknown manifest table"));
}

TEST_F(SchemaStructureTest, EveryTableFormPassesBothChecksAsWritten) {
  // Covers the current forms, the older forms, and the fence table at both ends of its version
  // range, 2 and 12.
  const ManifestTableForm* forms[] = {
      &kManifestTable, &kRoutingTable, &kPhysicalShardsTable, &kVirtualBucketsTable,
      &kLogicalDatabasesTable, &kSchemaCatalogTable, &kTablesTable, &kShardLayoutTable,
      &kSchemaMigrationsTable, &kIntegrityTable, &kGeneratedIdsTable, &kAllocationOwnersTable,
      &kTableProvisioningTable, &kProvisioningDeclarationsTable, &kHiloLeasesTable,
      &kGeneratedTableDdlTable, &kLegacyMetadataTable, &kSchemaCatalogV4Table,
      &kGeneratedIdsV9Table, &kAllocationOwnersV9Table, &downgrade_fence_table(2),
      &downgrade_fence_table(12)};
  // Each form is created from its own `create_sql` on an empty database, and
  // `check_manifest_table` must pass both the column check and the text check.
  for (const ManifestTableForm* form : forms) {
    reset();
    exec(form->create_sql);
    EXPECT_TRUE(is_ok(check_manifest_table(db(), *form))) << form->create_sql;
  }
}

TEST_F(SchemaStructureTest, LegacyRows) {
  struct Case {
    std::string rows;  // VALUES list for (key, value)
    ErrorKind kind;
    std::string message;
  };
  // A single message covers a missing key, an extra key and a misspelled key.
  const std::string bad = "legacy manifest has incomplete or unexpected metadata";
  // A leading zero (`08`) and a plus sign (`+4`) parse but are not canonical. `70000`, an empty
  // value and `-4` do not parse. 1 and 65 parse but fall outside 2 to 64.
  const Case cases[] = {
      {"('schema_version', '2'), ('shard_count', '4')", ErrorKind::DataCorruption,
       "legacy manifest has an invalid schema-version value"},
      {"('schema_version', '1'), ('shard_count', '08')", ErrorKind::DataCorruption,
       "legacy manifest shard count is not canonically encoded"},
      {"('schema_version', '1'), ('shard_count', '+4')", ErrorKind::DataCorruption,
       "legacy manifest shard count is not canonically encoded"},
      {"('schema_version', '1'), ('shard_count', '70000')", ErrorKind::DataCorruption,
       "manifest has an invalid shard count"},
      {"('schema_version', '1'), ('shard_count', '')", ErrorKind::DataCorruption,
       "manifest has an invalid shard count"},
      {"('schema_version', '1'), ('shard_count', '-4')", ErrorKind::DataCorruption,
       "manifest has an invalid shard count"},
      {"('schema_version', '1'), ('shard_count', '1')", ErrorKind::DataCorruption,
       "manifest shard count 1 is outside the supported range"},
      {"('schema_version', '1'), ('shard_count', '65')", ErrorKind::DataCorruption,
       "manifest shard count 65 is outside the supported range"},
      {"('schema_version', '1')", ErrorKind::DataCorruption, bad},
      {"('schema_version', '1'), ('shard_count', '4'), ('sharding', 'x')", ErrorKind::DataCorruption, bad},
      {"('schema_version', '1'), ('shard_count', '4'), ('zzz', 'x')", ErrorKind::DataCorruption, bad},
      {"('schema', '1'), ('shard_count', '4')", ErrorKind::DataCorruption, bad},
  };
  for (const Case& c : cases) {
    reset();
    exec(std::string(kLegacyMetadataTable.create_sql) + "; INSERT INTO quorvel_metadata VALUES " + c.rows);
    EXPECT_TRUE(fails_with(read_legacy_manifest_metadata(db()), c.kind, c.message)) << c.rows;
  }

  // Rechecks the overflow case to show that the parse error is kept as the error's source, with
  // its display text.
  reset();
  exec(std::string(kLegacyMetadataTable.create_sql) +
       "; INSERT INTO quorvel_metadata VALUES ('schema_version', '1'), ('shard_count', '70000')");
  Result<LegacyManifestMetadata> parse_failure = read_legacy_manifest_metadata(db());
  ASSERT_FALSE(parse_failure.ok());
  ASSERT_NE(parse_failure.error().source(), nullptr);
  EXPECT_EQ(parse_failure.error().source()->display(), "number too large to fit in target type");

  // An empty version-1 table is not an error. It is reported as `rows_present == false`, leaving
  // the decision to the caller.
  reset();
  exec(kLegacyMetadataTable.create_sql);
  Result<LegacyManifestMetadata> empty = read_legacy_manifest_metadata(db());
  ASSERT_TRUE(is_ok(empty));
  EXPECT_FALSE(empty->rows_present);

  // A legacy database built with four shards reads back as present, with `shard_count` equal to 4.
  reset();
  build_legacy(4);
  Result<LegacyManifestMetadata> legacy = read_legacy_manifest_metadata(db());
  ASSERT_TRUE(is_ok(legacy));
  EXPECT_TRUE(legacy->rows_present);
  EXPECT_EQ(legacy->shard_count, 4);
}

TEST_F(SchemaStructureTest, ReadFailuresFollowTheReadFailureRule) {
  // No quorvel_metadata table: the prepare fails as engine SQL and reads as corruption.
  EXPECT_TRUE(fails_with(read_legacy_manifest_metadata(db()), ErrorKind::DataCorruption,
                       "failed to read legacy manifest metadata"));
  // The table is not STRICT, so a blob can be stored as the value. Reading a blob where text is
  // expected takes the same read-failure path.
  exec("CREATE TABLE quorvel_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO quorvel_metadata VALUES ('schema_version', X'31')");
  EXPECT_TRUE(fails_with(read_legacy_manifest_metadata(db()), ErrorKind::DataCorruption,
                       "failed to read legacy manifest metadata"));
}

}  // namespace
}  // namespace quorvel
