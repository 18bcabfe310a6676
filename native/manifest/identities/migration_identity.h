// Migration identity: BLAKE3 of a schema migration's exact SQL bytes (no domain string, no
// normalization), and the storage limits every migration SQL text must meet. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/blake3.h"
#include "common/result.h"

namespace quorvel {

inline constexpr std::size_t kMaxSchemaMigrationSqlBytes = 65536;

// 1 to 65536 bytes without a NUL byte, else InvalidArgument.
Status validate_schema_migration_sql(std::string_view sql);

// Checks the limits, then hashes the bytes.
Result<Digest> schema_migration_id(std::string_view sql);

}  // namespace quorvel
