/*
 * Checks the shard application-schema fingerprint against a digest rebuilt here byte by byte, so
 * any change to the layout of the hashed stream fails a test. The local helpers write
 * little-endian integers and length-prefixed text into a Blake3Hasher. They follow a fixed order:
 * domain, a 32-bit 1, the generation, one tagged record per schema row, then an end byte.
 * FingerprintTest creates a fresh SQLite file for each call, runs the setup SQL on it and
 * fingerprints it at a chosen generation. The tests cover the empty schema, which rows are
 * skipped, which reserved names are refused, and comparison against a trusted digest.
 */
#include <gtest/gtest.h>

#include "common/domains.h"
#include "shard_files_fixture.h"
#include "storage/schema_fingerprint.h"
#include "storage/shard_metadata.h"

namespace quorvel {
namespace {

using test_support::expect_error;
using test_support::TempDir;

// Writes the low sizeof(Int) bytes of value lowest byte first, so the digest does not depend on
// host byte order; for example a std::uint32_t of 1 becomes the bytes 01 00 00 00.
template <typename Int>
void absorb_le(Blake3Hasher& hasher, Int value) {
  std::uint8_t bytes[sizeof(Int)];
  for (std::size_t i = 0; i < sizeof(Int); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// Prefixes the text with its byte length as eight little-endian bytes, so adjacent fields cannot
// run together: "ab" then "c" hashes differently from "a" then "bc".
void absorb_text(Blake3Hasher& hasher, std::string_view text) {
  absorb_le<std::uint64_t>(hasher, text.size());
  hasher.update(text);
}

// Mirrors the four sqlite_schema columns of one row, in the order the expected stream hashes them.
struct SchemaRow {
  std::string_view type, name, tbl_name, sql;
};

// The stream written out by hand: header, generation, rows, end byte.
Digest expected_fingerprint(std::uint64_t generation, std::initializer_list<SchemaRow> rows) {
  Blake3Hasher hasher;
  hasher.update_domain(domains::kShardApplicationSchemaV1);
  absorb_le<std::uint32_t>(hasher, 1);
  absorb_le<std::uint64_t>(hasher, generation);
  for (const SchemaRow& row : rows) {
    // Each row opens with a 1 byte and the stream closes with a 0 byte, so no row count is written
    // up front.
    absorb_le<std::uint8_t>(hasher, 1);
    absorb_text(hasher, row.type);
    absorb_text(hasher, row.name);
    absorb_text(hasher, row.tbl_name);
    // In every expected row built here, a second 1 byte comes before the sql text.
    absorb_le<std::uint8_t>(hasher, 1);
    absorb_text(hasher, row.sql);
  }
  absorb_le<std::uint8_t>(hasher, 0);
  return hasher.finalize();
}

// Each call gets its own numbered file, so the cases in one test never see each other's schema.
class FingerprintTest : public ::testing::Test {
 protected:
  // The result is whatever compute_shard_application_schema_fingerprint returns, errors included,
  // so tests can check both digests and refusals.
  Result<ApplicationSchemaFingerprint> fingerprint(std::string_view sql, std::uint64_t generation = 4) {
    const auto path = dir_ / ("shard-" + std::to_string(counter_++) + ".sqlite");
    test_support::run_sql(path, sql);
    SqliteConnection connection = test_support::open_plain_connection(path);
    return compute_shard_application_schema_fingerprint(connection, generation);
  }
  TempDir dir_;
  int counter_ = 0;
};

TEST_F(FingerprintTest, EmptySchemaHashesHeaderGenerationAndEnd) {
  // 2147483647 is the largest value a signed 32-bit user_version can hold, so it is the highest
  // generation expected to pass.
  for (std::uint64_t generation : {0u, 4u, 5u, 2147483647u}) {
    Result<ApplicationSchemaFingerprint> empty = fingerprint("PRAGMA user_version=0", generation);
    ASSERT_TRUE(empty.ok()) << empty.error().debug();
    EXPECT_EQ(*empty, expected_fingerprint(generation, {}));
  }
  // The generation is hashed, so two empty schemas fingerprinted at 4 and at 5 must differ.
  EXPECT_NE(*fingerprint("", 4), *fingerprint("", 5));
  // One past the signed 32-bit maximum is refused rather than hashed.
  expect_error(fingerprint("", 2147483648u), ErrorKind::FailedPrecondition,
                      "catalog schema generation does not fit SQLite user_version");
}

TEST_F(FingerprintTest, HashesApplicationRowsAndSkipsSqliteAndMetadataRows) {
  // AUTOINCREMENT makes SQLite create sqlite_sequence and UNIQUE makes it create an automatic
  // index; neither may appear in the digest.
  const std::string table = "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT UNIQUE)";
  const std::string view = "CREATE VIEW w AS SELECT v FROM t";
  // The autoindex of v, sqlite_sequence and the canonical metadata table leave no trace.
  Result<ApplicationSchemaFingerprint> computed =
      fingerprint(table + "; " + view + "; INSERT INTO t(v) VALUES ('a'); " + std::string(kShardMetadataCreateSql));
  ASSERT_TRUE(computed.ok()) << computed.error().debug();
  // The expected rows list the table before the view, the order they were created in, each with
  // its CREATE text exactly as written.
  EXPECT_EQ(*computed, expected_fingerprint(4, {{"table", "t", "t", table}, {"view", "w", "w", view}}));

  // Only the whitespace differs from kShardMetadataCreateSql, yet the table is still skipped
  // rather than refused.
  const std::string reformatted =
      "CREATE TABLE quorvel_shard_metadata (  singleton INTEGER PRIMARY KEY CHECK (singleton = 1), layout_id BLOB "
      "NOT NULL CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),\n\tshard_id INTEGER NOT NULL "
      "CHECK (shard_id BETWEEN 0 AND 63) ) STRICT";
  Result<ApplicationSchemaFingerprint> with_reformatted = fingerprint(table + "; " + reformatted);
  ASSERT_TRUE(with_reformatted.ok()) << with_reformatted.error().debug();
  EXPECT_EQ(*with_reformatted, expected_fingerprint(4, {{"table", "t", "t", table}}));
}

TEST_F(FingerprintTest, ReservedObjectsAreRefused) {
  std::string changed_case(kShardMetadataCreateSql);
  // Lowercasing only the STRICT keyword is enough to make the metadata table count as unexpected,
  // unlike the whitespace change in the previous test.
  changed_case.replace(changed_case.find("STRICT"), 6, "strict");
  // The other cases add an index on the metadata table, a mixed-case name starting with quorvel,
  // and the bare name quorvel; all give the same DataCorruption diagnostic.
  for (const std::string& sql :
       {changed_case, std::string(kShardMetadataCreateSql) + "; CREATE INDEX i ON quorvel_shard_metadata(shard_id)",
        std::string("CREATE TABLE Quorvel_Log(a)"), std::string("CREATE TABLE quorvel(a)")}) {
    SCOPED_TRACE(sql);
    expect_error(fingerprint(sql), ErrorKind::DataCorruption,
                        "shard application schema contains an unexpected reserved object");
  }
}

TEST_F(FingerprintTest, TrustedComparison) {
  const auto path = dir_ / "trusted.sqlite";
  test_support::run_sql(path, "CREATE TABLE t(a)");
  SqliteConnection connection = test_support::open_plain_connection(path);
  // The trusted digest is built at generation 3, so checking the same schema at generation 4 must
  // fail.
  const Digest trusted = expected_fingerprint(3, {{"table", "t", "t", "CREATE TABLE t(a)"}});
  EXPECT_TRUE(check_trusted_fingerprint(connection, 3, trusted).ok());
  expect_error(check_trusted_fingerprint(connection, 4, trusted), ErrorKind::DataCorruption,
                      "shard application schema does not match its trusted fingerprint");
}

}  // namespace
}  // namespace quorvel
