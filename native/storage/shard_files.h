// Shard files: naming, the bounded scan of the `shards` directory, the file checks, open
// flags and pragmas of every shard connection, the classification of a file against the
// manifest's layout and schema generation, and the open-time creation and stamping of every
// shard file. Synchronous SQLite and file-system work on the calling blocking thread; each
// connection is used by that thread alone and closed by the step that owns it on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE.
inline constexpr int kShardOpenFlags = 0x03008002;
// The same plus SQLITE_OPEN_CREATE.
inline constexpr int kShardCreateFlags = 0x03008006;
// At most this many entries of a `shards` directory are examined.
inline constexpr std::size_t kShardDirectoryEntryLimit = 512;

enum class ShardFileState : std::uint8_t {
  Absent = 0,      // no file at the path (plan of open_or_create_shard only)
  New = 1,         // unstamped and empty, in a Creating layout
  Adoptable = 2,   // unstamped WAL file with content, in an Adopting layout
  Ready = 3,       // identity, generation, journal mode and metadata verified
};

struct ShardFileRecord {
  std::filesystem::path path;
  std::uint16_t shard_index = 0;
  ShardFileState state = ShardFileState::Absent;
};

using ExpectedShardNames = std::unordered_set<std::string>;

// "0003.sqlite" for shard 3.
std::string shard_file_name(std::uint16_t shard_index);
std::filesystem::path shard_file_path(const std::filesystem::path& shards_dir, std::uint16_t shard_index);
void register_expected_shard_file(ExpectedShardNames& names, std::uint16_t first, std::uint16_t end);

// FailedPrecondition "shard path {path} is not a real directory".
EngineError shard_path_not_directory_error(const std::filesystem::path& path);
// Internal "shard {index} is outside the supported range".
EngineError shard_index_out_of_range_error(std::uint16_t shard_index);

Status check_shard_layout_format(std::uint16_t shard_count, std::uint64_t generation,
                                 std::int64_t shard_application_id, std::uint32_t shard_metadata_version);

// False only when the directory is missing and `allow_missing` is set.
Result<bool> scan_shard_directory(const std::filesystem::path& shards_dir, std::uint16_t shard_count,
                                  bool allow_missing);

// Whether anything (of any type) stands at the path, links not followed.
Result<bool> inspect_shard_file(const std::filesystem::path& path);
Status require_shard_file(const std::filesystem::path& path);
// The path rebuilt on the canonical form of its directory; the directory itself must not
// be a link.
Result<std::filesystem::path> resolve_shard_directory(const std::filesystem::path& path);

// Opens an existing shard file (no link followed) with cell-size checks on.
Result<SqliteConnection> open_shard_connection(const std::filesystem::path& path);

Status enable_shard_cell_size_check(SqliteConnection& connection);
Status require_writable_shard(SqliteConnection& connection);
Status set_shard_durability_pragmas(SqliteConnection& connection);
Status read_shard_journal_mode(SqliteConnection& connection, const std::filesystem::path& path);
Status enable_shard_wal(SqliteConnection& connection, const std::filesystem::path& path);

// Any schema object whose name does not begin with "sqlite_" (the underscore matched
// literally, letter case ignored).
Result<bool> shard_has_user_objects(SqliteConnection& connection);
// A table or view of that name in main, letter case ignored. The failure is returned
// unclassified by context (the caller narrows it).
Result<bool> schema_object_exists_nocase(SqliteConnection& connection, std::string_view name);

Result<ShardFileState> classify_shard_file(SqliteConnection& connection, const std::filesystem::path& path,
                                           std::uint16_t shard_index, std::uint64_t generation,
                                           const ShardLayout& layout);

// Brings an opened connection of a ready shard to its working state and verifies it.
Status configure_ready_shard_connection(SqliteConnection& connection, const std::filesystem::path& path,
                                        std::uint16_t shard_index, std::uint64_t generation,
                                        const ShardLayout& layout);

// A verified, configured connection of a ready shard.
Result<SqliteConnection> open_ready_shard(const std::filesystem::path& path, std::uint16_t shard_index,
                                          std::uint64_t generation, const ShardLayout& layout);

// Brings every shard file 0..shard_count-1 into existence as the layout state allows,
// stamps new and adopted files (one transaction each) and verifies the whole set.
Status open_or_create_shard(const std::filesystem::path& shards_dir, std::uint16_t shard_count,
                            std::uint64_t generation, const ShardLayout& layout);

}  // namespace quorvel
