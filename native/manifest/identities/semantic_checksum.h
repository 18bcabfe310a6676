// The manifest semantic checksum: BLAKE3 over the manifest identity and the rows of the
// tables a checksum version (1 to 5) covers, each read in key order, so the value does not
// depend on how SQLite lays the file out. Runs on the caller's manifest connection inside
// the caller's transaction (one thread per connection); the refresh must run inside the
// caller's write transaction, after its changes.
#pragma once

#include <cstdint>

#include "common/blake3.h"
#include "common/result.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

inline constexpr std::uint32_t kMaxManifestChecksumVersion = 5;

// The checksum version a manifest of schema `version` carries: 1 at 7 and 8, then 2 to 5
// at 9 to 12; 0 (none) below 7.
constexpr std::uint32_t checksum_version_for_schema(std::uint32_t version) {
  if (version < 7) return 0;
  if (version <= 8) return 1;
  return version - 7;
}

Result<Digest> compute_manifest_semantic_checksum(SqliteConnection& connection,
                                                  std::uint32_t checksum_version);

// Feeds column `column` of the statement's current row into the hasher by storage class;
// a REAL is DataCorruption, a column beyond the row a decode failure.
Status hash_checksum_value(Blake3Hasher& hasher, const SqliteStatement& statement, int column);

// Recomputes the checksum at the version stored in quorvel_integrity and stores it.
Result<Digest> refresh_manifest_checksum(SqliteConnection& connection);

// refresh_manifest_checksum when the manifest is QVMF at schema version 7 to 12; otherwise
// nothing.
Status refresh_checksum_if_checksummed(SqliteConnection& connection);

}  // namespace quorvel
