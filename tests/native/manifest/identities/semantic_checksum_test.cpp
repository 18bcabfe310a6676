// The manifest semantic checksum: recomputed against an independent byte stream built here
// from the format's record lists, stored by the refresh, and refused once any covered value
// or the stored digest changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/blake3.h"
#include "manifest/validation_fixture.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;
using test_support::ValidationFixture;

// One covered table as the format lists it: name, columns, ordering key.
struct Record {
  std::string table;
  std::vector<std::string> columns;
  // This text is pasted verbatim after ORDER BY, so it may name several columns, as kDeclarations
  // does.
  std::string order_by;
};

// Each record fixes the column order written to the stream, and only the listed columns are ever
// read.
const Record kManifest{"quorvel_manifest", {"singleton", "shard_count"}, "singleton"};
// The metadata rows are ordered by rowid because none of its listed columns serves as a key.
const Record kMetadata{"quorvel_metadata", {"requires_manifest_version"}, "rowid"};
const Record kRouting{"quorvel_routing",
                      {"singleton", "hash_version", "key_encoding_version", "bucket_algorithm_version",
                       "virtual_bucket_count", "map_generation"},
                      "singleton"};
const Record kShards{"quorvel_physical_shards", {"shard_id", "lifecycle_state"}, "shard_id"};
const Record kBuckets{"quorvel_virtual_buckets", {"bucket_id", "physical_shard_id"}, "bucket_id"};
const Record kDatabases{"quorvel_logical_databases", {"database_id", "database_name"}, "database_id"};
const Record kCatalog{"quorvel_schema_catalog",
                      {"singleton", "identifier_encoding_version", "schema_generation", "default_database_id"},
                      "singleton"};
const Record kTables{"quorvel_tables",
                     {"table_id", "database_id", "table_name", "placement", "shard_key_column", "shard_key_type"},
                     "table_id"};
const Record kLayout{"quorvel_shard_layout",
                     {"singleton", "layout_id", "shard_application_id", "shard_metadata_version", "layout_state"},
                     "singleton"};
const Record kMigrations{"quorvel_schema_migrations",
                         {"target_generation", "source_generation", "migration_id", "digest_version",
                          "sql_text", "shard_count", "migration_state", "next_shard"},
                         "target_generation"};
// The list omits manifest_digest, the column that stored_digest reads, so the stored value is not
// part of its own input.
const Record kIntegrity{"quorvel_integrity",
                        {"singleton", "manifest_digest_version", "schema_digest_version", "database_state",
                         "committed_schema_digest", "target_schema_digest"},
                        "singleton"};
// The allocation owners table appears in two shapes: version 2 lists two columns, and versions 3
// onward add owner_state; kIds4 and kIds5 differ in the same way by activation_state.
const Record kOwners2{"quorvel_allocation_owners", {"owner_slot", "physical_shard_id"}, "owner_slot"};
const Record kOwners3{"quorvel_allocation_owners", {"owner_slot", "physical_shard_id", "owner_state"}, "owner_slot"};
const Record kIds4{"quorvel_generated_ids", {"table_id", "policy", "generated_column", "encoding_version"}, "table_id"};
const Record kIds5{"quorvel_generated_ids",
                   {"table_id", "policy", "generated_column", "encoding_version", "activation_state"},
                   "table_id"};
const Record kProvisioning{"quorvel_table_provisioning",
                           {"singleton", "provisioning_id", "digest_version", "schema_digest_version",
                            "committed_schema_digest", "shard_count", "declaration_count", "next_shard"},
                           "singleton"};
const Record kDeclarations{"quorvel_table_provisioning_declarations",
                           {"provisioning_singleton", "ordinal", "database_id", "table_name", "placement",
                            "shard_key_column", "shard_key_type", "generated_policy", "generated_column",
                            "generated_encoding_version"},
                           "provisioning_singleton, ordinal"};
const Record kHilo{"quorvel_hilo_leases",
                   {"table_id", "block_size", "next_sequence", "fence_token", "last_owner_id",
                    "last_first_sequence", "last_last_sequence"},
                   "table_id"};
const Record kDdl{"quorvel_generated_table_ddl",
                  {"singleton", "logical_id", "logical_digest_version", "source_dialect", "translation_version",
                   "source_sql", "physical_migration_id", "physical_sql", "database_id", "table_name",
                   "generated_column", "generated_policy", "generated_encoding_version", "lifecycle_state",
                   "provisioning_id", "provisioning_schema_digest", "table_id"},
                  "singleton"};

// The switch maps a checksum version to the tables it hashes, in stream order. Version 1 has 11
// tables. Version 2 adds owners and generated ids, for 13. Version 3 uses the wider owner and id
// shapes and adds provisioning and its declarations, for 15. Version 4 adds hilo leases, for 16.
// Any other version adds generated-table DDL, for 17.
std::vector<Record> records_of(std::uint32_t version) {
  switch (version) {
    case 1: return {kManifest, kMetadata, kRouting, kShards, kBuckets, kDatabases, kCatalog, kTables,
                    kLayout, kMigrations, kIntegrity};
    case 2: return {kManifest, kMetadata, kRouting, kShards, kOwners2, kBuckets, kDatabases, kCatalog,
                    kTables, kIds4, kLayout, kMigrations, kIntegrity};
    case 3: return {kManifest, kMetadata, kRouting, kShards, kOwners3, kBuckets, kDatabases, kCatalog,
                    kTables, kIds5, kProvisioning, kDeclarations, kLayout, kMigrations, kIntegrity};
    case 4: return {kManifest, kMetadata, kRouting, kShards, kOwners3, kBuckets, kDatabases, kCatalog,
                    kTables, kIds5, kHilo, kProvisioning, kDeclarations, kLayout, kMigrations, kIntegrity};
    // The default covers version 5, which is the highest these tests pass.
    default: return {kManifest, kMetadata, kRouting, kShards, kOwners3, kBuckets, kDatabases, kCatalog,
                     kTables, kIds5, kDdl, kHilo, kProvisioning, kDeclarations, kLayout, kMigrations,
                     kIntegrity};
  }
}

// Values are written little-endian: byte i holds bits 8i through 8i+7, so 14 becomes 0x0E followed
// by seven zero bytes, as the version-1 prefix test expects.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Each name is preceded by an 8-byte length, so adjacent names cannot run together into one
// ambiguous byte sequence.
void put_name(std::string& out, std::string_view name) {
  put_u64(out, name.size());
  out += name;
}

class ChecksumTest : public ValidationFixture {
 protected:
  // The byte stream of the format, built from this file's own record lists.
  std::string checksum_stream(std::uint32_t version) {
    std::string out = "quorvel.manifest.semantic-root.v" + std::to_string(version);
    out.push_back('\0');
    put_name(out, "application_id");
    out.push_back('\x01');
    put_u64(out, static_cast<std::uint64_t>(query_int("PRAGMA application_id")));
    put_name(out, "user_version");
    out.push_back('\x01');
    put_u64(out, static_cast<std::uint64_t>(query_int("PRAGMA user_version")));
    for (const Record& record : records_of(version)) {
      out.push_back('\x10');
      put_name(out, record.table);
      put_u64(out, record.columns.size());
      // The SELECT is assembled in the same loop that writes the column names, so the hashed
      // header and the values read share one column order.
      std::string select = "SELECT ";
      for (std::size_t i = 0; i < record.columns.size(); ++i) {
        put_name(out, record.columns[i]);
        select += (i ? ", " : "") + record.columns[i];
      }
      select += " FROM " + record.table + " ORDER BY " + record.order_by;
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db().handle(), select.c_str(), -1, &stmt, nullptr), SQLITE_OK) << select;
      // A table with no rows still emits its header and the 0x12 trailer, so emptying a table
      // changes the stream; the DELETE FROM quorvel_routing edit relies on this.
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.push_back('\x11');
        for (int c = 0; c < static_cast<int>(record.columns.size()); ++c) {
          // The value tags are 0x00 for NULL with no payload, 0x01 for an 8-byte INTEGER, 0x02 for
          // length-prefixed TEXT, and 0x03 for a length-prefixed blob in the default branch.
          switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_NULL: out.push_back('\x00'); break;
            case SQLITE_INTEGER:
              out.push_back('\x01');
              put_u64(out, static_cast<std::uint64_t>(sqlite3_column_int64(stmt, c)));
              break;
            case SQLITE_TEXT: {
              const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
              out.push_back('\x02');
              // Text is taken by its byte count from sqlite3_column_bytes, not up to a terminating
              // NUL.
              put_name(out, std::string_view(text, sqlite3_column_bytes(stmt, c)));
              break;
            }
            default: {
              const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, c));
              const int size = sqlite3_column_bytes(stmt, c);
              out.push_back('\x03');
              put_u64(out, size);
              // An empty blob can come back as a null pointer, and it then contributes only its
              // zero length, matching the 9-byte encoding that ValueEncodings expects for X''.
              out.append(blob == nullptr ? "" : std::string_view(blob, size));
            }
          }
        }
      }
      // In SQLite, finalizing a null statement is a no-op.
      sqlite3_finalize(stmt);
      out.push_back('\x12');
    }
    out.push_back('\xff');
    return out;
  }

  // The method expects one integrity row whose manifest_digest blob is exactly the size of a
  // Digest.
  Digest stored_digest() {
    Result<SqliteStatement> statement = db().prepare("SELECT manifest_digest FROM quorvel_integrity");
    EXPECT_TRUE(statement.ok() && *statement->step());
    Digest digest{};
    const auto blob = statement->column_blob(0);
    EXPECT_EQ(blob.size(), digest.size());
    std::copy(blob.begin(), blob.end(), digest.begin());
    return digest;
  }

  // One row in every table that starts empty, through the tables' own CHECKs.
  void populate_current() {
    // Foreign keys are off so the inserts are not checked against referenced rows, and BEGIN
    // IMMEDIATE takes the write lock so that refresh runs in the same transaction as the inserts.
    // randomblob values and the NULL columns put BLOB and NULL cells into the stream beside
    // INTEGER and TEXT.
    exec("PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE;"
         "INSERT INTO quorvel_logical_databases VALUES (2, 'sales');"
         "INSERT INTO quorvel_tables VALUES (5, 1, 'orders', 1, 'id', 1);"
         "INSERT INTO quorvel_generated_ids VALUES (5, 1, 'id', 1, 1);"
         "INSERT INTO quorvel_hilo_leases VALUES (5, 4096, 4097, 1, zeroblob(32), 1, 4096);"
         "INSERT INTO quorvel_schema_migrations VALUES (1, 0, randomblob(32), 1, 'CREATE TABLE t (x)', 4, 1, 0);"
         "INSERT INTO quorvel_table_provisioning VALUES (1, randomblob(32), 1, 1, randomblob(32), 4, 1, 0);"
         "INSERT INTO quorvel_table_provisioning_declarations VALUES "
         "  (1, 0, 1, 'items', 2, NULL, NULL, 0, NULL, NULL);"
         "INSERT INTO quorvel_generated_table_ddl VALUES (1, randomblob(32), 1, 1, 1, 'CREATE TABLE g (id)', "
         "  randomblob(32), 'CREATE TABLE g (id)', 1, 'g', 'id', 1, 1, 1, NULL, NULL, NULL);"
         "UPDATE quorvel_integrity SET committed_schema_digest = randomblob(32);"
         "INSERT INTO quorvel_allocation_owners VALUES (9, 1, 2);");
    // The refresh stores the digest before COMMIT, so the committed database holds a digest that
    // matches the populated rows.
    refresh();
    exec("COMMIT; PRAGMA foreign_keys = ON");
  }
};

TEST_F(ChecksumTest, StreamStartsAsTheFormatShowsForVersion1) {
  // Schema version 7 stores checksum version 1, as the next test's cases show.
  build_upgraded(7);
  const std::string stream = checksum_stream(1);
  std::string prefix = "quorvel.manifest.semantic-root.v1";
  // The 33-character tag is followed by a NUL, the 8-byte length 14, the 14-byte name, the integer
  // marker and 8 value bytes, which gives 34 + 8 + 14 + 9 = 65 bytes.
  prefix += std::string("\0\x0e\0\0\0\0\0\0\0", 9) + "application_id" + std::string("\x01\x46\x4d\x56\x51\0\0\0\0", 9);
  ASSERT_EQ(prefix.size(), 34u + 8 + 14 + 9);
  EXPECT_EQ(stream.substr(0, prefix.size()), prefix);
}

TEST_F(ChecksumTest, EveryChecksumVersionMatchesTheIndependentStream) {
  struct Case {
    std::uint32_t schema_version;
    std::uint32_t checksum_version;
  };
  // Schema versions 7 and 8 store checksum version 1, and versions 9 through 12 store versions 2
  // through 5; reset gives each build a fresh database.
  for (const Case c : {Case{7, 1}, Case{8, 1}, Case{9, 2}, Case{10, 3}, Case{11, 4}, Case{12, 5}}) {
    reset();
    build_upgraded(c.schema_version);
    // Both the freshly computed digest and the digest written during the upgrade must equal the
    // hash of this stream.
    const Digest independent = blake3_digest(checksum_stream(c.checksum_version));
    Result<Digest> computed = compute_manifest_semantic_checksum(db(), c.checksum_version);
    ASSERT_TRUE(is_ok(computed));
    EXPECT_EQ(*computed, independent) << c.schema_version;
    EXPECT_EQ(stored_digest(), independent) << c.schema_version;
  }

  // With a row in every table, so NULL, TEXT and BLOB values are in the stream too.
  reset();
  build_current();
  populate_current();
  EXPECT_EQ(stored_digest(), blake3_digest(checksum_stream(5)));
  EXPECT_EQ(*compute_manifest_semantic_checksum(db(), 5), stored_digest());
}

TEST_F(ChecksumTest, ChangingAnyCoveredValueOrTheDigestIsRefused) {
  // There is one edit per covered table, in the order of the version-5 list, and each run rebuilds
  // and repopulates so that exactly one value differs from what the stored digest covers.
  const char* edits[] = {
      "UPDATE quorvel_manifest SET shard_count = 5",
      "UPDATE quorvel_metadata SET requires_manifest_version = 13",
      "DELETE FROM quorvel_routing",
      "DELETE FROM quorvel_physical_shards WHERE shard_id = 3",
      "UPDATE quorvel_allocation_owners SET owner_state = 2 WHERE owner_slot = 0",
      "UPDATE quorvel_virtual_buckets SET physical_shard_id = 1 WHERE bucket_id = 0",
      "UPDATE quorvel_logical_databases SET database_name = 'sale' WHERE database_id = 2",
      "UPDATE quorvel_schema_catalog SET schema_generation = 1",
      "UPDATE quorvel_tables SET shard_key_type = 2",
      "UPDATE quorvel_generated_ids SET activation_state = 0",
      "UPDATE quorvel_generated_table_ddl SET source_sql = 'CREATE TABLE h (id)'",
      "UPDATE quorvel_hilo_leases SET fence_token = 2",
      "UPDATE quorvel_table_provisioning SET next_shard = 1",
      "UPDATE quorvel_table_provisioning_declarations SET table_name = 'item'",
      "UPDATE quorvel_shard_layout SET layout_id = randomblob(16)",
      "UPDATE quorvel_schema_migrations SET next_shard = 1",
      "UPDATE quorvel_integrity SET committed_schema_digest = NULL",
  };
  for (const char* edit : edits) {
    reset();
    build_current();
    populate_current();
    // Foreign keys are switched off so that deleting or repointing a row is not refused before the
    // checksum is checked.
    exec(std::string("PRAGMA foreign_keys = OFF; ") + edit);
    // Validation has to get as far as comparing the checksum and report DataCorruption rather than
    // stop at an earlier check.
    EXPECT_TRUE(fails_with(validate(validate_manifest_v12), ErrorKind::DataCorruption,
                         "manifest semantic checksum does not match its authoritative contents"))
        << edit;
  }

  // One byte of the stored digest.
  reset();
  build_current();
  Digest digest = stored_digest();
  // Flipping one bit of the last byte alters only the stored digest while the covered contents
  // stay the same.
  digest[31] ^= 0x01;
  Result<SqliteStatement> update = db().prepare("UPDATE quorvel_integrity SET manifest_digest = ?1");
  ASSERT_TRUE(update.ok());
  // Binding the digest as a blob keeps the column's BLOB type and its 32-byte length.
  ASSERT_TRUE(update->bind_all({SqliteBinding(SqliteBlobRef{digest})}).ok());
  ASSERT_TRUE(update->execute().ok());
  EXPECT_TRUE(fails_with(validate(validate_manifest_v12), ErrorKind::DataCorruption,
                       "manifest semantic checksum does not match its authoritative contents"));
}

TEST_F(ChecksumTest, WhatTheChecksumDoesNotSee) {
  // Schema version 9 stores checksum version 2, whose list lacks quorvel_hilo_leases, so the table
  // created below is outside the stream.
  build_upgraded(9);
  const Digest before = stored_digest();
  // Rewriting the file and a table outside version 2's list leave it unchanged.
  exec("VACUUM");
  exec("CREATE TABLE quorvel_hilo_leases (table_id INTEGER); INSERT INTO quorvel_hilo_leases VALUES (1)");
  EXPECT_EQ(*compute_manifest_semantic_checksum(db(), 2), before);
  // The stored digest never enters the stream: a second refresh stores the same value.
  exec("BEGIN IMMEDIATE");
  refresh();
  refresh();
  exec("COMMIT");
  EXPECT_EQ(stored_digest(), before);
}

TEST_F(ChecksumTest, VersionOutOfRangeFailsBeforeAnyRead) {
  // Version 0 is refused as corrupt data, while version 6 is a precondition this build cannot
  // meet, and its message carries the number.
  EXPECT_TRUE(fails_with(compute_manifest_semantic_checksum(db(), 0), ErrorKind::DataCorruption,
                       "manifest checksum version must be positive"));
  EXPECT_TRUE(fails_with(compute_manifest_semantic_checksum(db(), 6), ErrorKind::FailedPrecondition,
                       "manifest checksum version 6 is newer than this Quorvel build supports"));
  // The empty database has none of the tables: a read would fail differently.
  EXPECT_TRUE(fails_with(compute_manifest_semantic_checksum(db(), 1), ErrorKind::DataCorruption,
                       "failed to prepare manifest semantic checksum"));
}

TEST_F(ChecksumTest, ValueEncodings) {
  // Column 0 is NULL, column 1 is an empty blob, column 2 is a REAL, and index 3 is past the last
  // column.
  Result<SqliteStatement> statement = db().prepare("SELECT NULL, X'', 1.5");
  ASSERT_TRUE(statement.ok() && *statement->step());
  Blake3Hasher null_hasher;
  ASSERT_TRUE(is_ok(hash_checksum_value(null_hasher, *statement, 0)));
  Blake3Hasher empty_blob_hasher;
  ASSERT_TRUE(is_ok(hash_checksum_value(empty_blob_hasher, *statement, 1)));
  // NULL hashes as the single byte 0x00, and the empty blob as 0x03 followed by an 8-byte zero
  // length.
  EXPECT_EQ(null_hasher.finalize(), blake3_digest(std::string(1, '\0')));
  EXPECT_EQ(empty_blob_hasher.finalize(), blake3_digest(std::string("\x03\0\0\0\0\0\0\0\0", 9)));

  Blake3Hasher hasher;
  // A REAL value is refused as an unsupported type, while an out-of-range column index fails
  // during decoding instead.
  EXPECT_TRUE(fails_with(hash_checksum_value(hasher, *statement, 2), ErrorKind::DataCorruption,
                       "manifest semantic checksum encountered an unsupported value type"));
  EXPECT_TRUE(fails_with(hash_checksum_value(hasher, *statement, 3), ErrorKind::DataCorruption,
                       "failed to decode manifest semantic checksum"));
}

TEST_F(ChecksumTest, RefreshRefusals) {
  struct Case {
    const char* edit;
    ErrorKind kind;
    const char* message;
  };
  // The cases require the integrity row to exist, the version to fit in 32 bits (4294967296 is
  // 2^32, one past the uint32 maximum), and the version to be at most 5.
  const Case cases[] = {
      {"DELETE FROM quorvel_integrity", ErrorKind::DataCorruption, "failed to read manifest checksum version"},
      {"UPDATE quorvel_integrity SET manifest_digest_version = 4294967296", ErrorKind::DataCorruption,
       "manifest checksum version is outside the supported numeric range"},
      {"UPDATE quorvel_integrity SET manifest_digest_version = 6", ErrorKind::FailedPrecondition,
       "manifest checksum version 6 is newer than this Quorvel build supports"},
  };
  for (const Case& c : cases) {
    reset();
    build_current();
    exec(c.edit);
    Result<Digest> refreshed = refresh_manifest_checksum(db());
    EXPECT_TRUE(fails_with(refreshed, c.kind, c.message)) << c.edit;
  }
  reset();
  build_current();
  exec("UPDATE quorvel_integrity SET manifest_digest_version = 4294967296");
  Result<Digest> range = refresh_manifest_checksum(db());
  ASSERT_FALSE(range.ok());
  ASSERT_NE(range.error().source(), nullptr);
  // The range error keeps the integral conversion failure's own text as its source.
  EXPECT_EQ(range.error().source()->display(), "out of range integral type conversion attempted");
}

TEST_F(ChecksumTest, RefreshIfChecksummedOnlyTouchesChecksummedManifests) {
  // Schema version 6 has no integrity table, so the call succeeds without writing anything.
  build_upgraded(6);
  EXPECT_TRUE(is_ok(refresh_checksum_if_checksummed(db())));  // no integrity table to touch

  reset();
  build_current();
  exec("UPDATE quorvel_schema_catalog SET schema_generation = 3");
  // On a checksummed manifest, the refresh stores the digest of the current contents, including
  // the changed schema generation.
  ASSERT_TRUE(is_ok(refresh_checksum_if_checksummed(db())));
  EXPECT_EQ(stored_digest(), *compute_manifest_semantic_checksum(db(), 5));

  const Digest before = stored_digest();
  // Once application_id changes, the refresh writes nothing even though the catalog changed, so
  // application_id is part of what marks a manifest as checksummed.
  exec("PRAGMA application_id = 1; UPDATE quorvel_schema_catalog SET schema_generation = 4");
  ASSERT_TRUE(is_ok(refresh_checksum_if_checksummed(db())));
  EXPECT_EQ(stored_digest(), before);
}

}  // namespace
}  // namespace quorvel
