// Opening manifest.sqlite as a file and making its connection safe to use: only a plain
// file is accepted (never a symbolic link), its directory is resolved to canonical form,
// the connection gets its checks and durability, the b-tree is verified and WAL enabled.
// The connection belongs to the operation that opened it; one thread uses it at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

inline constexpr std::string_view kManifestFileName = "manifest.sqlite";
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE (SqliteConnection adds
// SQLITE_OPEN_NOMUTEX): a failed open reports its extended code.
inline constexpr int kManifestOpenFlags = 0x03000002;
// The same plus SQLITE_OPEN_CREATE.
inline constexpr int kManifestCreateFlags = 0x03000006;

// Opens the manifest, creating the file when it is missing.
Result<SqliteConnection> open_manifest_file(const std::filesystem::path& path);
// Opens a manifest that must already exist.
Result<SqliteConnection> open_existing_manifest(const std::filesystem::path& path);

// The path must name a regular file (checked without following a symbolic link).
Status require_manifest_file(const std::filesystem::path& path);
// The path rebuilt on the canonical form of its (real, non-link) parent directory.
Result<std::filesystem::path> resolve_manifest_directory(const std::filesystem::path& path);

// Busy timeout of 5 s, then configure_manifest_connection.
Status prepare_manifest_connection(SqliteConnection& connection);
// cell_size_check on (read back), integrity_check(1) exactly "ok", synchronous FULL,
// foreign_keys on.
Status configure_manifest_connection(SqliteConnection& connection);
// journal_mode WAL; FailedPrecondition when SQLite keeps another mode.
Status enable_manifest_wal(SqliteConnection& connection);

}  // namespace quorvel
