// Test fixture for opening and upgrading manifest.sqlite files: a temporary root holding a
// manifest built by hand (version 1) or along the project's own upgrade steps (versions 2
// to 12), a second plain connection to edit it behind the system's back, and a logical dump
// to show that a refused open changed nothing.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/result.h"
#include "manifest/format/file.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/format/tables.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open/initializers.h"
#include "manifest/schema_fixture.h"
#include "sqlite/pragma_access.h"
#include "sqlite/sqlite_connection.h"
#include "support/plain_connection.h"
#include "support/temp_dir.h"

namespace quorvel::test_support {

inline void exec_on(SqliteConnection& connection, std::string_view sql) {
  Status done = connection.execute_batch(sql);
  if (!done.ok()) throw std::runtime_error(done.error().debug() + "\n" + std::string(sql));
}

inline std::int64_t int_on(SqliteConnection& connection, std::string_view sql) {
  Result<SqliteStatement> statement = connection.prepare(sql);
  if (!statement.ok()) throw std::runtime_error(statement.error().debug());
  Result<bool> row = statement->step();
  if (!row.ok() || !*row) throw std::runtime_error("no row: " + std::string(sql));
  return statement->column_int64(0);
}

inline std::vector<std::uint8_t> blob_on(SqliteConnection& connection, std::string_view sql) {
  Result<SqliteStatement> statement = connection.prepare(sql);
  if (!statement.ok()) throw std::runtime_error(statement.error().debug());
  Result<bool> row = statement->step();
  if (!row.ok() || !*row) throw std::runtime_error("no row: " + std::string(sql));
  std::span<const std::uint8_t> bytes = statement->column_blob(0);
  return {bytes.begin(), bytes.end()};
}

// A commit hook (sqlite3_commit_hook) counting the transactions an open commits.
inline int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

// An Active schema-migration journal row taking generation 0 to 1 with `sql`.
inline void insert_active_migration(SqliteConnection& connection, std::string_view sql, std::int64_t shard_count) {
  const Digest id = blake3_digest(sql);
  Result<SqliteStatement> insert = connection.prepare(
      "INSERT INTO quorvel_schema_migrations (target_generation, source_generation, migration_id, "
      "digest_version, sql_text, shard_count, migration_state, next_shard) VALUES (1, 0, ?1, 1, ?2, ?3, 1, 0)");
  if (!insert.ok()) throw std::runtime_error(insert.error().debug());
  if (!insert->bind_all({SqliteBlobRef{id}, SqliteTextRef{sql}, shard_count}).ok() || !insert->execute().ok()) {
    throw std::runtime_error("journal insert failed");
  }
}

// The identity, every schema object with its SQL and every row of every table (rows sorted),
// as text: two files with the same dump hold the same logical content.
inline std::string logical_dump(SqliteConnection& connection) {
  std::string dump = "application_id=" + std::to_string(int_on(connection, "PRAGMA application_id")) +
                     " user_version=" + std::to_string(int_on(connection, "PRAGMA user_version")) + "\n";
  std::vector<std::string> tables;
  {
    Result<SqliteStatement> objects =
        connection.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
    if (!objects.ok()) throw std::runtime_error(objects.error().debug());
    while (*objects->step()) {
      std::string type(objects->column_text(0));
      std::string name(objects->column_text(1));
      dump += type + " " + name + ": " + std::string(objects->column_text(2)) + "\n";
      if (type == "table") tables.push_back(name);
    }
  }
  for (const std::string& table : tables) {
    Result<SqliteStatement> rows = connection.prepare("SELECT * FROM \"" + table + "\"");
    if (!rows.ok()) throw std::runtime_error(rows.error().debug());
    std::vector<std::string> lines;
    while (*rows->step()) {
      std::string line;
      for (int column = 0; column < rows->column_count(); ++column) {
        switch (rows->column_storage_class(column)) {
          case StorageClass::Null: line += "NULL"; break;
          case StorageClass::Integer: line += std::to_string(rows->column_int64(column)); break;
          case StorageClass::Real: line += std::to_string(rows->column_double(column)); break;
          case StorageClass::Text: line += "'" + std::string(rows->column_text(column)) + "'"; break;
          case StorageClass::Blob: line += "x" + hex_bytes(rows->column_blob(column)); break;
        }
        line += "|";
      }
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) dump += table + ": " + line + "\n";
  }
  return dump;
}

// A temporary root whose manifest.sqlite the tests build, edit and open.
class ManifestFileFixture : public ::testing::Test {
 protected:
  ManifestFileFixture() : plain_(open_plain_connection(manifest_path())) {}

  std::filesystem::path manifest_path() const { return root_ / "manifest.sqlite"; }

  // The connection the open uses: opened and configured as the storage root does.
  SqliteConnection open_connection() {
    Result<SqliteConnection> connection = open_manifest_file(manifest_path());
    if (!connection.ok()) throw std::runtime_error(connection.error().debug());
    Status prepared = prepare_manifest_connection(*connection);
    if (!prepared.ok()) throw std::runtime_error(prepared.error().debug());
    return std::move(connection).value();
  }

  // The connection for building and editing the file behind the system's back.
  SqliteConnection& plain() { return plain_; }
  void exec(std::string_view sql) { exec_on(plain_, sql); }
  std::int64_t query_int(std::string_view sql) { return int_on(plain_, sql); }
  std::string dump() { return logical_dump(plain_); }

  // The version-1 key/value table with `rows` (SQL VALUES lists), stamped `user_version`.
  void build_legacy(std::string_view rows, std::int64_t user_version = 1) {
    std::string sql = std::string(kLegacyMetadataTable.create_sql) + ";";
    if (!rows.empty()) sql += "INSERT INTO quorvel_metadata (key, value) VALUES " + std::string(rows) + ";";
    exec(sql + "PRAGMA user_version = " + std::to_string(user_version));
  }
  void build_legacy_count(std::uint16_t shard_count) {
    build_legacy("('schema_version', '1'), ('shard_count', '" + std::to_string(shard_count) + "')");
  }

  // A manifest at `version` (1 to 12) of `shard_count` shards: the hand-built version 1, then
  // the upgrade steps in one transaction, stamped and checksummed once at the end.
  void build_version(std::uint32_t version, std::uint16_t shard_count = 4) {
    build_legacy_count(shard_count);
    if (version == 1) return;
    exec("BEGIN IMMEDIATE");
    for (std::uint32_t v = 2; v <= version; ++v) {
      Status stepped = step_to(v)(plain_, shard_count);
      if (!stepped.ok()) throw std::runtime_error(stepped.error().debug());
    }
    must(stamp_manifest(plain_, version));
    exec("COMMIT");
  }

 private:
  TempDir root_{"quorvel-open"};
  SqliteConnection plain_;
};

}  // namespace quorvel::test_support
