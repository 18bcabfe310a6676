/*
 * Checks how a ready shard file's identity is verified. stamped_file builds a SQLite file at shard
 * 3's path with a chosen application id, user_version and metadata-table SQL. verify opens that
 * file and runs verify_ready_shard against shard 3, generation 5 and kLayout's id. Table-driven
 * cases each change one input and expect either acceptance or one exact DataCorruption or
 * FailedPrecondition message. The last test reads raw rows from a non-STRICT table to show that a
 * mistyped layout_id comes back as DataCorruption.
 */
#include <gtest/gtest.h>

#include "shard_files_fixture.h"
#include "storage/shard_files.h"
#include "storage/shard_metadata.h"

namespace quorvel {
namespace {

using test_support::run_sql;
using test_support::expect_error;
using test_support::TempDir;
using test_support::test_layout;

// Every verification compares against this layout's id; the canonical case passes, so the id
// stamped into the singleton row must equal it.
const ShardLayout kLayout = test_layout(ShardLayoutState::Ready);

// A hand-stamped shard file: identity pragmas, WAL, and `metadata_sql` for the table.
std::filesystem::path stamped_file(const TempDir& root, std::string_view metadata_sql, std::string_view extra_sql = "",
                                   std::int64_t application_id = kShardApplicationId, std::int64_t generation = 5) {
  const auto path = root / "0003.sqlite";
  // Loop cases share one TempDir, so the previous case's file is deleted before the next one is
  // built.
  std::filesystem::remove(path);
  std::string sql = "PRAGMA journal_mode=WAL; PRAGMA application_id=" + std::to_string(application_id) +
                    "; PRAGMA user_version=" + std::to_string(generation) + "; ";
  sql += metadata_sql;
  // The singleton row carries shard id 3, matching verify's default shard; the extra SQL runs
  // after it so a case can delete or rewrite this row.
  sql += "; INSERT INTO quorvel_shard_metadata VALUES (1, x'07070707070707070707070707070707', 3); ";
  sql += extra_sql;
  run_sql(path, sql);
  return path;
}

// A failure to open returns before verification; the defaults match what stamped_file writes, so
// an unchanged file verifies.
Status verify(const std::filesystem::path& path, std::uint16_t shard = 3, std::int64_t generation = 5) {
  Result<SqliteConnection> connection = open_shard_connection(path);
  if (!connection.ok()) return std::move(connection).error();
  return verify_ready_shard(*connection, path, shard, generation, kLayout.layout_id, kShardApplicationId);
}

TEST(ShardMetadata, CanonicalTableIsAcceptedInsideAndAfterItsStampingTransaction) {
  TempDir root;
  const auto path = stamped_file(root, kShardMetadataCreateSql);
  // Pins the exact length of the canonical definition, so any edit to its text shows up here
  // beside the acceptance checks.
  EXPECT_EQ(kShardMetadataCreateSql.size(), 266u);
  Status verified = verify(path);
  EXPECT_TRUE(verified.ok()) << verified.error().debug();
  Result<SqliteConnection> connection = open_shard_connection(path);
  // The table check must also accept the file while this connection holds an open write
  // transaction.
  ASSERT_TRUE(connection->execute_batch("BEGIN IMMEDIATE").ok());
  EXPECT_TRUE(check_shard_metadata_table(*connection, 3, kLayout.layout_id).ok());
}

TEST(ShardMetadata, DefinitionMismatches) {
  // The same columns and constraints, written with tabs, blank lines, extra spaces and a CRLF;
  // differences in whitespace alone are accepted.
  const std::string reindented =
      "CREATE TABLE quorvel_shard_metadata (\tsingleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n\n"
      "  layout_id BLOB NOT NULL   CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),\r\n"
      "shard_id INTEGER NOT NULL CHECK (shard_id BETWEEN 0 AND 63)\n) STRICT";
  std::string lower_case(kShardMetadataCreateSql);
  // Only one type keyword is lower-cased, yet the definition is refused, so keyword letter case
  // counts where whitespace does not.
  lower_case.replace(lower_case.find("INTEGER"), 7, "integer");
  struct Case {
    const char* label;
    std::string metadata_sql;
    std::string extra_sql;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"reindented", reindented, "", ""},
      {"lower-case type", lower_case, "", "shard metadata table has an incompatible schema"},
      {"trigger of the same name", std::string(kShardMetadataCreateSql),
       "CREATE TRIGGER QUORVEL_shard_metadata AFTER INSERT ON quorvel_shard_metadata BEGIN SELECT 1; END",
       "shard metadata table has an incompatible schema"},
      {"other letter case", "CREATE TABLE QUORVEL_SHARD_METADATA (singleton INTEGER PRIMARY KEY, layout_id BLOB, shard_id INTEGER)",
       "", "shard metadata table has an incompatible schema"},
      {"empty table", std::string(kShardMetadataCreateSql), "DELETE FROM quorvel_shard_metadata",
       "shard metadata must contain exactly its singleton row"},
      {"other layout", std::string(kShardMetadataCreateSql),
       "UPDATE quorvel_shard_metadata SET layout_id = x'08070707070707070707070707070707'",
       "shard belongs to a different Quorvel layout"},
      {"copied from shard 2", std::string(kShardMetadataCreateSql), "UPDATE quorvel_shard_metadata SET shard_id = 2",
       "shard metadata identifies physical shard 2, expected 3"},
  };
  TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = stamped_file(root, c.metadata_sql, c.extra_sql);
    Status verified = verify(path);
    if (c.message.empty()) {
      EXPECT_TRUE(verified.ok()) << verified.error().debug();
    } else {
      expect_error(verified, ErrorKind::DataCorruption, c.message);
    }
  }
}

TEST(ShardMetadata, IdentityAndGenerationOfAReadyShard) {
  struct Case {
    std::int64_t application_id;
    std::int64_t stored_generation;
    ErrorKind kind;
    const char* message;
  };
  // Application id 0 reads as a ready shard that was never stamped, and any other wrong id as a
  // foreign file; a stored generation below the expected 5 is corruption, and one above it is
  // refused as written by a newer schema.
  const Case cases[] = {
      {0, 5, ErrorKind::DataCorruption, "ready shard 3 is missing its Quorvel application ID"},
      {1, 5, ErrorKind::FailedPrecondition, "shard 3 has foreign application identifier 0x00000001"},
      {kShardApplicationId, 4, ErrorKind::DataCorruption, "shard 3 schema generation does not match its catalog"},
      {kShardApplicationId, 6, ErrorKind::FailedPrecondition, "shard 3 was written by a newer schema generation"},
  };
  TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto path = stamped_file(root, kShardMetadataCreateSql, "", c.application_id, c.stored_generation);
    expect_error(verify(path), c.kind, c.message);
  }
}

TEST(ShardMetadata, LayoutIdStoredAsTextIsARefusedRead) {
  TempDir root;
  const auto path = root / "0003.sqlite";
  // Without STRICT a TEXT value can stand in the blob column.
  run_sql(path,
          "PRAGMA journal_mode=WAL; CREATE TABLE quorvel_shard_metadata (singleton INTEGER PRIMARY KEY, "
          "layout_id, shard_id); INSERT INTO quorvel_shard_metadata VALUES (1, 'abc', 3)");
  // A plain connection runs no shard check at open, so the row reader itself meets the TEXT value.
  SqliteConnection connection = test_support::open_plain_connection(path);
  Result<SqliteStatement> statement =
      connection.prepare("SELECT singleton, layout_id, shard_id FROM quorvel_shard_metadata");
  ASSERT_TRUE(statement.ok());
  Result<std::vector<ShardMetadataRow>> rows = read_shard_metadata_rows(*statement);
  ASSERT_FALSE(rows.ok());
  // shard_read_error wraps the reader's failure under the given context and classifies it as
  // DataCorruption.
  EXPECT_EQ(shard_read_error(rows.error(), "failed to read shard metadata").kind(), ErrorKind::DataCorruption);
}

}  // namespace
}  // namespace quorvel
