// Test fixture for the manifest writers: an in-memory manifest built by the project's own
// upgrade steps up to any version, stamped and checksummed as the open does, plus helpers to
// edit and read it behind the system's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.h"
#include "manifest/format/file.h"
#include "manifest/format/structure.h"
#include "manifest/format/tables.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open/initializers.h"
#include "manifest/open/upgrade_chain.h"
#include "sqlite/pragma_access.h"
#include "sqlite/sqlite_connection.h"
#include "support/result_checks.h"

namespace quorvel::test_support {

// The identity stamp of `version` and, from version 7, a checksum refresh, inside the
// caller's transaction: what the open does after each writer step.
inline Status stamp_manifest(SqliteConnection& connection, std::uint32_t version) {
  QV_RETURN_IF_ERROR(set_pragma(connection, "application_id", kManifestApplicationId));
  QV_RETURN_IF_ERROR(set_pragma(connection, "user_version", std::int64_t{version}));
  if (version > 6) {
    Result<Digest> refreshed = refresh_manifest_checksum(connection);
    if (!refreshed.ok()) return refreshed.error();
  }
  return ok_status();
}

// The upgrade step that writes `version` (2 to 12), from the upgrade chain.
inline ManifestStep step_to(std::uint32_t version) { return migration_to(kManifestMigrations, version)->step; }

class SchemaFixture : public ::testing::Test {
 protected:
  SchemaFixture() : db_(open_memory()) {}

  static SqliteConnection open_memory() {
    Result<SqliteConnection> db =
        SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db.ok()) throw std::runtime_error(db.error().diagnostic());
    // The open's connection settings, foreign keys on included.
    Status configured = configure_manifest_connection(*db);
    if (!configured.ok()) throw std::runtime_error(configured.error().diagnostic());
    return std::move(db).value();
  }

  SqliteConnection& db() { return db_; }
  void reset() { db_ = open_memory(); }

  void exec(std::string_view sql) {
    Status status = db_.execute_batch(sql);
    ASSERT_TRUE(status.ok()) << status.error().debug() << "\n" << sql;
  }

  std::int64_t query_int(std::string_view sql) {
    Result<SqliteStatement> statement = db_.prepare(sql);
    if (!statement.ok()) throw std::runtime_error(statement.error().diagnostic());
    Result<bool> row = statement->step();
    if (!row.ok() || !*row) throw std::runtime_error("no row: " + std::string(sql));
    return statement->column_int64(0);
  }

  std::string query_text(std::string_view sql) {
    Result<SqliteStatement> statement = db_.prepare(sql);
    if (!statement.ok()) throw std::runtime_error(statement.error().diagnostic());
    Result<bool> row = statement->step();
    if (!row.ok() || !*row) throw std::runtime_error("no row: " + std::string(sql));
    return std::string(statement->column_text(0));
  }

  // Runs one writer step the way the open does: inside BEGIN IMMEDIATE, then the identity
  // stamp and (from version 7) the checksum refresh, then COMMIT.
  void commit_step(ManifestStep step, std::uint16_t shard_count, std::uint32_t version) {
    exec("BEGIN IMMEDIATE");
    Status status = step(db_, shard_count);
    ASSERT_TRUE(status.ok()) << status.error().debug();
    stamp(version);
    exec("COMMIT");
  }

  void stamp(std::uint32_t version) {
    Status stamped = stamp_manifest(db_, version);
    ASSERT_TRUE(stamped.ok()) << stamped.error().debug();
  }

  void refresh() {
    Result<Digest> refreshed = refresh_manifest_checksum(db_);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().debug();
  }

  // A version-1 manifest of `shard_count` shards (never written by the system).
  void build_legacy(std::uint16_t shard_count) {
    exec(
        "CREATE TABLE quorvel_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO quorvel_metadata VALUES ('schema_version', '1');"
        "INSERT INTO quorvel_metadata VALUES ('shard_count', '" + std::to_string(shard_count) + "');"
        "PRAGMA user_version = 1;");
  }

  // A manifest at `version` (2 to 12) reached along the upgrade chain, one committed
  // transaction per version as the open does (layout Adopting from version 5).
  void build_upgraded(std::uint32_t version, std::uint16_t shard_count = 4) {
    // No version-1 table to drop here, so version 2 comes from create_typed_manifest.
    commit_step(create_typed_manifest, shard_count, 2);
    for (std::uint32_t v = 3; v <= version; ++v) commit_step(step_to(v), shard_count, v);
  }

  // A fresh manifest initialized straight to version 12 in one transaction.
  void build_current(std::uint16_t shard_count = 4) {
    commit_step(create_manifest_schema, shard_count, kCurrentManifestVersion);
  }

 private:
  SqliteConnection db_;
};

}  // namespace quorvel::test_support
