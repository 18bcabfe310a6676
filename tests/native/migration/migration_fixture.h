// The migration tests' fixture: the engine fixture's temporary root, runtime and engines,
// the migration requests, and small readers of what a migration leaves on disk (shard
// generations, journal rows, integrity metadata).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/embedded.h"
#include "engine/engine_fixture.h"
#include "manifest/format/file.h"
#include "manifest/journals/integrity_state.h"
#include "sqlite/pragma_access.h"
#include "storage/shard_files.h"
#include "storage/storage_root.h"
#include "support/result_checks.h"

namespace quorvel::test_support {

// One row of quorvel_schema_migrations as read by journal(). The defaulted == lets tests compare
// whole vectors of rows against an expected list.
struct JournalRow {
  std::int64_t target_generation;
  std::int64_t migration_state;  // 1 Active, 2 Complete
  std::int64_t next_shard;
  bool operator==(const JournalRow&) const = default;
};

// What a migrate over open_engine's default two shards returns: both shard indices, in order.
inline const std::vector<ShardIndex> kTwoShards = {0, 1};

class MigrationFixture : public EngineFixture {
 protected:
  std::filesystem::path root() const { return root_path(); }
  // Shard files live under `root()/shards`; shard_file_path gives each index its file name.
  std::filesystem::path shard_file(std::uint16_t shard) const { return shard_file_path(root() / "shards", shard); }

  // The config is small_config(2, 4) whatever `shards` is; only the shard count passed to options
  // varies.
  DatabaseHandle open_engine(std::uint16_t shards = 2) { return open(options(small_config(2, 4), shards)); }
  // Closes through the runtime, then removes every entry in opened_ with the same engine, matched
  // by engine pointer rather than by handle.
  void close_engine(const DatabaseHandle& database) {
    must(close_database(runtime_, database));
    std::erase_if(opened_, [&](const DatabaseHandle& d) { return d.engine == database.engine; });
  }
  // Every session gets a routing key, "k" by default, before it is returned.
  EmbeddedSession session(const DatabaseHandle& database, std::string key = "k") {
    EmbeddedSession opened = open_session(database);
    must(session_set_routing_key(opened.session, std::move(key)));
    return opened;
  }

  // On success, returns the indices of the shards the migration touched, e.g. kTwoShards for a
  // two-shard root.
  Result<std::vector<ShardIndex>> migrate(const EmbeddedSession& on, std::string sql,
                                          RequestOptions options = default_request_options()) {
    return migrate_request(runtime_, on, std::move(sql), std::move(options));
  }
  Result<ExecuteOutcome> execute(const EmbeddedSession& on, std::string sql, std::vector<SqlValue> params = {}) {
    return session_execute(runtime_, on, std::move(sql), std::move(params), default_request_options());
  }
  Result<QueryOutcome> query(const EmbeddedSession& on, std::string sql, std::vector<SqlValue> params = {}) {
    return session_query(runtime_, on, std::move(sql), std::move(params), default_request_options());
  }

  // A manifest connection of the test's own, configured like the engine's.
  SqliteConnection manifest() const {
    // Opens only an existing manifest at `root()/kManifestFileName` and never creates one.
    SqliteConnection connection = must(open_existing_manifest(root() / kManifestFileName));
    must(prepare_manifest_connection(connection));
    return connection;
  }
  // Each call opens its own manifest connection, so it sees only committed journal rows. Ordering
  // by target_generation keeps the vector comparable with expected lists.
  std::vector<JournalRow> journal() const {
    SqliteConnection connection = manifest();
    SqliteStatement statement = must(connection.prepare(
        "SELECT target_generation, migration_state, next_shard FROM quorvel_schema_migrations "
        "ORDER BY target_generation"));
    std::vector<JournalRow> rows;
    while (must(statement.step())) {
      rows.push_back({must(statement.read_int64(0)), must(statement.read_int64(1)), must(statement.read_int64(2))});
    }
    return rows;
  }
  IntegrityMetadata integrity(std::uint16_t shards = 2) const {
    SqliteConnection connection = manifest();
    return must(load_integrity_metadata(connection, shards));
  }
  // Opened read-only, so a missing shard makes the open fail instead of creating a file. Tests
  // read the value as the shard's schema generation: 0 before a migration, 1 after.
  std::int64_t user_version(std::uint16_t shard) const {
    SqliteConnection connection = must(SqliteConnection::open(shard_file(shard).string(), SQLITE_OPEN_READONLY));
    return must(read_pragma<std::int64_t>(connection, "user_version"));
  }
  // Whether the shard's schema has a table of that name.
  bool shard_has_table(std::uint16_t shard, const std::string& name) const {
    SqliteConnection connection = must(SqliteConnection::open(shard_file(shard).string(), SQLITE_OPEN_READONLY));
    SqliteStatement statement =
        must(connection.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1"));
    must(statement.bind_all({SqliteBinding(SqliteTextRef{name})}));
    must(statement.step());
    // Table names in sqlite_schema are unique, so the count is either 0 or 1.
    return must(statement.read_int64(0)) == 1;
  }
};

}  // namespace quorvel::test_support
