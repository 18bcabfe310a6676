/*
 * Tests the row-access layer under the manifest readers, using untyped tables on an in-memory
 * connection so any storage class can be stored. read_manifest_rows runs a query and decodes each
 * row with the decoder it is given. ManifestRowStep does the same one row at a time.
 * collect_manifest_rows gathers a prepared statement's rows. run_single_row_query yields at most
 * one decoded value. A read failure is DataCorruption, with the caller's context as its diagnostic
 * and the access layer's text kept as its source. A wrong parameter count is Internal instead.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"
#include "sqlite/sqlite_connection.h"
#include "support/plain_connection.h"

namespace quorvel {
namespace {

class ManifestRows : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test gets its own empty in-memory database.
  SqliteConnection& db() { return db_; }
  void exec(std::string_view sql) {
    Status status = db_.execute_batch(sql);
    ASSERT_TRUE(status.ok()) << status.error().diagnostic();
  }
  // The access-layer text of a failed read, as carried in the source.
  template <typename T>
  static std::string source_text(const Result<T>& result) {
    // Returns an empty string when there is no failure or no source, so a comparison with an
    // expected text simply fails.
    if (result.ok() || result.error().source() == nullptr) return "";
    return result.error().source()->display();
  }

  SqliteConnection db_ = test_support::open_plain_connection(":memory:");
};

// The error texts name each column by its position and name in this list.
constexpr const char* kBridgeSelect =
    "SELECT singleton, logical_id, logical_digest_version, source_dialect, translation_version, source_sql, "
    "physical_migration_id, physical_sql, database_id, table_name, generated_column, generated_policy, "
    "generated_encoding_version, lifecycle_state, provisioning_id, provisioning_schema_digest, table_id "
    "FROM bridge ORDER BY singleton LIMIT 3";

// The decoder checks storage classes, not ranges, so 9 and -4 pass. NULL in provisioning_id or
// table_id comes back as absent.
TEST_F(ManifestRows, OptionalColumnsDecodeNullAsAbsent) {
  exec("CREATE TABLE bridge (singleton, logical_id, logical_digest_version, source_dialect, translation_version, "
       "source_sql, physical_migration_id, physical_sql, database_id, table_name, generated_column, "
       "generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
       "provisioning_schema_digest, table_id)");
  exec("INSERT INTO bridge VALUES (1, zeroblob(32), 1, 9, 1, 'CREATE TABLE t (id)', zeroblob(32), "
       "'CREATE TABLE t (id)', -4, 't', 'id', 1, 1, 1, NULL, NULL, NULL)");
  Result<std::vector<GeneratedTableDdlRow>> rows =
      read_manifest_rows(db(), kBridgeSelect, decode_generated_table_ddl_row, "failed to read generated-table DDL bridge");
  ASSERT_TRUE(rows.ok()) << rows.error().diagnostic();
  ASSERT_EQ(rows->size(), 1u);
  const GeneratedTableDdlRow& row = rows->front();
  EXPECT_EQ(row.source_dialect, 9);  // out of range, but of the right class
  EXPECT_EQ(row.database_id, -4);
  EXPECT_EQ(row.logical_id.size(), 32u);
  EXPECT_FALSE(row.provisioning_id.has_value());
  EXPECT_FALSE(row.table_id.has_value());

  // logical_id is required, so NULL there fails the whole read, with the context string as the
  // diagnostic.
  exec("UPDATE bridge SET logical_id = NULL");
  rows = read_manifest_rows(db(), kBridgeSelect, decode_generated_table_ddl_row, "failed to read generated-table DDL bridge");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(rows.error().diagnostic(), "failed to read generated-table DDL bridge");
  EXPECT_EQ(source_text(rows), "Invalid column type Null at index: 1, name: logical_id");
}

// NULL is accepted in the shard-key and generated-column fields but refused in generated_policy.
// Untyped columns apply no conversion, so text '1' for an integer column, a real for an integer,
// and a blob or integer for a text column are each refused. Text holding the byte 0xff fails UTF-8
// decoding.
TEST_F(ManifestRows, EachColumnReadChecksItsStorageClass) {
  exec("CREATE TABLE d (ordinal, database_id, table_name, placement, shard_key_column, shard_key_type, "
       "generated_policy, generated_column, generated_encoding_version)");
  constexpr const char* select =
      "SELECT ordinal, database_id, table_name, placement, shard_key_column, shard_key_type, generated_policy, "
      "generated_column, generated_encoding_version FROM d ORDER BY ordinal";
  struct Case {
    const char* values;
    const char* access_text;  // empty: decodes
  };
  const Case cases[] = {
      {"(0, 1, 't', 2, NULL, NULL, 0, NULL, NULL)", ""},
      {"(0, 1, 't', 1, 'k', 1, 1, 'k', 1)", ""},
      {"(0, 1, 't', 2, NULL, NULL, NULL, NULL, NULL)", "Invalid column type Null at index: 6, name: generated_policy"},
      {"(0, 1, 't', 2, NULL, NULL, 0.5, NULL, NULL)", "Invalid column type Real at index: 6, name: generated_policy"},
      {"(0, 1, x'74', 2, NULL, NULL, 0, NULL, NULL)", "Invalid column type Blob at index: 2, name: table_name"},
      {"(0, 1, 't', 2, 7, NULL, 0, NULL, NULL)", "Invalid column type Integer at index: 4, name: shard_key_column"},
      {"(0, '1', 't', 2, NULL, NULL, 0, NULL, NULL)", "Invalid column type Text at index: 1, name: database_id"},
      {"(0, 1, CAST(x'ff' AS TEXT), 2, NULL, NULL, 0, NULL, NULL)",
       "invalid utf-8 sequence of 1 bytes from index 0 at index 2"},
  };
  for (const Case& c : cases) {
    // Clearing the table first leaves exactly one row for each case.
    exec("DELETE FROM d");
    exec(std::string("INSERT INTO d VALUES ") + c.values);
    Result<std::vector<ProvisioningDeclarationRow>> rows =
        read_manifest_rows(db(), select, decode_provisioning_declaration_row, "context");
    if (*c.access_text == '\0') {
      EXPECT_TRUE(rows.ok()) << c.values;
      continue;
    }
    ASSERT_FALSE(rows.ok()) << c.values;
    EXPECT_EQ(rows.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(source_text(rows), c.access_text);
  }
}

// Rows 0 and 1 decode and row 2 holds 'x'. The step then returns nothing and records the failure,
// and later calls never reach row 3. After a rewind, collecting returns the failure rather than
// the two good rows. An empty table yields an empty vector, not an error.
TEST_F(ManifestRows, CollectionReturnsTheFailureNotTheRowsBeforeIt) {
  exec("CREATE TABLE b (bucket_id, physical_shard_id)");
  exec("INSERT INTO b VALUES (0, 0), (1, 0), (2, 'x'), (3, 0)");
  Result<SqliteStatement> statement = db().prepare("SELECT bucket_id, physical_shard_id FROM b ORDER BY bucket_id");
  ASSERT_TRUE(statement.ok());
  ManifestRowStep<VirtualBucketRow> step(*statement, decode_virtual_bucket_row);
  EXPECT_TRUE(step.next().has_value());
  EXPECT_TRUE(step.next().has_value());
  EXPECT_FALSE(step.next().has_value());
  ASSERT_TRUE(step.failure().has_value());
  EXPECT_FALSE(step.next().has_value());  // nothing further is read

  statement->rewind();
  Result<std::vector<VirtualBucketRow>> rows = collect_manifest_rows(*statement, decode_virtual_bucket_row);
  EXPECT_FALSE(rows.ok());

  exec("DELETE FROM b");
  rows = read_manifest_rows(db(), "SELECT bucket_id, physical_shard_id FROM b", decode_virtual_bucket_row, "context");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_F(ManifestRows, TableCatalogRowWithoutGeneratedIdsRow) {
  exec("CREATE TABLE t (table_id, database_id, table_name, placement, shard_key_column, shard_key_type)");
  exec("CREATE TABLE g (table_id, policy, generated_column, encoding_version)");
  exec("INSERT INTO t VALUES (1, 1, 'a', 2, NULL, NULL)");
  // With no matching row in g, the LEFT JOIN gives NULL for all three generated-ID fields, and the
  // decoder accepts them as absent.
  Result<std::vector<TableCatalogRow>> rows = read_manifest_rows(
      db(),
      "SELECT t.table_id, t.database_id, t.table_name, t.placement, t.shard_key_column, t.shard_key_type, "
      "g.policy, g.generated_column, g.encoding_version FROM t LEFT JOIN g ON g.table_id = t.table_id",
      decode_table_catalog_row, "context");
  ASSERT_TRUE(rows.ok()) << rows.error().diagnostic();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE(rows->front().policy.has_value());
  EXPECT_FALSE(rows->front().generated_column.has_value());
  EXPECT_FALSE(rows->front().encoding_version.has_value());
}

TEST_F(ManifestRows, SingleRowQueryOutcomes) {
  exec("CREATE TABLE j (id BLOB, name TEXT)");
  exec("INSERT INTO j VALUES (x'0102', 'a'), (x'', 'empty')");
  Result<SqliteStatement> by_id = db().prepare("SELECT name FROM j WHERE id = ?1");
  ASSERT_TRUE(by_id.ok());

  const std::uint8_t id[] = {1, 2};
  const SqliteBinding found_id[] = {SqliteBlobRef{id}};
  // The outcomes are a match ("a"), a match on an empty blob, no match (ok but empty), and no
  // bindings for one parameter, which is Internal with the driver's count message.
  Result<std::optional<std::string>> found = run_single_row_query(*by_id, found_id, decode_text_column);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::optional<std::string>("a"));

  // An empty blob binds as a zero-length blob, never as NULL.
  const SqliteBinding empty_id[] = {SqliteBlobRef{}};
  found = run_single_row_query(*by_id, empty_id, decode_text_column);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::optional<std::string>("empty"));

  const std::uint8_t other[] = {9};
  const SqliteBinding missing_id[] = {SqliteBlobRef{other}};
  found = run_single_row_query(*by_id, missing_id, decode_text_column);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());

  found = run_single_row_query(*by_id, {}, decode_text_column);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(found.error().diagnostic(), "Wrong number of parameters passed to query. Got 0, needed 1");

  // j holds rows, so EXISTS is true. k is created empty just before it is queried, so EXISTS is
  // false.
  for (auto [table, expected] : {std::pair{"j", true}, std::pair{"k", false}}) {
    if (!expected) exec("CREATE TABLE k (x)");
    Result<std::optional<bool>> exists =
        run_single_row_query(db(), std::string("SELECT EXISTS(SELECT 1 FROM ") + table + ")", {}, decode_boolean_column);
    ASSERT_TRUE(exists.ok());
    EXPECT_EQ(*exists, std::optional<bool>(expected)) << table;
  }

  // A text value given to the integer decoder is DataCorruption, not an empty result.
  Result<std::optional<std::int64_t>> mistyped =
      run_single_row_query(db(), "SELECT name FROM j WHERE name = 'a'", {}, decode_integer_column);
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error().kind(), ErrorKind::DataCorruption);
}

}  // namespace
}  // namespace quorvel
