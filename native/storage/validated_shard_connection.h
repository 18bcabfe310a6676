// Validated shard connections of an opened StorageRoot: no connection to a shard is used
// until the shard has proved it belongs to this database and carries the application schema
// the root trusts. Pool connections are opened and validated one at a time (any blocking
// thread, each on its own connection); at open every shard is verified together under the
// exclusive schema gate. Only the shared catalog and checksum coordination are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/schema_fingerprint.h"
#include "storage/storage_root.h"

namespace quorvel {

// root/shards/NNNN.sqlite
std::filesystem::path shard_path(const StorageRoot& root, std::uint16_t shard);

// Opens one shard's file without configuring the connection.
Result<SqliteConnection> open_shard_file(const StorageRoot& root, std::uint16_t shard);

// Configures and validates a connection open_shard_file opened: ready-shard checks at the
// catalog's generation, the trusted fingerprint and the native-range allocator state.
Status validate_shard_connection(const StorageRoot& root, SqliteConnection& connection, std::uint16_t shard);

// Opens, validates and protects (reserved-object authorizer) a connection in one call. A
// DataCorruption failure marks the database degraded before it is returned.
Result<SqliteConnection> open_validated_shard_connection(const StorageRoot& root, std::uint16_t shard);

// The open-time check of every shard; returns their common fingerprint.
Result<ApplicationSchemaFingerprint> verify_shards_at_startup(const StorageRoot& root,
                                                              const IntegrityMetadata& integrity);

// The name in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace quorvel
