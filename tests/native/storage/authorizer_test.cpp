#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "storage/authorizer.h"

namespace quorvel {
namespace {

// An in-memory database holding the metadata table and one application table,
// created before any authorizer is set.
class AuthorizerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private in-memory database for each test, so an authorizer installed on it ends with the
    // test.
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
              SQLITE_OK);
    // Both tables are created before any authorizer is installed, because the request authorizer
    // refuses CREATE TABLE and the tests below refuse reads of the metadata table.
    ASSERT_EQ(sqlite3_exec(db_,
                           "CREATE TABLE quorvel_shard_metadata (singleton INTEGER PRIMARY KEY);"
                           "CREATE TABLE t (x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close_v2(db_); }

  // SQLITE_OK when the text prepares, else the prepare's result code.
  int prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    // The statement is finalized at once. After a failed prepare the handle is null, and
    // finalizing a null handle is a no-op in SQLite.
    sqlite3_finalize(stmt);
    return rc;
  }

  sqlite3* db_ = nullptr;
  // The request authorizer writes into this object during each prepare, which is why the tests
  // reset it before every statement.
  AuthorizerFlags flags_;
};

TEST(AuthorizerNames, ReservedMetadataAndProtectedPragmaRules) {
  // Reserved names match the prefix in any case, with or without an underscore after it. A longer
  // word such as quorvelx is not reserved.
  EXPECT_TRUE(is_reserved_name("quorvel"));
  EXPECT_TRUE(is_reserved_name("QUORVEL_x"));
  EXPECT_TRUE(is_reserved_name("quorvel_"));
  EXPECT_FALSE(is_reserved_name("quorvelx"));
  EXPECT_FALSE(is_reserved_name("quorve"));
  EXPECT_TRUE(is_shard_metadata_table_name("Quorvel_Shard_Metadata"));
  EXPECT_FALSE(is_shard_metadata_table_name("quorvel_shard_metadata2"));
  EXPECT_TRUE(is_protected_pragma("Journal_Mode"));
  EXPECT_FALSE(is_protected_pragma("journal_size_limit"));
  EXPECT_TRUE(is_process_wide_pragma("Soft_Heap_Limit"));
  EXPECT_FALSE(is_protected_pragma("hard_heap_limit"));
  EXPECT_FALSE(is_process_wide_pragma("temp_store"));
}

TEST(AuthorizerNames, UnknownCodesActAsCopy) {
  // Code 99 is no action this mapping knows. It is reported as kAuthCopy, and both
  // authorizer_denies and the migration policy return true for it.
  AuthorizerAction action = authorizer_action(99, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(action.code, kAuthCopy);
  EXPECT_TRUE(authorizer_denies(action));
  EXPECT_TRUE(migration_authorizer_policy(action));
}

TEST_F(AuthorizerDb, RequestAuthorizerDecisionsAndCells) {
  ASSERT_EQ(set_request_authorizer(db_, &flags_), SQLITE_OK);
  // The restricted and write expectations are checked only for statements that prepare.
  struct Case {
    const char* sql;
    int rc;
    bool restricted = false;
    bool write = false;
  };
  const Case cases[] = {
      {"CREATE TABLE u (x)", SQLITE_AUTH},
      {"CREATE INDEX i ON t(x)", SQLITE_AUTH},
      {"DROP TABLE t", SQLITE_AUTH},
      {"SELECT * FROM quorvel_shard_metadata", SQLITE_AUTH},
      {"SELECT * FROM QUORVEL_SHARD_METADATA", SQLITE_AUTH},
      {"DELETE FROM quorvel_shard_metadata", SQLITE_AUTH},
      {"CREATE TEMP TABLE quorvel_x (a)", SQLITE_AUTH},
      {"PRAGMA user_version=3", SQLITE_AUTH},
      {"PRAGMA JOURNAL_MODE=delete", SQLITE_AUTH},
      {"ATTACH ':memory:' AS other", SQLITE_AUTH},
      {"DETACH other", SQLITE_AUTH},
      {"PRAGMA hard_heap_limit=2000000", SQLITE_AUTH},
      {"PRAGMA main.SOFT_HEAP_LIMIT(1000000)", SQLITE_AUTH},
      {"PRAGMA temp_store_directory='/tmp'", SQLITE_AUTH},
      {"PRAGMA data_store_directory=''", SQLITE_AUTH},
      {"SELECT x FROM t", SQLITE_OK, false, false},
      {"PRAGMA table_list", SQLITE_OK, false, false},
      {"INSERT INTO t VALUES (1)", SQLITE_OK, false, true},
      {"UPDATE t SET x = 2", SQLITE_OK, false, true},
      {"PRAGMA user_version", SQLITE_OK, true, false},
      {"PRAGMA hard_heap_limit", SQLITE_OK, true, false},
      {"PRAGMA temp_store_directory", SQLITE_OK, true, false},
      {"PRAGMA table_list(t)", SQLITE_OK, true, false},
      {"BEGIN", SQLITE_OK, true, false},
      {"SAVEPOINT s", SQLITE_OK, true, false},
      {"CREATE TEMP TABLE scratch (a)", SQLITE_OK, true, true},
  };
  for (const Case& c : cases) {
    // The flags are cleared for each statement so that each expectation sees only that prepare's
    // actions.
    flags_ = AuthorizerFlags{};
    EXPECT_EQ(prepare(c.sql), c.rc) << c.sql;
    // A denied statement may have passed earlier actions (its sqlite_schema write) first.
    if (c.rc != SQLITE_OK) continue;
    EXPECT_EQ(flags_.restricted_seen != 0, c.restricted) << c.sql;
    EXPECT_EQ(flags_.write_seen != 0, c.write) << c.sql;
  }
}

TEST_F(AuthorizerDb, EnforcementDeniesWritesAndRestrictedActions) {
  ASSERT_EQ(set_request_authorizer(db_, &flags_), SQLITE_OK);
  struct Case {
    const char* sql;
    int rc;
    bool denied;
    bool write;
  };
  const Case cases[] = {
      {"SELECT x FROM t", SQLITE_OK, false, false},
      {"INSERT INTO t VALUES (1)", SQLITE_AUTH, false, true},
      {"DELETE FROM t", SQLITE_AUTH, false, true},
      {"BEGIN", SQLITE_AUTH, true, false},
      {"PRAGMA cache_size", SQLITE_AUTH, true, false},
      {"PRAGMA table_list", SQLITE_OK, false, false},
      {"ATTACH ':memory:' AS other", SQLITE_AUTH, false, false},
      {"PRAGMA soft_heap_limit=1", SQLITE_AUTH, false, false},
  };
  for (const Case& c : cases) {
    flags_ = AuthorizerFlags{};
    // With enforce set, writes and restricted actions are denied and reported in the
    // while_enforcing flags, and the seen flags stay 0.
    flags_.enforce = 1;
    EXPECT_EQ(prepare(c.sql), c.rc) << c.sql;
    // ATTACH and soft_heap_limit are denied with neither enforcing flag set, as they were in the
    // previous test without enforcement.
    EXPECT_EQ(flags_.denied_while_enforcing != 0, c.denied) << c.sql;
    EXPECT_EQ(flags_.write_while_enforcing != 0, c.write) << c.sql;
    EXPECT_EQ(flags_.restricted_seen, 0) << c.sql;
    EXPECT_EQ(flags_.write_seen, 0) << c.sql;
  }
}

TEST_F(AuthorizerDb, ReservedObjectAuthorizerOnlyGuardsReservedObjects) {
  ASSERT_EQ(set_reserved_object_authorizer(db_), SQLITE_OK);
  EXPECT_EQ(prepare("SELECT * FROM quorvel_shard_metadata"), SQLITE_AUTH);
  EXPECT_EQ(prepare("CREATE TABLE u (x)"), SQLITE_AUTH);
  EXPECT_EQ(prepare("PRAGMA application_id=1"), SQLITE_AUTH);
  EXPECT_EQ(prepare("BEGIN IMMEDIATE"), SQLITE_OK);
  EXPECT_EQ(prepare("PRAGMA application_id"), SQLITE_OK);
  EXPECT_EQ(prepare("INSERT INTO t VALUES (1)"), SQLITE_OK);
}

TEST_F(AuthorizerDb, MigrationAuthorizerPolicy) {
  ASSERT_EQ(set_migration_authorizer(db_), SQLITE_OK);
  struct Case {
    const char* sql;
    int rc;
  };
  const Case cases[] = {
      {"CREATE TABLE quorvel_t (x)", SQLITE_AUTH},
      {"ATTACH 'x' AS y", SQLITE_AUTH},
      {"PRAGMA quick_check(1)", SQLITE_OK},
      {"PRAGMA user_version", SQLITE_AUTH},
      {"PRAGMA foreign_keys=OFF", SQLITE_AUTH},
      {"CREATE INDEX i ON t(x)", SQLITE_OK},
      {"CREATE INDEX quorvel_i ON t(x)", SQLITE_AUTH},
      {"CREATE TABLE u (x)", SQLITE_OK},
      {"CREATE TEMP TABLE u (x)", SQLITE_AUTH},
      {"ALTER TABLE t ADD COLUMN y", SQLITE_OK},
      {"SELECT * FROM quorvel_shard_metadata", SQLITE_AUTH},
      {"BEGIN", SQLITE_AUTH},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare(c.sql), c.rc) << c.sql;
}

}  // namespace
}  // namespace quorvel
