// Hand-built layouts and shard files for the shard-file, metadata, fingerprint and
// validated-connection tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "manifest/format/tables.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/shard_files.h"
#include "support/plain_connection.h"
#include "support/result_checks.h"
#include "support/temp_dir.h"

namespace quorvel::test_support {

inline ShardLayout test_layout(ShardLayoutState state, std::uint8_t id_byte = 7) {
  ShardLayout layout;
  layout.layout_state = state;
  layout.layout_id.fill(id_byte);
  layout.shard_application_id = kShardApplicationId;
  layout.shard_metadata_version = 1;
  return layout;
}

// Opens (creating) a plain SQLite file and runs `sql` on it.
inline void run_sql(const std::filesystem::path& path, std::string_view sql) {
  SqliteConnection connection = open_plain_connection(path);
  Status done = connection.execute_batch(sql);
  if (!done.ok()) throw std::runtime_error(done.error().debug());
}

inline std::int64_t pragma_int(const std::filesystem::path& path, std::string_view name) {
  SqliteConnection connection = open_plain_connection(path);
  Result<SqliteStatement> statement = connection.prepare("PRAGMA " + std::string(name));
  if (!statement.ok() || !statement->step().ok()) throw std::runtime_error("pragma read failed");
  return statement->column_int64(0);
}

// A root's `shards` directory with every shard created and stamped at `generation`.
inline std::filesystem::path make_ready_shards(const TempDir& root, std::uint16_t shard_count,
                                               std::uint64_t generation, const ShardLayout& layout) {
  std::filesystem::path shards = root / "shards";
  ShardLayout creating = layout;
  creating.layout_state = ShardLayoutState::Creating;
  Status created = open_or_create_shard(shards, shard_count, generation, creating);
  if (!created.ok()) throw std::runtime_error(created.error().debug());
  return shards;
}

}  // namespace quorvel::test_support
