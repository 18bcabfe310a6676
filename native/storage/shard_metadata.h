// The shard metadata table and shard identity: the stamps (application_id QVSH,
// user_version = schema generation) and the quorvel_shard_metadata row that prove a shard
// file belongs to this layout and shard index, and the checks every opener of a ready shard
// runs. Each call works on the caller's connection and thread; the checks only read and take
// no transaction of their own (inside one they see its state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqlite/schema_rows.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

inline constexpr std::string_view kShardMetadataTableName = "quorvel_shard_metadata";

// Exactly the CREATE text new shards get (266 bytes).
inline constexpr std::string_view kShardMetadataCreateSql =
    "CREATE TABLE quorvel_shard_metadata (\n"
    "    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    layout_id BLOB NOT NULL\n"
    "        CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),\n"
    "    shard_id INTEGER NOT NULL CHECK (shard_id BETWEEN 0 AND 63)\n"
    ") STRICT";

// The longest stored CREATE text of the table that is compared at all.
inline constexpr std::size_t kShardMetadataSqlLimit = 4096;

inline constexpr char kGenerationTooLarge[] = "catalog schema generation does not fit SQLite user_version";

struct ShardIdentity {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
};

// Inserts the single metadata row (?1 the layout id as a blob, ?2 the shard index); returns
// the changed-row count. Failures are classified as engine-issued.
Result<std::int64_t> insert_shard_metadata(SqliteConnection& connection, std::span<const std::uint8_t> layout_id,
                                           std::uint16_t shard_index);

Result<ShardIdentity> read_shard_identity(SqliteConnection& connection);
// The user_version alone, read as read_shard_identity reads it.
Result<std::int64_t> read_shard_generation(SqliteConnection& connection);

// FailedPrecondition "shard {index} was written by a newer schema generation".
EngineError newer_shard_generation_error(std::uint16_t shard_index);
// A stamped shard's user_version against the generation it must have: above it is
// newer_shard_generation_error, below it DataCorruption.
Status compare_shard_generation(std::uint16_t shard_index, std::int64_t user_version, std::int64_t generation);

// A ready shard of this layout at exactly `generation`; `path` only names the shard in the
// journal-mode message.
Status verify_ready_shard(SqliteConnection& connection, const std::filesystem::path& path,
                          std::uint16_t shard_index, std::int64_t generation,
                          std::span<const std::uint8_t> layout_id, std::int64_t expected_application_id);

// The metadata table exactly as specified, naming this layout and shard, and intact.
Status check_shard_metadata_table(SqliteConnection& connection, std::uint16_t shard_index,
                                  std::span<const std::uint8_t> layout_id);

// The `strict` flag of the table's pragma_table_list row; no row is the access layer's
// NoRows failure.
Result<std::int64_t> shard_metadata_is_strict(SqliteConnection& connection);

Status check_shard_metadata_integrity(SqliteConnection& connection);

TableXinfoRow expected_metadata_column(std::int64_t cid, std::string_view name, std::string_view declared_type,
                                       bool notnull, std::int64_t pk);

Result<std::vector<TableXinfoRow>> read_shard_metadata_columns(SqliteStatement& statement);
Result<std::vector<ShardMetadataRow>> read_shard_metadata_rows(SqliteStatement& statement);

}  // namespace quorvel
